// The session path as a user meets it: a session process (the controller with real shells in
// pseudo-terminals) against a session server in this process whose viewer opens every chunk.
// Every figure is printed beside a baseline measured in the same run, so a busy machine moves
// both.
//
//   session_bench [--quick] [--json PATH] [--session-exe PATH] [--peer TTY_SHARE]
//
// The session runs in a child process (this executable with --session URL), so its CPU time
// and resident memory are its own. With --peer, the 'a' flood also runs through tty-share (a
// Go terminal-sharing program, serving on 127.0.0.1 only) read by the viewer of
// tty_share_viewer.hpp, and velto's figures are compared with its figures too. Every child
// inherits this process's CPU affinity: `taskset -c 0-1 session_bench` pins them all.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.hpp"
#include "cpu_time.hpp"
#include "crypto/encrypt.hpp"
#include "session_process.hpp"
#include "shell/hooks_dir.hpp"
#include "tools/detect.hpp"
#include "tty_share_viewer.hpp"
#include "velto_core/proto.hpp"
#include "viewer_driver.hpp"

namespace {

namespace fs = std::filesystem;
namespace pb = velto_core::proto;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velto::bench::c_strings;
using velto::bench::child_env;
using velto::bench::SessionProcess;
using velto::bench::thread_cpu_seconds;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// ---------------------------------------------------------------------------------------------
// The session process.

int session_main(const std::string& url) {
  spdlog::set_level(spdlog::level::warn);
  velto::controller::Options options;
  options.name = "bench";
  return velto::bench::run_session(url, std::move(options));
}

// ---------------------------------------------------------------------------------------------
// The server and its viewer.

// A marker the shell prints that its echoed command line does not contain: the command writes
// it as 'XY''Z'.
std::string quoted_marker(const std::string& marker) {
  return "'" + marker.substr(0, 2) + "''" + marker.substr(2) + "'";
}

struct ShellView {
  std::uint64_t bytes = 0;  // opened output
  std::uint64_t next_offset = 0;
  std::string tail;  // the last bytes, for markers across chunk boundaries
  std::map<std::string, Clock::time_point> seen;  // marker -> when it arrived
  std::optional<Clock::time_point> first_output;
};

// The viewer's side of the session, whose every client update is opened here as it arrives.
class BenchServer {
 public:
  BenchServer()
      : driver_("session_bench", "bench",
                [this](const pb::ClientUpdate& u, std::string_view plain, Clock::time_point at) {
                  take(u, plain, at);
                }) {}

  std::string url() const { return driver_.url(); }

  // The viewer of the session behind `link`.
  void set_link(const std::string& link) { driver_.set_link(link); }

  // While set, every read of a client message waits this long first (a slow viewer).
  void set_read_delay(std::chrono::microseconds delay) { driver_.fake().set_read_pause(delay); }

  void new_shell(std::uint32_t id) {
    pb::ServerUpdate u;
    u.mutable_new_shell()->set_id(id);
    driver_.send(u);
    pb::ServerUpdate size;
    size.mutable_terminal_size()->set_id(id);
    size.mutable_terminal_size()->set_rows(50);
    size.mutable_terminal_size()->set_cols(200);
    driver_.send(size);
  }

  void close_shell(std::uint32_t id) {
    pb::ServerUpdate u;
    u.set_close_shell(id);
    driver_.send(u);
  }

  // Sealed terminal input, as a viewer sends it.
  void type(std::uint32_t id, std::string_view text) { driver_.type(id, text); }

  // Starts looking for `marker` in every shell's output.
  void expect(const std::string& marker) {
    std::lock_guard lock(mu);
    watch.push_back(marker);
  }

  // Waits for a marker, a shell's creation or its closing.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return pred(); });
  }

  // Waits until shell `id` has shown more than `bytes` bytes of output. Only while someone
  // waits so is every message a wake-up: otherwise a flood would wake this thread a thousand
  // times a second, CPU that a two-CPU run takes from the session being measured.
  bool wait_for_output(std::uint32_t id, std::uint64_t bytes, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    ++output_waiters_;
    const bool got = cv.wait_for(lock, timeout, [&] { return shells[id].bytes > bytes; });
    --output_waiters_;
    return got;
  }

