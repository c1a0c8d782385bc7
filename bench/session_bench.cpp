// The session path as a user meets it: a session process (the controller with real shells in
// pseudo-terminals) against a session server in this process whose viewer opens every chunk.
// Every figure is printed beside a baseline measured in the same run, so a busy machine moves
// both.
//
//   session_bench [--quick] [--rounds N] [--json PATH] [--session-exe PATH] [--peer TTY_SHARE]
//                 [--cpus LIST] [--remote-cpus LIST]
//
// The floods and keystrokes run in N rounds (5, 3 with --quick), the contenders alternating
// within each: a bare reader of the pseudo-terminal, the limit program (output_limit: the
// plainest program that does velto's output job), velto and tty-share. Each ratio is taken
// within a round and printed as its median with its range.
// The session runs in a child process (this executable with --session URL [--lifetime-ms N]),
// so its CPU time and resident memory are its own. With --peer, the 'a' flood also runs through
// tty-share (a Go terminal-sharing program, serving on 127.0.0.1 only) read by the viewer of
// tty_share_viewer.hpp, and velto's figures are compared with its figures too. The measured
// programs run on the CPUs of --cpus, the server, its viewer and the other readers on those of
// --remote-cpus (see "Where threads run"); both default to the CPUs this process started with:
// `taskset -c 6,7 session_bench` pins them all, `session_bench --cpus 6,7 --remote-cpus 4,5`
// keeps the remote side off the measured CPUs.
#include <malloc.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.hpp"
#include "cpu_time.hpp"
#include "crypto/encrypt.hpp"
#include "session_contenders.hpp"
#include "session_process.hpp"
#include "session_report.hpp"
#include "shell/hooks_dir.hpp"
#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "tools/detect.hpp"
#include "tty_share_viewer.hpp"
#include "velto_core/proto.hpp"
#include "viewer_driver.hpp"

namespace {

namespace fs = std::filesystem;
namespace pb = velto_core::proto;
using namespace std::chrono_literals;
using velto::bench::add;
using velto::bench::BarePty;
using velto::bench::BenchServer;
using velto::bench::Clock;
using velto::bench::difference_text;
using velto::bench::fail;
using velto::bench::LimitProgram;
using velto::bench::Measured;
using velto::bench::measured_cpus;
using velto::bench::median;
using velto::bench::parse_cpus;
using velto::bench::percentile;
using velto::bench::proc_stat;
using velto::bench::ProcStat;
using velto::bench::quoted_marker;
using velto::bench::ratio_text;
using velto::bench::remote_cpus;
using velto::bench::run_on;
using velto::bench::seconds_since;
using velto::bench::SessionProcess;
using velto::bench::spread;
using velto::bench::thread_cpu_seconds;
using velto::bench::TtySharePeer;

// ---------------------------------------------------------------------------------------------
// The session process.

// `lifetime`: how long each Channel stream lives before it is renewed (0: the default).
int session_main(const std::string& url, std::chrono::milliseconds lifetime) {
  spdlog::set_level(spdlog::level::warn);
  velto::controller::Options options;
  options.name = "bench";
  if (lifetime.count() > 0) options.timings.lifetime = lifetime;
  return velto::bench::run_session(url, std::move(options));
}

// The executable run as the session process (--session-exe: another build of this benchmark,
// to compare two builds with the same driver).
std::string session_exe;
// The limit program, built beside this executable.
std::string limit_exe;

// ---------------------------------------------------------------------------------------------
// The benchmarks.

struct Bench {
  BenchServer& server;
  SessionProcess& session;
  fs::path home;
  std::uint32_t next_id = 1;

  std::uint32_t open_shell() {
    const std::uint32_t id = next_id++;
    server.new_shell(id);
    // The shell is ready once it answers.
    server.expect("RDY" + std::to_string(id));
    server.type(id, "stty -echo; printf " + quoted_marker("RDY" + std::to_string(id)) + "\r");
    if (!server.wait([&] { return server.shells[id].seen.count("RDY" + std::to_string(id)); },
                     10s)) {
      fail("shell " + std::to_string(id) + " did not start");
    }
    return id;
  }

  struct Flood {
    double rate;  // MB/s at the reader
    double cpu;   // CPU seconds per 100 MB
  };