  // When the first Open arrived.
  std::optional<Clock::time_point> first_open() {
    const auto times = driver_.fake().open_times();
    if (times.empty()) return std::nullopt;
    return times.front();
  }

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint32_t, Clock::time_point> created;
  std::size_t closed = 0;
  std::map<std::uint32_t, ShellView> shells;
  std::vector<std::string> watch;  // markers looked for in every shell's output

 private:
  // Records what the benchmarks look for in one client message.
  void take(const pb::ClientUpdate& u, std::string_view text, Clock::time_point now) {
    if (u.has_terminal_output()) {
      const auto& out = u.terminal_output();
      std::lock_guard lock(mu);
      auto& view = shells[out.id()];
      if (out.offset() != view.next_offset) fail("output out of order");
      view.next_offset += text.size();
      view.bytes += text.size();
      if (!view.first_output) view.first_output = now;
      bool newly_seen = false;
      // The joint with the previous chunk, then the chunk itself.
      const std::string joint = view.tail + std::string(text.substr(0, 32));
      for (const auto& m : watch) {
        if (view.seen.count(m)) continue;
        if (joint.find(m) != std::string::npos || text.find(m) != std::string_view::npos) {
          view.seen[m] = now;
          newly_seen = true;
        }
      }
      const std::string window =
          view.tail +
          std::string(text.substr(text.size() - std::min<std::size_t>(text.size(), 32)));
      view.tail = window.substr(window.size() - std::min<std::size_t>(window.size(), 32));
      if (!newly_seen && output_waiters_ == 0) return;
    } else if (u.has_shell_created()) {
      std::lock_guard lock(mu);
      created.emplace(u.shell_created().id(), now);
    } else if (u.has_shell_closed()) {
      std::lock_guard lock(mu);
      ++closed;
    } else {
      return;
    }
    cv.notify_all();
  }

  std::size_t output_waiters_ = 0;  // in wait_for_output; guarded by mu

  // Last, so it stops (and calls take no more) before the state above goes away.
  velto::bench::ViewerDriver driver_;
};

// ---------------------------------------------------------------------------------------------
// The session process as seen from here.

struct ProcStat {
  double cpu_seconds = 0;
  double hwm_mb = 0;  // peak resident set
  double rss_mb = 0;
};

ProcStat proc_stat(pid_t pid) {
  ProcStat s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command's closing parenthesis; utime and stime are fields 14 and 15.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    auto kb = [&](const char* key) { return std::stod(line.substr(std::strlen(key))) / 1024.0; };
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_mb = kb("VmHWM:");
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mb = kb("VmRSS:");
  }
  return s;
}

// Starts a new peak-RSS measurement for `pid`.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The executable run as the session process (--session-exe: another build of this benchmark,
// to compare two builds with the same driver).
std::string session_exe;

// ---------------------------------------------------------------------------------------------
// The bare pseudo-terminal: a shell in a pty and a minimal blocking reader.