  // The marker every flood ends with, and the command line that prints it after `command`.
  static constexpr const char* flood_done = "FLDONE";
  static std::string flood_line(const std::string& command) {
    return command + "; printf " + quoted_marker(flood_done) + "\r";
  }

  // A reader of a pseudo-terminal's output (bare, the limit program, tty-share's viewer),
  // timed from the first byte after the command to the marker; CPU by `cpu_now`.
  template <class Reader>
  static Flood timed_flood(Reader& reader, const std::string& command,
                           const std::function<double()>& cpu_now) {
    std::size_t bytes = 0;
    Clock::time_point first{};
    const double cpu_start = cpu_now();
    reader.write_all(flood_line(command));
    reader.read_until(flood_done, [&](std::size_t n) {
      if (bytes == 0) first = Clock::now();
      bytes += n;
    });
    const double mb = static_cast<double>(bytes) / 1e6;
    return {mb / seconds_since(first), (cpu_now() - cpu_start) / (mb / 100.0)};
  }

  // A minimal blocking reader of the shell's pseudo-terminal, on this thread: its CPU is this
  // thread's.
  Flood bare_flood(const std::string& command) {
    const Measured measured;
    BarePty bare(home);
    bare.write_all("stty -echo; printf " + quoted_marker("RDY0") + "\r");
    bare.read_until("RDY0");
    return timed_flood(bare, command, thread_cpu_seconds);
  }

  // The limit program; its CPU is its own process's.
  Flood limit_flood(const std::string& command) {
    auto limit = [&] {
      const Measured measured;
      return std::make_unique<LimitProgram>(limit_exe, home);
    }();
    limit->write_all("stty -echo; printf " + quoted_marker("RDYL") + "\r");
    limit->read_until("RDYL");
    return timed_flood(*limit, command, [&] { return proc_stat(limit->pid).cpu_seconds; });
  }

  // tty-share running the shell, read by its websocket viewer; its CPU is tty-share's own.
  Flood peer_flood(const std::string& tty_share, const std::string& command) {
    auto peer = [&] {
      const Measured measured;
      return std::make_unique<TtySharePeer>(tty_share, home);
    }();
    velto::bench::TtyShareViewer viewer(peer->port, 10s);
    viewer.write_all("stty -echo; printf " + quoted_marker("RDYP") + "\r");
    viewer.read_until("RDYP");
    return timed_flood(viewer, command, [&] { return proc_stat(peer->pid).cpu_seconds; });
  }

  // A fresh shell of the session, read by the server's viewer; the CPU is the whole session
  // process's.
  Flood velto_flood(const std::string& command) {
    {
      std::lock_guard lock(server.mu);
      server.watch.push_back(flood_done);
    }
    const std::uint32_t id = open_shell();
    std::uint64_t start_bytes;
    {
      std::lock_guard lock(server.mu);
      start_bytes = server.shells[id].bytes;
    }
    const ProcStat before = proc_stat(session.pid);
    server.type(id, flood_line(command));
    if (!server.wait_for_output(id, start_bytes, 10s)) {
      fail("no flood output");
    }
    Clock::time_point first;
    {
      std::lock_guard lock(server.mu);
      first = Clock::now();
    }
    if (!server.wait([&] { return server.shells[id].seen.count(flood_done) > 0; }, 600s)) {
      fail("flood did not end");
    }
    const ProcStat after = proc_stat(session.pid);
    double seconds, mb;
    {
      std::lock_guard lock(server.mu);
      auto& v = server.shells[id];
      seconds = std::chrono::duration<double>(v.seen[flood_done] - first).count();
      mb = static_cast<double>(v.bytes - start_bytes) / 1e6;
    }
    peak_flood_mb = std::max(peak_flood_mb, after.hwm_mb);
    server.close_shell(id);
    return {mb / seconds, (after.cpu_seconds - before.cpu_seconds) / (mb / 100.0)};
  }

  // Runs every contender once per round, each round starting one contender later, so that none
  // always follows the same one. A contender that throws is named and left out from then on.
  struct Contender {
    std::string name;
    std::function<Flood()> run;
    std::vector<Flood> floods = {};
    bool failed = false;
  };
  static void alternate(std::vector<Contender>& contenders, int rounds) {
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t i = 0; i < contenders.size(); ++i) {
        auto& c = contenders[(i + static_cast<std::size_t>(r)) % contenders.size()];
        if (c.failed) continue;
        try {
          c.floods.push_back(c.run());
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s: %s\n", c.name.c_str(), e.what());
          c.failed = true;
        }
      }
    }
  }

  // Rows for a measure of `of` against `base`, round by round: the medians of both, and the
  // median and range of the per-round ratios; `goal` (0: none) bounds the median ratio from
  // below for rates (higher is better) and from above for CPU.
  static void compare(const std::string& label, const Contender& of, const Contender& base,
                      const std::string& base_name, double rate_goal, double cpu_goal) {
    if (of.failed || base.failed || of.floods.empty()) return;
    std::vector<double> rates, base_rates, cpus, base_cpus, rate_ratios, cpu_ratios;
    for (std::size_t r = 0; r < std::min(of.floods.size(), base.floods.size()); ++r) {
      rates.push_back(of.floods[r].rate);
      base_rates.push_back(base.floods[r].rate);
      cpus.push_back(of.floods[r].cpu);
      base_cpus.push_back(base.floods[r].cpu);
      rate_ratios.push_back(of.floods[r].rate / base.floods[r].rate);
      cpu_ratios.push_back(of.floods[r].cpu / base.floods[r].cpu);
    }
    const auto rate = spread(rate_ratios), cpu = spread(cpu_ratios);
    const auto goal_text = [&](const char* op, double goal) {
      char text[48];
      if (goal == 0) return std::string("-");
      std::snprintf(text, sizeof text, "%s %.2fx %s", op, goal, base_name.c_str());
      return std::string(text);
    };
    add({label + " rate / " + base_name, "MB/s", median(rates), median(base_rates), base_name,
         goal_text(">=", rate_goal), rate_goal == 0 || rate.median >= rate_goal, ratio_text(rate)});
    add({label + " cpu / " + base_name, "s/100MB", median(cpus), median(base_cpus), base_name,
         goal_text("<=", cpu_goal), cpu_goal == 0 || cpu.median <= cpu_goal, ratio_text(cpu)});
  }

  // The 'a' flood through velto, the bare reader, the limit program and tty-share.
  void a_flood(const std::string& command, int rounds, const std::string& peer) {
    std::vector<Contender> c;
    c.push_back({"bare reader", [&] { return bare_flood(command); }});
    c.push_back({"limit program", [&] { return limit_flood(command); }});
    c.push_back({"velto", [&] { return velto_flood(command); }});
    if (!peer.empty()) c.push_back({"tty-share", [&] { return peer_flood(peer, command); }});
    alternate(c, rounds);
    compare("'a' flood", c[2], c[1], "limit program", 0.95, 1.15);
    if (c.size() > 3) compare("'a' flood", c[2], c[3], "tty-share", 1.5, 0);
    compare("'a' flood", c[2], c[0], "bare reader", 0, 0);
    compare("'a' flood, limit program", c[1], c[0], "bare reader", 0, 0);
  }

  // Random text in 76-column base64 lines through velto and the bare reader.
  void base64_flood(const std::string& command, int rounds) {
    std::vector<Contender> c;
    c.push_back({"bare reader", [&] { return bare_flood(command); }});
    c.push_back({"velto", [&] { return velto_flood(command); }});
    alternate(c, rounds);
    compare("base64 flood", c[1], c[0], "bare reader", 0.9, 1.5);
  }

  // Round trips of one keystroke echoed by `cat` in a raw terminal, in ms.
  std::vector<double> bare_keystrokes(int count) {
    const Measured measured;
    std::vector<double> ms;
    BarePty bare(home);
    bare.write_all("stty raw -echo; printf " + quoted_marker("RDYK") + "; cat\r");
    bare.read_until("RDYK");
    char c;
    for (int i = 0; i < count; ++i) {
      const auto t = Clock::now();
      bare.write_all("k");
      for (;;) {
        if (::read(bare.fd(), &c, 1) != 1) fail("bare pty ended");
        if (c == 'k') break;
      }
      ms.push_back(seconds_since(t) * 1e3);
    }
    return ms;
  }

  std::vector<double> velto_keystrokes(int count) {
    std::vector<double> ms;
    const std::uint32_t id = next_id++;
    const std::string ready = "RDYK" + std::to_string(id);
    server.new_shell(id);
    server.expect(ready);
    server.type(id, "stty raw -echo; printf " + quoted_marker(ready) + "; cat\r");
    if (!server.wait([&] { return server.shells[id].seen.count(ready) > 0; }, 10s)) {
      fail("keystroke shell did not start");
    }
    for (int i = 0; i < count; ++i) {
      std::uint64_t before;
      {
        std::lock_guard lock(server.mu);
        before = server.shells[id].bytes;
      }
      const auto t = Clock::now();
      server.type(id, "k");
      if (!server.wait_for_output(id, before, 5s)) {
        fail("keystroke not echoed");
      }
      ms.push_back(seconds_since(t) * 1e3);
    }
    server.close_shell(id);
    return ms;
  }

  // Keystroke round trips through velto and through a bare terminal, alternating by rounds;
  // each round's percentile beside the bare one of the same round.
  void keystrokes(int count, int rounds) {
    std::vector<double> p50, bare_p50, p99, bare_p99, diff50, diff99;
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> bare, velto;
      if (r % 2 == 0) {
        bare = bare_keystrokes(count);
        velto = velto_keystrokes(count);
      } else {
        velto = velto_keystrokes(count);
        bare = bare_keystrokes(count);
      }
      p50.push_back(percentile(velto, 0.5));
      bare_p50.push_back(percentile(bare, 0.5));
      p99.push_back(percentile(velto, 0.99));
      bare_p99.push_back(percentile(bare, 0.99));
      diff50.push_back(p50.back() - bare_p50.back());
      diff99.push_back(p99.back() - bare_p99.back());
    }
    add({"keystroke p50", "ms", median(p50), median(bare_p50), "bare pty round trip", "-", true,
         difference_text(spread(diff50), "ms")});
    const auto d99 = spread(diff99);
    add({"keystroke p99", "ms", median(p99), median(bare_p99), "bare pty round trip",
         "<= bare + 1 ms", d99.median <= 1.0, difference_text(d99, "ms")});
  }

  // A `yes` flood read slowly by the viewer; time from a sealed Ctrl-C to the flood's end.
  void interrupt_flood() {
    const std::string done = "INTDONE";
    // dash drops the rest of a command list on SIGINT: the new prompt marks the flood's end.
    const std::string line = "PS1=" + quoted_marker(done) + "; yes\r";
    double bare_ms;
    {
      const Measured measured;
      BarePty bare(home);
      bare.write_all("stty -echo; printf " + quoted_marker("RDYI") + "\r");
      bare.read_until("RDYI");
      bare.write_all(line);
      std::vector<char> buf(65536);
      if (::read(bare.fd(), buf.data(), buf.size()) <= 0) fail("no bare flood");
      std::this_thread::sleep_for(300ms);
      const auto t = Clock::now();
      bare.write_all("\x03");
      bare.read_until(done);
      bare_ms = seconds_since(t) * 1e3;
    }
    {
      std::lock_guard lock(server.mu);
      server.watch.push_back(done);
    }
    const std::uint32_t id = open_shell();
    std::uint64_t start_bytes;
    {
      std::lock_guard lock(server.mu);
      start_bytes = server.shells[id].bytes;
    }
    velto::testing::reset_peak_resident(session.pid);
    server.set_read_delay(1ms);
    server.type(id, line);
    if (!server.wait_for_output(id, start_bytes, 10s)) {
      fail("no yes output");
    }
    std::this_thread::sleep_for(1s);
    const auto t = Clock::now();
    server.type(id, "\x03");
    if (!server.wait([&] { return server.shells[id].seen.count(done) > 0; }, 120s)) {
      fail("flood did not end after Ctrl-C");
    }
    double ms;
    {
      std::lock_guard lock(server.mu);
      ms = std::chrono::duration<double>(server.shells[id].seen[done] - t).count() * 1e3;
    }
    server.set_read_delay(0us);
    peak_flood_mb = std::max(peak_flood_mb, proc_stat(session.pid).hwm_mb);
    add({"ctrl-c in yes flood, slow viewer", "ms", ms, bare_ms, "bare pty", "<= 100 ms",
         ms <= 100});
    server.close_shell(id);
  }

  // A 2000-iteration bash loop in bash with the start-up files of a shared shell (its hooks
  // directory, as set up for a session shell) beside the same loop in `bash --norc`: what the
  // session's prompt and title hooks cost a shell script typed at the prompt. Medians of a few
  // rounds, the two alternating.
  void bash_loop(int rounds) {
    const velto::shell::HooksRequest request{.shell_id = 1, .executable = "velto"};
    const fs::path hooks = velto::shell::setup_hooks_in(
        home, request,
        [](const velto::tools::ToolConfig&, bool) { return velto::tools::ToolState{}; });
    const std::string line = "i=0; while [ $i -lt 2000 ]; do i=$((i+1)); done; printf " +
                             quoted_marker("LOOPDONE") + "\r";
    const auto loop_ms = [&](std::vector<std::string> args) {
      const Measured measured;
      BarePty shell(home, std::move(args));
      shell.write_all("stty -echo; printf " + quoted_marker("RDYB") + "\r");
      shell.read_until("RDYB");
      const auto t = Clock::now();
      shell.write_all(line);
      shell.read_until("LOOPDONE");
      return seconds_since(t) * 1e3;
    };
    std::vector<double> shared_ms, bare_ms;
    for (int i = 0; i < rounds; ++i) {
      bare_ms.push_back(loop_ms({"/bin/bash", "--norc", "-i"}));
      shared_ms.push_back(loop_ms({"/bin/bash", "--rcfile", (hooks / ".bashrc").string(), "-i"}));
    }
    velto::shell::remove_hooks_dir(hooks);
    const double v = percentile(shared_ms, 0.5), b = percentile(bare_ms, 0.5);
    add({"bash loop of 2000, shared shell", "ms", v, b, "bash --norc", "<= 3x bash --norc",
         v <= 3 * b, ratio_text(v, b)});
  }

  // A Ping and the time until its Pong arrives, in ms.
  double ping_ms() {
    const std::uint64_t n = ++pings;
    const auto t = Clock::now();
    server.ping(n);
    if (!server.wait([&] { return server.pongs.count(n) > 0; }, 60s)) fail("no Pong");
    std::lock_guard lock(server.mu);
    return std::chrono::duration<double>(server.pongs[n] - t).count() * 1e3;
  }

  // `count` new shells, each with a job that ignores the hang-up, so that its ending takes the
  // whole grace and then SIGKILL. Returns their ids; `sessions` gets their process sessions.
  std::vector<std::uint32_t> shells_with_jobs(std::uint32_t count, std::set<pid_t>& sessions) {
    const std::set<pid_t> before = velto::testing::session_leaders_under(session.pid);
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t id = next_id++;
      const std::string ready = "JOB" + std::to_string(id);
      server.new_shell(id);
      server.expect(ready);
      server.type(id,
                  "trap '' HUP; sleep 100000 & trap - HUP; printf " + quoted_marker(ready) + "\r");
      ids.push_back(id);
    }
    const bool ready = server.wait(
        [&] {
          for (const auto id : ids) {
            if (!server.shells[id].seen.count("JOB" + std::to_string(id))) return false;
          }
          return true;
        },
        120s);
    if (!ready) fail("the shells with jobs did not start");
    for (const pid_t s : velto::testing::session_leaders_under(session.pid)) {
      if (!before.contains(s)) sessions.insert(s);
    }
    if (sessions.size() != count ||
        velto::testing::running_in_sessions(sessions).size() < 2 * count) {
      fail("the shells with jobs are not all there");
    }
    return ids;
  }

  // Closes the shells `ids` at once, with a Ping behind the closes when `pong_ms` is given (it
  // gets the time to its Pong); the time until no process of `sessions` is left, in ms.
  double closed_and_gone(const std::vector<std::uint32_t>& ids, const std::set<pid_t>& sessions,
                         double* pong_ms) {
    const std::uint64_t n = ++pings;
    const auto t = Clock::now();
    for (const auto id : ids) server.close_shell(id);
    if (pong_ms) {
      server.ping(n);
      if (!server.wait([&] { return server.pongs.count(n) > 0; }, 60s)) fail("no Pong");
      std::lock_guard lock(server.mu);
      *pong_ms = std::chrono::duration<double>(server.pongs[n] - t).count() * 1e3;
    }
    while (!velto::testing::running_in_sessions(sessions).empty()) {
      if (seconds_since(t) > 60) fail("processes of closed shells still run");
      std::this_thread::sleep_for(5ms);
    }
    return seconds_since(t) * 1e3;
  }

  // Many shells closed at once, with a Ping behind the closes: how long the Pong takes beside
  // a Ping to the idle session, and how long until nothing those shells started is left beside
  // one such shell closed alone.
  void close_at_once(std::uint32_t count) {
    const double idle_ms = ping_ms();
    std::set<pid_t> one_session;
    const auto one = shells_with_jobs(1, one_session);
    const double one_ms = closed_and_gone(one, one_session, nullptr);
    std::set<pid_t> sessions;
    const auto all = shells_with_jobs(count, sessions);
    double pong_ms = 0;
    const double all_ms = closed_and_gone(all, sessions, &pong_ms);
    const std::string shells = std::to_string(count);
    add({"Ping behind " + shells + " CloseShell", "ms", pong_ms, idle_ms, "idle Ping", "<= 1000 ms",
         pong_ms <= 1000});
    add({shells + " shells closed: processes gone", "ms", all_ms, one_ms, "1 shell closed",
         "<= 2000 ms", all_ms <= 2000});
  }

  // Sends a Ping behind whatever `requests` sends, right after it; the time from the first of
  // those requests to the Pong, in ms.
  template <class Requests>
  double pong_behind(Requests requests) {
    const std::uint64_t n = ++pings;
    const auto t = Clock::now();
    requests();
    server.ping(n);
    if (!server.wait([&] { return server.pongs.count(n) > 0; }, 120s)) fail("no Pong");
    std::lock_guard lock(server.mu);
    return std::chrono::duration<double>(server.pongs[n] - t).count() * 1e3;
  }

  // Waits until `count` more shells than `before` have been reported closed.
  void all_closed(std::size_t before, std::size_t count) {
    if (!server.wait([&] { return server.closed >= before + count; }, 120s)) {
      fail("the shells did not all close");
    }
  }

  // Many shells asked for at once, with a Ping behind them: starting shells must not hold the
  // stream loop, so the Pong comes about as soon as to the idle session.
  void ping_behind_new_shells(std::uint32_t count) {
    const double idle_ms = ping_ms();
    std::size_t closed_before = 0;
    {
      std::lock_guard lock(server.mu);
      closed_before = server.closed;
    }
    std::vector<std::uint32_t> ids;
    const double pong_ms = pong_behind([&] {
      for (std::uint32_t i = 0; i < count; ++i) {
        ids.push_back(next_id++);
        server.new_shell(ids.back());
      }
    });
    const bool created = server.wait(
        [&] {
          for (const auto id : ids) {
            if (!server.created.count(id)) return false;
          }
          return true;
        },
        120s);
    if (!created) fail("the new shells were not all created");
    for (const auto id : ids) server.close_shell(id);
    all_closed(closed_before, count);
    add({"Ping behind " + std::to_string(count) + " NewShell", "ms", pong_ms, idle_ms, "idle Ping",
         "<= 500 ms", pong_ms <= 500});
  }

  // Shells opened and closed again at once, pair after pair, with a Ping behind the last pair.
  void open_close_pairs(std::uint32_t count) {
    const double idle_ms = ping_ms();
    std::size_t closed_before = 0;
    {
      std::lock_guard lock(server.mu);
      closed_before = server.closed;
    }
    const double pong_ms = pong_behind([&] {
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t id = next_id++;
        server.new_shell(id);
        server.close_shell(id);
      }
    });
    all_closed(closed_before, count);
    add({std::to_string(count) + " NewShell/CloseShell pairs, Ping behind", "ms", pong_ms, idle_ms,
         "idle Ping", "<= 5000 ms", pong_ms <= 5000});
  }

  double peak_flood_mb = 0;
  std::uint64_t pings = 0;
};