class BarePty {
 public:
  // `argv`: the shell and its arguments, the shell named by its path.
  explicit BarePty(const fs::path& home, std::vector<std::string> args = {"/bin/sh"}) {
    winsize size{50, 200, 0, 0};
    auto env = child_env(home);
    auto envp = c_strings(env);
    auto argv = c_strings(args);
    pid_ = forkpty(&fd_, nullptr, nullptr, &size);
    if (pid_ < 0) fail("forkpty");
    if (pid_ == 0) {
      // A bench started in the background by a script inherits ignored SIGINT and SIGQUIT,
      // and its Ctrl-C would then never end the shell's flood.
      signal(SIGINT, SIG_DFL);
      signal(SIGQUIT, SIG_DFL);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~BarePty() {
    close(fd_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  void write_all(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(fd_, s.data(), s.size());
      if (n <= 0) fail("writing the bare pty");
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `marker` arrived; calls on_bytes(n, now) for every read.
  void read_until(const std::string& marker,
                  const std::function<void(std::size_t)>& on_bytes = nullptr) {
    std::vector<char> buf(65536);
    std::string window;
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) fail("bare pty ended before " + marker);
      if (on_bytes) on_bytes(static_cast<std::size_t>(n));
      window.append(buf.data(), static_cast<std::size_t>(n));
      if (window.find(marker) != std::string::npos) return;
      if (window.size() > 64) window.erase(0, window.size() - 64);
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------------------------
// The peer: tty-share running /bin/sh in its own pseudo-terminal, with no local terminal,
// serving viewers on 127.0.0.1.

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  if (!ok) fail("finding a free port on 127.0.0.1");
  return ntohs(addr.sin_port);
}

class TtySharePeer {
 public:
  TtySharePeer(const std::string& exe, const fs::path& home) : port(free_port()) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) fail("opening /dev/null");
    // Not --public: nothing leaves this machine.
    try {
      pid = velto::bench::spawn_child(
          {exe, "-headless", "-headless-cols", "200", "-headless-rows", "50", "-no-wait", "-listen",
           "127.0.0.1:" + std::to_string(port), "-command", "/bin/sh"},
          home, null, null);
    } catch (...) {
      close(null);
      throw;
    }
    close(null);
  }
  ~TtySharePeer() { velto::bench::end_child(pid); }
  TtySharePeer(const TtySharePeer&) = delete;
  TtySharePeer& operator=(const TtySharePeer&) = delete;

  const unsigned short port;
  pid_t pid = -1;
};

// ---------------------------------------------------------------------------------------------
// Results.

// One measure beside its baseline; `compared` is the figure the target is about (a ratio to
// the baseline, or the difference), empty where the target is an absolute one.
struct Row {
  std::string name;
  std::string unit;
  double value;
  double baseline;
  std::string baseline_name;
  std::string target;
  bool met;
  std::string compared = {};
};

std::string ratio_text(double value, double baseline) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", value / baseline);
  return text;
}

std::string difference_text(double value, double baseline, const char* unit) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.2f %s", value - baseline, unit);
  return text;
}

std::vector<Row> rows;

void add(Row r) {
  std::fprintf(stderr, "  %-34s %10.3f %-6s | %-28s %10.3f | %-10s | %s %s\n", r.name.c_str(),
               r.value, r.unit.c_str(), r.baseline_name.c_str(), r.baseline, r.compared.c_str(),
               r.target.c_str(), r.met ? "ok" : "MISSED");
  rows.push_back(std::move(r));
}

std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void write_json(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path);
  f << "{\n  \"rows\": [\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    f << "    {\"name\": \"" << json_escape(r.name) << "\", \"unit\": \"" << r.unit
      << "\", \"value\": " << r.value << ", \"baseline_name\": \"" << json_escape(r.baseline_name)
      << "\", \"baseline\": " << r.baseline << ", \"compared\": \"" << json_escape(r.compared)
      << "\", \"target\": \"" << json_escape(r.target)
      << "\", \"met\": " << (r.met ? "true" : "false") << "}" << (i + 1 < rows.size() ? "," : "")
      << "\n";
  }
  f << "  ]\n}\n";
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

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
    double rate;  // MB/s at the viewer
    double cpu;   // CPU seconds per 100 MB
  };

  // MB/s at the viewer and session CPU per 100 MB for one flood command.
  Flood throughput(const std::string& label, const std::string& command) {
    const std::string done = "FLDONE";
    const std::string line = command + "; printf " + quoted_marker(done) + "\r";
    {
      std::lock_guard lock(server.mu);
      server.watch.push_back(done);
    }
    // Bare: from the first byte to the marker.
    double raw_rate, raw_cpu;
    {
      BarePty bare(home);
      bare.write_all("stty -echo; printf " + quoted_marker("RDY0") + "\r");
      bare.read_until("RDY0");
      std::size_t bytes = 0;
      Clock::time_point first{};
      const double cpu_start = thread_cpu_seconds();
      bare.write_all(line);
      bare.read_until(done, [&](std::size_t n) {
        if (bytes == 0) first = Clock::now();
        bytes += n;
      });
      raw_rate = static_cast<double>(bytes) / seconds_since(first) / 1e6;
      raw_cpu = (thread_cpu_seconds() - cpu_start) / (static_cast<double>(bytes) / 100e6);
    }
    const std::uint32_t id = open_shell();
    std::uint64_t start_bytes;
    {
      std::lock_guard lock(server.mu);
      start_bytes = server.shells[id].bytes;
    }
    const ProcStat before = proc_stat(session.pid);
    server.type(id, line);
    if (!server.wait_for_output(id, start_bytes, 10s)) {
      fail("no flood output");
    }
    Clock::time_point first;
    {
      std::lock_guard lock(server.mu);
      first = Clock::now();
    }
    if (!server.wait([&] { return server.shells[id].seen.count(done) > 0; }, 600s)) {
      fail("flood did not end");
    }
    const ProcStat after = proc_stat(session.pid);
    double seconds, mb;
    {
      std::lock_guard lock(server.mu);
      auto& v = server.shells[id];
      seconds = std::chrono::duration<double>(v.seen[done] - first).count();
      mb = static_cast<double>(v.bytes - start_bytes) / 1e6;
    }
    const double rate = mb / seconds;
    add({"output " + label, "MB/s", rate, raw_rate, "bare pty read", ">= 0.9x bare",
         rate >= 0.9 * raw_rate, ratio_text(rate, raw_rate)});
    const double cpu = (after.cpu_seconds - before.cpu_seconds) / (mb / 100.0);
    add({"cpu " + label, "s/100MB", cpu, raw_cpu, "bare reader cpu s/100MB", "<= 1.5x bare",
         cpu <= 1.5 * raw_cpu, ratio_text(cpu, raw_cpu)});
    peak_flood_mb = std::max(peak_flood_mb, after.hwm_mb);
    server.close_shell(id);
    return {rate, cpu};
  }

  // The same flood through tty-share, timed as the bare reader is: from the first byte at the
  // viewer to the marker; CPU is tty-share's own process.
  Flood peer_throughput(const std::string& tty_share, const std::string& command) {
    const std::string done = "FLDONE";
    TtySharePeer peer(tty_share, home);
    velto::bench::TtyShareViewer viewer(peer.port, 10s);
    viewer.write_all("stty -echo; printf " + quoted_marker("RDYP") + "\r");
    viewer.read_until("RDYP");
    std::size_t bytes = 0;
    Clock::time_point first{};
    const ProcStat before = proc_stat(peer.pid);
    viewer.write_all(command + "; printf " + quoted_marker(done) + "\r");
    viewer.read_until(done, [&](std::size_t n) {
      if (bytes == 0) first = Clock::now();
      bytes += n;
    });
    const ProcStat after = proc_stat(peer.pid);
    const double mb = static_cast<double>(bytes) / 1e6;
    return {mb / seconds_since(first), (after.cpu_seconds - before.cpu_seconds) / (mb / 100.0)};
  }

  void keystrokes(int count) {
    std::vector<double> bare_ms, velto_ms;
    {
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
        bare_ms.push_back(seconds_since(t) * 1e3);
      }
    }
    const std::uint32_t id = next_id++;
    server.new_shell(id);
    server.expect("RDYK");
    server.type(id, "stty raw -echo; printf " + quoted_marker("RDYK") + "; cat\r");
    if (!server.wait([&] { return server.shells[id].seen.count("RDYK") > 0; }, 10s)) {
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
      velto_ms.push_back(seconds_since(t) * 1e3);
    }
    server.close_shell(id);
    for (double p : {0.5, 0.99}) {
      const double v = percentile(velto_ms, p), b = percentile(bare_ms, p);
      const std::string name = p == 0.5 ? "keystroke p50" : "keystroke p99";
      add({name, "ms", v, b, "bare pty round trip", p == 0.5 ? "-" : "<= bare + 1 ms",
           p == 0.5 || v <= b + 1.0, difference_text(v, b, "ms")});
    }
  }

  // A `yes` flood read slowly by the viewer; time from a sealed Ctrl-C to the flood's end.
  void interrupt_flood() {
    const std::string done = "INTDONE";
    // dash drops the rest of a command list on SIGINT: the new prompt marks the flood's end.
    const std::string line = "PS1=" + quoted_marker(done) + "; yes\r";
    double bare_ms;
    {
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
    reset_peak(session.pid);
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

  double peak_flood_mb = 0;
};

void settle(BenchServer& server, std::size_t closed) {
  server.wait([&] { return server.closed >= closed; }, 10s);
}

// Time for three Argon2id derivations in parallel on this machine, now.
double argon2_baseline_ms() {
  const auto t = Clock::now();
  std::vector<std::future<velto::encrypt::Encrypt>> keys;
  for (const char* p : {"aaaaaaaaaaaaaa", "bbbbbbbbbbbbbb", "cccccccccccccc"}) {
    keys.push_back(
        std::async(std::launch::async, [p] { return velto::encrypt::Encrypt::create(p); }));
  }
  for (auto& k : keys) k.get();
  return seconds_since(t) * 1e3;
}

int bench_main(bool quick, const fs::path& json, const std::string& peer) {
  spdlog::set_level(spdlog::level::warn);
  // The fake server and viewer in this process stand for machines elsewhere, yet share the
  // session's CPUs. Under glibc's starting thresholds every message they take and free trims
  // the heap and faults it back in (hundreds of madvise calls and ~15k faults a second in a
  // flood), which halved the session's measured throughput on two CPUs. Fixed thresholds, as
  // glibc itself would set after freeing a large block, keep that out of the figures.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  char pattern[] = "/tmp/velto-bench-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  const std::size_t flood = quick ? 20'000'000 : 200'000'000;
  const int keys = quick ? 200 : 1000;
  BenchServer server;
  constexpr std::uint32_t startup_shell = 1000;
  // Asked for as soon as the first stream opens.
  server.new_shell(startup_shell);

  std::fprintf(stderr, "  %-34s %10s %-6s | %-28s %10s | %-10s | %s\n", "measure", "velto", "",
               "baseline", "", "compared", "target");
  const double argon_ms = argon2_baseline_ms();
  SessionProcess session(session_exe, server.url(), home);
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
  reset_peak(session.pid);
  std::this_thread::sleep_for(1s);
  add({"peak RSS idle", "MB", proc_stat(session.pid).hwm_mb, 25, "target", "<= 25 MB",
       proc_stat(session.pid).hwm_mb <= 25});

  reset_peak(session.pid);
  std::vector<std::uint32_t> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(b.open_shell());
  std::this_thread::sleep_for(500ms);
  const double ten_mb = proc_stat(session.pid).hwm_mb;
  add({"peak RSS with 10 shells", "MB", ten_mb, 40, "target", "<= 40 MB", ten_mb <= 40});
  for (auto id : ten) server.close_shell(id);
  settle(server, 11);

  b.keystrokes(keys);
  b.bash_loop(quick ? 3 : 7);

  reset_peak(session.pid);
  const std::string a_flood = "head -c " + std::to_string(flood) + " /dev/zero | tr '\\0' a";
  const auto velto_a = b.throughput("zeros as 'a'", a_flood);
  if (!peer.empty()) {
    try {
      const auto tty_share = b.peer_throughput(peer, a_flood);
      add({"output zeros as 'a' vs tty-share", "MB/s", velto_a.rate, tty_share.rate,
           "tty-share (Go peer)", ">= 2x tty-share", velto_a.rate >= 2 * tty_share.rate,
           ratio_text(velto_a.rate, tty_share.rate)});
      add({"cpu zeros as 'a' vs tty-share", "s/100MB", velto_a.cpu, tty_share.cpu,
           "tty-share cpu s/100MB", "-", true, ratio_text(velto_a.cpu, tty_share.cpu)});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "peer: %s\n", e.what());
    }
  }
  b.throughput("base64", "head -c " + std::to_string(flood / 4 * 3) + " /dev/urandom | base64");
  b.interrupt_flood();
  add({"peak RSS during floods", "MB", b.peak_flood_mb, 64, "target", "<= 64 MB",
       b.peak_flood_mb <= 64});

  session.stop();
  write_json(json);
  std::printf("%-36s %12s %-8s %-24s %12s %-11s %-18s %s\n", "measure", "velto", "unit", "baseline",
              "value", "compared", "target", "");
  for (const auto& r : rows) {
    std::printf("%-36s %12.3f %-8s %-24s %12.3f %-11s %-18s %s\n", r.name.c_str(), r.value,
                r.unit.c_str(), r.baseline_name.c_str(), r.baseline, r.compared.c_str(),
                r.target.c_str(), r.met ? "ok" : "MISSED");
  }
  fs::remove_all(home);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 3 && std::string(argv[1]) == "--session") return session_main(argv[2]);
    bool quick = false;
    fs::path json = "bench/results/latest.json";
    std::string peer;
    session_exe = fs::read_symlink("/proc/self/exe").string();
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--quick") quick = true;
      if (a == "--json" && i + 1 < argc) json = argv[++i];
      if (a == "--session-exe" && i + 1 < argc) session_exe = argv[++i];
      if (a == "--peer" && i + 1 < argc) peer = argv[++i];
    }
    return bench_main(quick, json, peer);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session_bench: %s\n", e.what());
    return 1;
  }
}