// Output across stream renewals: a session process of its own whose Channel stream lives
// `lifetime`, against a server that keeps each renewed stream's call open until the client
// ends it (so output held back until a renewed stream ends would show), with one shell that
// prints a line every 20 ms. The longest time between two of its output messages at the
// viewer over `span`, from a second after the first, in ms.
double longest_output_gap(const fs::path& home, std::chrono::milliseconds lifetime,
                          std::chrono::seconds span) {
  std::mutex mu;
  std::vector<Clock::time_point> arrivals;  // guarded by mu
  velto::bench::ViewerDriver driver(
      "session_bench", "renewals",
      [&](const pb::ClientUpdate& u, std::string_view, Clock::time_point at) {
        if (!u.has_terminal_output()) return;
        std::lock_guard lock(mu);
        arrivals.push_back(at);
      },
      {.keep_open = true});
  auto session = [&] {
    const Measured measured;
    return std::make_unique<SessionProcess>(
        session_exe, driver.url(), home,
        std::vector<std::string>{"--lifetime-ms", std::to_string(lifetime.count())});
  }();
  driver.set_link(session->link());
  pb::ServerUpdate open;
  open.mutable_new_shell()->set_id(1);
  driver.send(open);
  driver.type(1, "stty -echo; while :; do echo tick; sleep 0.02; done\r");
  const auto started = Clock::now();
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!arrivals.empty()) break;
    }
    if (seconds_since(started) > 20) fail("the ticking shell wrote nothing");
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(span + 1s);
  session->stop();
  std::lock_guard lock(mu);
  std::sort(arrivals.begin(), arrivals.end());
  const auto from = arrivals.front() + 1s;
  Clock::duration longest{};
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    if (arrivals[i - 1] >= from) longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
  }
  return std::chrono::duration<double>(longest).count() * 1e3;
}

void settle(BenchServer& server, std::size_t closed) {
  server.wait([&] { return server.closed >= closed; }, 10s);
}

// Time for three Argon2id derivations in parallel on this machine, now.
double argon2_baseline_ms() {
  const Measured measured;
  const auto t = Clock::now();
  std::vector<std::future<velto::encrypt::Encrypt>> keys;
  for (const char* p : {"aaaaaaaaaaaaaa", "bbbbbbbbbbbbbb", "cccccccccccccc"}) {
    keys.push_back(
        std::async(std::launch::async, [p] { return velto::encrypt::Encrypt::create(p); }));
  }
  for (auto& k : keys) k.get();
  return seconds_since(t) * 1e3;
}

int bench_main(bool quick, int rounds, const fs::path& json, const std::string& peer) {
  spdlog::set_level(spdlog::level::warn);
  // The fake server and viewer in this process stand for machines elsewhere, yet share the
  // session's CPUs. Under glibc's starting thresholds every message they take and free trims
  // the heap and faults it back in (hundreds of madvise calls and ~15k faults a second in a
  // flood), which halved the session's measured throughput on two CPUs. Fixed thresholds, as
  // glibc itself would set after freeing a large block, keep that out of the figures.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // From here on this thread, and the server's threads it starts, stand for the remote side.
  run_on(remote_cpus);
  char pattern[] = "/tmp/velto-bench-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  const std::size_t flood = quick ? 20'000'000 : 200'000'000;
  const int keys = quick ? 200 : 1000;
  BenchServer server;
  // Past every id the benchmarks below number from 1: a closed shell's id is never reused.
  constexpr std::uint32_t startup_shell = 1'000'000;
  // Asked for as soon as the first stream opens.
  server.new_shell(startup_shell);

  velto::bench::print_heading();
  const double argon_ms = argon2_baseline_ms();
  auto session_process = [&] {
    const Measured measured;
    return std::make_unique<SessionProcess>(session_exe, server.url(), home);
  }();
  SessionProcess& session = *session_process;
  const std::string link = session.link();
  server.set_link(link);
  Bench b{server, session, home};

  if (!server.wait([&] { return server.created.count(startup_shell) > 0; }, 20s)) {
    fail("no ShellCreated");
  }
  {
    std::lock_guard lock(server.mu);
    const auto ms = [&](Clock::time_point t) {
      return std::chrono::duration<double>(t - session.started).count() * 1e3;
    };
    const double open_ms = ms(server.first_open().value());
    const double created_ms = ms(server.created[startup_shell]);
    add({"start-up: exec to Open", "ms", open_ms, argon_ms, "3 Argon2id in parallel",
         "<= argon + 50 ms", open_ms <= argon_ms + 50, difference_text(open_ms, argon_ms, "ms")});
    add({"start-up: exec to ShellCreated", "ms", created_ms, argon_ms, "3 Argon2id in parallel",
         "-", true});
  }
  server.close_shell(startup_shell);
  settle(server, 1);

  std::this_thread::sleep_for(500ms);
  velto::testing::reset_peak_resident(session.pid);
  std::this_thread::sleep_for(1s);
  add({"peak RSS idle", "MB", proc_stat(session.pid).hwm_mb, 25, "target", "<= 25 MB",
       proc_stat(session.pid).hwm_mb <= 25});

  velto::testing::reset_peak_resident(session.pid);
  std::vector<std::uint32_t> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(b.open_shell());
  std::this_thread::sleep_for(500ms);
  const double ten_mb = proc_stat(session.pid).hwm_mb;
  add({"peak RSS with 10 shells", "MB", ten_mb, 40, "target", "<= 40 MB", ten_mb <= 40});
  for (auto id : ten) server.close_shell(id);
  settle(server, 11);

  b.keystrokes(keys, rounds);
  b.bash_loop(quick ? 3 : 7);

  velto::testing::reset_peak_resident(session.pid);
  b.a_flood("head -c " + std::to_string(flood) + " /dev/zero | tr '\\0' a", rounds, peer);
  b.base64_flood("head -c " + std::to_string(flood / 4 * 3) + " /dev/urandom | base64", rounds);
  b.interrupt_flood();
  add({"peak RSS during floods", "MB", b.peak_flood_mb, 64, "target", "<= 64 MB",
       b.peak_flood_mb <= 64});

  // Last: its markers would be looked for in every flood's output.
  b.close_at_once(200);
  b.ping_behind_new_shells(100);
  b.open_close_pairs(1000);
  session.stop();

  // Renewals every second for a few seconds, beside the same shell in a session whose stream
  // outlives the run.
  const auto span = quick ? 4s : 8s;
  const double renewing_gap = longest_output_gap(home, 1s, span);
  const double steady_gap = longest_output_gap(home, 60s, span);
  add({"output gap across stream renewals", "ms", renewing_gap, steady_gap, "no renewal",
       "<= 200 ms", renewing_gap <= 200});

  velto::bench::write_json(json);
  velto::bench::print_rows();
  fs::remove_all(home);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 3 && std::string(argv[1]) == "--session") {
      const bool lifetime = argc >= 5 && std::string(argv[3]) == "--lifetime-ms";
      return session_main(argv[2], std::chrono::milliseconds(lifetime ? std::atoll(argv[4]) : 0));
    }
    bool quick = false;
    int rounds = 0;
    fs::path json = "bench/results/latest.json";
    std::string peer, cpus, remote;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    session_exe = self.string();
    limit_exe = (self.parent_path() / "output_limit").string();
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--quick") quick = true;
      if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
      if (a == "--json" && i + 1 < argc) json = argv[++i];
      if (a == "--session-exe" && i + 1 < argc) session_exe = argv[++i];
      if (a == "--peer" && i + 1 < argc) peer = argv[++i];
      if (a == "--cpus" && i + 1 < argc) cpus = argv[++i];
      if (a == "--remote-cpus" && i + 1 < argc) remote = argv[++i];
    }
    if (rounds == 0) rounds = quick ? 3 : 5;
    if (sched_getaffinity(0, sizeof measured_cpus, &measured_cpus) != 0) fail("reading the CPUs");
    if (!cpus.empty()) measured_cpus = parse_cpus(cpus);
    remote_cpus = remote.empty() ? measured_cpus : parse_cpus(remote);
    return bench_main(quick, rounds, json, peer);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session_bench: %s\n", e.what());
    return 1;
  }
}
