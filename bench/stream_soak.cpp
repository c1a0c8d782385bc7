// A long session under stream failures and renewals: three shells flood numbered lines while
// the session server (the tests' fake server, in this process) ends the stream every few
// seconds, refuses some reconnects at once, now and then sends a message that fails to decode,
// and acknowledges slowly; in every other half of each minute it does none of that, but reads
// one message every 30 ms (and in every other such half also keeps a renewed stream's call
// open until the client ends it), while the session renews its stream every few seconds. Its
// viewer opens every chunk and reassembles each shell's output as a browser does (in offset
// order, a re-sent chunk checked against the text already held, a chunk past a gap left for the
// re-send the lagging acknowledgements bring); all along it also pings the session, reads a
// file and downloads bodies through a tunnel. At the end every shell's lines must be whole,
// consecutive and each there once; every Ping answered once, every file read once, every
// tunnelled body whole and in order or ended with a TunnelError, never with a hole (what the
// server never sent, and what was on its way within seconds of a fault, may be missing); the
// session's descriptor count flat; and the figures are printed.
//
//   stream_soak [--seconds N] [--kill-every SECONDS]     (defaults: 600 and 5)
//   stream_soak --slow [--seconds N]
//
// With --slow there are no faults: the server reads one message every 30 ms and keeps every
// call open until the session ends it, all along, so that nothing may be missing at all (every
// Ping answered once): a renewed stream must not be cut while the server has not read it.
//
// The session runs in a child process (this executable with --session URL PORT), so the
// resident memory and the descriptors measured are its own. Not part of the test suite:
// scripts/soak.
#include <dirent.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controller/controller.hpp"
#include "session_process.hpp"
#include "support/fake_session_server.hpp"
#include "support/loopback.hpp"
#include "velto_core/proto.hpp"
#include "viewer_driver.hpp"

namespace {

namespace fs = std::filesystem;
namespace pb = velto_core::proto;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

constexpr std::uint32_t shell_count = 3;
// The text of every flood line after "L<n> ".
const std::string pad(100, 'x');
// The shell's prompt ends with this (PS1 of the session's children).
constexpr std::string_view prompt = "$ ";
// Re-sent text is checked against this much of what each shell's viewer already holds.
constexpr std::size_t kept_bytes = 16 << 20;
// The session renews its stream this often.
constexpr auto lifetime = 5s;
// Each minute-long period: faults in its first half, a slow reader in its second.
constexpr auto period = 60s;
constexpr auto slow_read = 30ms;
// The viewer's other traffic: a Ping this often, a file read, a tunnelled download of
// `body_size` bytes.
constexpr auto ping_every = 100ms;
constexpr auto read_every = 1s;
constexpr auto download_every = 4s;
constexpr std::uint64_t body_size = 3 << 20;
constexpr std::size_t file_size = 64 << 10;
// An answer missing for something sent this long before a fault, or after it began, is put down
// to the fault: it may have been on its way.
constexpr auto fault_shadow = 10s;

char pattern_byte(std::uint64_t offset) { return static_cast<char>(offset % 251); }

// ---------------------------------------------------------------------------------------------
// The session process.

int session_main(const std::string& url, std::uint16_t tunnel_port) {
  spdlog::set_level(spdlog::level::err);
  velto::controller::Options options;
  options.name = "soak";
  options.tunnel_ports = {tunnel_port};
  // Reconnects within a second, and renewals every few seconds, so that a run sees many.
  options.timings.backoff_unit = 100ms;
  options.timings.lifetime = lifetime;
  return velto::bench::run_session(url, std::move(options));
}

// ---------------------------------------------------------------------------------------------
// The local server behind the tunnel: GET /body/<bytes> answers that many pattern bytes.

void serve_body(int fd) {
  std::string head;
  char c;
  while (head.size() < 8192 && !head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) {
    head.push_back(c);
  }
  const auto at = head.find("/body/");
  if (at == std::string::npos) return;
  const std::uint64_t size = std::stoull(head.substr(at + 6));
  if (!velto::testing::send_all(
          fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n")) {
    return;
  }
  std::string piece(65536 + 251, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = pattern_byte(i);
  for (std::uint64_t sent = 0; sent < size; sent += 65536) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(65536, size - sent));
    if (!velto::testing::send_all(fd, std::string_view(piece).substr(sent % 251, n))) return;
  }
}

// ---------------------------------------------------------------------------------------------
// The viewer: reassembly and the check of the flood's lines.

struct LineCheck {
  std::string partial;
  std::uint64_t last = 0;  // number of the last flood line
  std::uint64_t lines = 0;
  std::uint64_t lost = 0;      // lines skipped
  std::uint64_t repeated = 0;  // lines at or below the last number
  std::uint64_t broken = 0;    // flood lines not whole
  std::string first_fault;     // where the first of those was seen

  void feed(std::string_view text) {
    for (;;) {
      const auto end = text.find('\n');
      if (end == std::string_view::npos) {
        partial.append(text);
        return;
      }
      partial.append(text.substr(0, end));
      text.remove_prefix(end + 1);
      line(partial);
      partial.clear();
    }
  }

  void line(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // Only flood lines count: the prompt and the echoed commands are not checked.
    if (l.size() < 2 || l[0] != 'L' || l[1] < '0' || l[1] > '9') return;
    const auto space = l.find(' ');
    std::uint64_t n = 0;
    bool whole = space != std::string_view::npos && l.substr(space + 1) == pad;
    for (std::size_t i = 1; whole && i < space; ++i) {
      if (l[i] < '0' || l[i] > '9') whole = false;
      n = n * 10 + static_cast<std::uint64_t>(l[i] - '0');
    }
    if (!whole) {
      // The interrupt that ends the flood may be echoed into its last line.
      if (l.find("^C") == std::string_view::npos) {
        ++broken;
        note("broken line after L" + std::to_string(last) + ": " + std::string(l.substr(0, 40)));
      }
      return;
    }
    ++lines;
    if (n <= last) {
      ++repeated;
      note("L" + std::to_string(n) + " after L" + std::to_string(last));
    } else {
      if (n != last + 1) note("L" + std::to_string(n) + " after L" + std::to_string(last));
      lost += n - last - 1;
      last = n;
    }
  }

  void note(std::string what) {
    if (first_fault.empty()) first_fault = std::move(what);
  }
};

// What the viewer asked with one Ping, file read or tunnelled request, and what came back.
struct Asked {
  Clock::time_point at;
  int answers = 0;          // Pongs, file answers; for a download, closing chunks and TunnelErrors
  bool faulty = false;      // a file answer of the wrong size; a download's byte out of order, a
                            // head missing or repeated, or anything after its end
  std::uint64_t bytes = 0;  // of a download
  int heads = 0;
  bool ended = false;    // a download's closing chunk came
  bool errored = false;  // a TunnelError came before any closing chunk
  int errors_after_end = 0;
};

struct ShellView {
  std::uint64_t held = 0;  // bytes reassembled
  std::string kept;        // the last kept_bytes of them
  LineCheck check;
  std::uint64_t resent_bytes = 0;     // arrived again, same text
  std::uint64_t changed_resends = 0;  // arrived again with other text
  std::uint64_t past_gap = 0;         // chunks that came past a gap and were left
  bool prompted = false;              // the shell's first prompt arrived
  bool done = false;                  // the end marker arrived
};

class SoakServer {
 public:
  SoakServer()
      : driver_(
            "stream_soak", "soak",
            [this](const pb::ClientUpdate& u, std::string_view plain, Clock::time_point) {
              take(u, plain);
            },
            // A window of HTTP/2's initial 64 KiB, so that a slow reader holds the session back.
            velto::testing::FakeServerOptions{.read_pause = 1us}) {}

  std::string url() const { return driver_.url(); }
  velto::testing::FakeSessionServer& fake() { return driver_.fake(); }
  void set_link(const std::string& link) { driver_.set_link(link); }
  void send(pb::ServerUpdate update) { driver_.send(std::move(update)); }
  void type(std::uint32_t id, std::string_view text) { driver_.type(id, text); }

  // What the viewer holds of each shell, as acknowledgements.
  pb::ServerUpdate acks() {
    pb::ServerUpdate u;
    std::lock_guard lock(mu);
    for (const auto& [id, view] : shells)
      (*u.mutable_sequence_numbers()->mutable_map())[id] = view.held;
    return u;
  }

  // Asks the session's newest stream, and notes it.
  void ping() {
    pb::ServerUpdate u;
    {
      std::lock_guard lock(mu);
      u.set_ping(pings.size() + 1);
      pings[u.ping()].at = Clock::now();
    }
    send(std::move(u));
  }
  void read(const fs::path& file) {
    pb::ServerUpdate u;
    {
      std::lock_guard lock(mu);
      u.mutable_file_read_request()->set_request_id(reads.size() + 1);
      reads[u.file_read_request().request_id()].at = Clock::now();
    }
    u.mutable_file_read_request()->set_path(file.string());
    send(std::move(u));
  }
  void download(std::uint16_t port) {
    pb::ServerUpdate u;
    auto* r = u.mutable_tunnel_request();
    {
      std::lock_guard lock(mu);
      r->set_request_id(downloads.size() + 1);
      downloads[r->request_id()].at = Clock::now();
    }
    r->set_port(port);
    r->set_method("GET");
    r->set_uri("/body/" + std::to_string(body_size));
    send(std::move(u));
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint32_t, ShellView> shells;
  std::size_t created = 0;
  std::uint64_t chunks = 0;
  std::map<std::uint64_t, Asked> pings, reads, downloads;

 private:
  // A download's answer, checked against what came before it. Under mu. A TunnelError after
  // a whole body is one for a request the server has finished: the session sends it when a
  // stream that carried the closing chunk fails, in case that chunk was never read.
  void take_tunnel(const pb::ClientUpdate& u) {
    if (u.has_tunnel_response_head()) {
      Asked& d = downloads[u.tunnel_response_head().request_id()];
      d.faulty |= ++d.heads > 1 || d.answers > 0;
    } else if (u.has_tunnel_response_chunk()) {
      const auto& c = u.tunnel_response_chunk();
      Asked& d = downloads[c.request_id()];
      d.faulty |= d.heads != 1 || d.answers > 0;
      for (const char b : c.data()) d.faulty |= b != pattern_byte(d.bytes++);
      if (c.end()) {
        d.faulty |= d.bytes != body_size;
        d.ended = true;
        ++d.answers;
      }
    } else if (u.has_tunnel_error()) {
      Asked& d = downloads[u.tunnel_error().request_id()];
      if (d.ended) {
        ++d.errors_after_end;
        return;
      }
      d.faulty |= d.errored;
      d.errored = true;
      ++d.answers;
    }
  }

  void take(const pb::ClientUpdate& u, std::string_view plain) {
    if (u.has_pong()) {
      std::lock_guard lock(mu);
      ++pings[u.pong()].answers;
      cv.notify_all();
      return;
    }
    if (u.has_file_read_response()) {
      std::lock_guard lock(mu);
      Asked& r = reads[u.file_read_response().request_id()];
      ++r.answers;
      r.faulty |= u.file_read_response().data().size() != file_size;
      cv.notify_all();
      return;
    }
    if (u.has_tunnel_response_head() || u.has_tunnel_response_chunk() || u.has_tunnel_error()) {
      std::lock_guard lock(mu);
      take_tunnel(u);
      cv.notify_all();
      return;
    }
    if (u.has_shell_created()) {
      std::lock_guard lock(mu);
      ++created;
      cv.notify_all();
      return;
    }
    if (!u.has_terminal_output()) return;
    const auto& out = u.terminal_output();
    std::lock_guard lock(mu);
    ++chunks;
    ShellView& view = shells[out.id()];
    if (out.offset() > view.held) {
      ++view.past_gap;
      return;
    }
    // The part already held must be the text held; only what lies past it is new.
    const std::uint64_t overlap = std::min<std::uint64_t>(view.held - out.offset(), plain.size());
    const std::uint64_t kept_start = view.held - view.kept.size();
    if (overlap > 0 && out.offset() >= kept_start) {
      const std::string_view before =
          std::string_view(view.kept).substr(out.offset() - kept_start, overlap);
      if (before != plain.substr(0, overlap)) ++view.changed_resends;
    }
    view.resent_bytes += overlap;
    const std::string_view fresh = plain.substr(overlap);
    if (fresh.empty()) return;
    view.held += fresh.size();
    view.check.feed(fresh);
    view.kept.append(fresh);
    if (view.kept.size() > 2 * kept_bytes) view.kept.erase(0, view.kept.size() - kept_bytes);
    // Text typed before the first prompt is echoed at once and its output follows the prompt
    // on the same line, where the check would not see it as a flood line.
    if (!view.prompted && view.kept.ends_with(prompt)) {
      view.prompted = true;
      cv.notify_all();
    }
    if (!view.done && view.kept.find("SOAK-END") != std::string::npos) {
      view.done = true;
      cv.notify_all();
    }
  }

  // Last, so that it stops calling take() before the state above goes away.
  velto::bench::ViewerDriver driver_;
};

// ---------------------------------------------------------------------------------------------
// The session process as seen from here.

struct Sample {
  double seconds;
  std::size_t fds;
  double rss_mb;
  double hwm_mb;
};

Sample sample(pid_t pid, Clock::time_point start) {
  Sample s{std::chrono::duration<double>(Clock::now() - start).count(), 0, 0, 0};
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++s.fds;
    }
    closedir(d);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mb = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_mb = std::stod(line.substr(6)) / 1024.0;
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// The run.

int soak_main(std::chrono::seconds duration, std::chrono::seconds kill_every, bool slow_only) {
  const fs::path home = fs::temp_directory_path() / ("velto-soak-" + std::to_string(getpid()));
  fs::create_directories(home);
  {
    std::ofstream file(home / "read-me", std::ios::binary);
    file << std::string(file_size, 'r');
  }
  velto::testing::LoopbackServer local("soak tunnel server", serve_body);
  const auto tunnel_port = static_cast<std::uint16_t>(local.port());
  SoakServer server;
  int exit_code = 0;
  {
    velto::bench::SessionProcess session(fs::read_symlink("/proc/self/exe").string(), server.url(),
                                         home, {std::to_string(tunnel_port)});
    server.set_link(session.link());
    const auto start = Clock::now();

    for (std::uint32_t id = 1; id <= shell_count; ++id) {
      pb::ServerUpdate u;
      u.mutable_new_shell()->set_id(id);
      u.mutable_new_shell()->set_x(200);
      u.mutable_new_shell()->set_y(50);
      server.send(u);
    }
    {
      std::unique_lock lock(server.mu);
      if (!server.cv.wait_for(lock, 30s, [&] {
            return server.created >= shell_count && server.shells.size() >= shell_count &&
                   std::ranges::all_of(server.shells,
                                       [](const auto& s) { return s.second.prompted; });
          })) {
        fail("the shells did not start and prompt");
      }
    }
    // Bursts of 2000 lines with a pause of a second after each. A chunk lost with a stream is
    // re-sent only once the server's report of what it holds has fallen behind three times
    // since the shell's last send, and a shell that is sending sends again on every pass: the
    // pauses are when a gap can heal.
    const std::string flood =
        "i=0; while :; do j=0; while [ $j -lt 2000 ]; do i=$((i+1)); j=$((j+1)); echo \"L$i " +
        pad + "\"; done; sleep 1; done\r";
    for (std::uint32_t id = 1; id <= shell_count; ++id) server.type(id, flood);

    std::vector<Sample> samples;
    std::size_t kills = 0, refusals = 0, undecodable = 0;
    // Slow acknowledgements: four a second, so that three fall into one pause of the flood.
    std::atomic<bool> acking{true};
    std::thread acker([&] {
      while (acking) {
        std::this_thread::sleep_for(250ms);
        auto acks = server.acks();
        if (acks.has_sequence_numbers()) server.send(std::move(acks));
      }
    });
    // The viewer's other traffic, all along.
    std::atomic<bool> asking{true};
    std::thread asker([&] {
      auto next_read = Clock::now(), next_download = Clock::now();
      while (asking) {
        server.ping();
        if (Clock::now() >= next_read) {
          server.read(home / "read-me");
          next_read += read_every;
        }
        if (Clock::now() >= next_download) {
          server.download(tunnel_port);
          next_download += download_every;
        }
        std::this_thread::sleep_for(ping_every);
      }
    });
    std::vector<Clock::time_point> faults;
    std::size_t slow_phases = 0, kept_open_phases = 0;
    bool slow = false;
    auto next_fault = Clock::now() + kill_every;
    auto next_sample = Clock::now();
    while (Clock::now() - start < duration) {
      std::this_thread::sleep_for(100ms);
      if (Clock::now() >= next_sample) {
        samples.push_back(sample(session.pid, start));
        next_sample += 5s;
      }
      // The first half of each period has the faults, the second the slow reader (and, in
      // every other period, calls kept open), with renewals all along.
      const auto in_period = (Clock::now() - start) % period;
      const bool calm = slow_only || in_period >= period / 2;
      if (calm != slow) {
        slow = calm;
        const bool keep_open = calm && (slow_only || ((Clock::now() - start) / period) % 2 == 1);
        server.fake().set_read_pause(calm ? slow_read : 0us);
        server.fake().set_keep_open(keep_open);
        slow_phases += calm ? 1 : 0;
        kept_open_phases += keep_open ? 1 : 0;
      }
      if (calm) {
        next_fault = Clock::now() + kill_every;
        continue;
      }
      if (Clock::now() < next_fault) continue;
      next_fault += kill_every;
      faults.push_back(Clock::now());
      const std::size_t streams = server.fake().stream_count();
      if (streams == 0) continue;
      // Every fourth fault is a message that fails to decode, which ends the stream on the
      // client's side; every third kill refuses the next reconnect at once as well.
      if (kills + undecodable > 0 && (kills + undecodable) % 4 == 3) {
        server.fake().send(streams - 1, velto::testing::update_that_does_not_decode());
        ++undecodable;
        continue;
      }
      if (kills % 3 == 2) {
        server.fake().fail_next_streams(1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "soak"));
        ++refusals;
      }
      server.fake().finish(streams - 1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "soak"));
      ++kills;
    }

    // The end: a fast server again, the flood interrupted and a marker typed after it, once
    // the stream is steady; then what is still on its way gets a little time.
    server.fake().set_read_pause(0us);
    server.fake().set_keep_open(false);
    asking = false;
    asker.join();
    std::this_thread::sleep_for(3s);
    for (std::uint32_t id = 1; id <= shell_count; ++id) {
      server.type(id, "\x03");
      server.type(id, "echo SOAK-'E''ND'\r");
    }
    bool ended;
    {
      std::unique_lock lock(server.mu);
      ended = server.cv.wait_for(lock, 120s, [&] {
        return server.shells.size() >= shell_count &&
               std::ranges::all_of(server.shells, [](const auto& s) { return s.second.done; });
      });
    }
    {
      std::unique_lock lock(server.mu);
      server.cv.wait_for(lock, 30s, [&] {
        const auto answered = [](const auto& asked) {
          return std::ranges::all_of(asked, [](const auto& a) { return a.second.answers > 0; });
        };
        return answered(server.pings) && answered(server.reads) && answered(server.downloads);
      });
    }
    samples.push_back(sample(session.pid, start));
    acking = false;
    acker.join();

    // What the server never sent: left behind on a stream that ended.
    std::set<std::uint64_t> unsent_pings, unsent_reads, unsent_downloads;
    const std::size_t streams = server.fake().stream_count();
    for (std::size_t i = 0; i < streams; ++i) {
      const auto record = server.fake().stream(i);
      if (!record.ended) continue;
      for (const auto& u : record.outbox) {
        if (u.has_ping()) unsent_pings.insert(u.ping());
        if (u.has_file_read_request()) unsent_reads.insert(u.file_read_request().request_id());
        if (u.has_tunnel_request()) unsent_downloads.insert(u.tunnel_request().request_id());
      }
    }

    std::lock_guard lock(server.mu);
    std::printf(
        "stream_soak: %lld s, %zu stream kills (%zu with a refused reconnect), "
        "%zu undecodable messages, %zu streams opened (renewed every %lld s; %zu phases of a "
        "slow reader, %zu of them keeping calls open), %llu chunks\n",
        static_cast<long long>(duration.count()), kills, refusals, undecodable, streams,
        static_cast<long long>(lifetime.count()), slow_phases, kept_open_phases,
        static_cast<unsigned long long>(server.chunks));
    std::uint64_t lost = 0, repeated = 0, broken = 0, changed = 0;
    for (const auto& [id, view] : server.shells) {
      const auto& c = view.check;
      std::printf(
          "  shell %u: %.1f MB, %llu lines, lost %llu, repeated %llu, broken %llu, "
          "re-sent %.1f MB (changed %llu), chunks past a gap %llu%s\n",
          id, static_cast<double>(view.held) / 1e6, static_cast<unsigned long long>(c.lines),
          static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.repeated),
          static_cast<unsigned long long>(c.broken), static_cast<double>(view.resent_bytes) / 1e6,
          static_cast<unsigned long long>(view.changed_resends),
          static_cast<unsigned long long>(view.past_gap), view.done ? "" : ", END MARKER MISSING");
      lost += c.lost;
      repeated += c.repeated;
      broken += c.broken;
      changed += view.changed_resends;
    }
    // Descriptors after the first minute (every pty and connection open) against the end, and
    // the resident memory then against the end: both bounded, not growing with the run.
    std::size_t settled_fds = 0, max_fds = 0;
    double settled_rss = 0, peak_rss = 0;
    for (const auto& s : samples) {
      if (s.seconds >= std::min(60.0, static_cast<double>(duration.count()) / 2)) {
        if (settled_fds == 0) {
          settled_fds = s.fds;
          settled_rss = s.rss_mb;
        }
        max_fds = std::max(max_fds, s.fds);
      }
      peak_rss = std::max(peak_rss, s.hwm_mb);
    }
    const Sample& last = samples.back();
    std::printf(
        "  session process: descriptors %zu at start, %zu settled, %zu max, %zu at the "
        "end; RSS %.1f MB settled, %.1f MB at the end, peak %.1f MB\n",
        samples.front().fds, settled_fds, max_fds, last.fds, settled_rss, last.rss_mb, peak_rss);
    // Beside a few transient ones (a file being read, a reconnect under way), a renewed stream
    // keeps its connection while it is read to its end, and each tunnelled download has its own
    // to the local server; what counts is that nothing stays.
    const bool fds_flat = max_fds <= settled_fds + 8 && last.fds <= settled_fds + 2;

    // Pings, file reads and downloads: each answered once (a download whole and in order, or
    // with a TunnelError), unless the server never sent it or a fault came near it.
    const auto near_a_fault = [&](Clock::time_point at) {
      return std::ranges::any_of(faults, [&](Clock::time_point f) {
        return f - fault_shadow <= at && at <= f + fault_shadow;
      });
    };
    struct Tally {
      std::uint64_t asked = 0, once = 0, repeated = 0, faulty = 0, lost = 0, near_fault = 0,
                    unsent = 0, interrupted = 0, errors_after_end = 0;
    };
    const auto tally = [&](const std::map<std::uint64_t, Asked>& asked,
                           const std::set<std::uint64_t>& unsent) {
      Tally t;
      for (const auto& [id, a] : asked) {
        ++t.asked;
        if (a.answers == 0) {
          if (unsent.contains(id)) {
            ++t.unsent;
          } else if (near_a_fault(a.at)) {
            ++t.near_fault;
          } else {
            ++t.lost;
          }
          continue;
        }
        t.errors_after_end += a.errors_after_end;
        if (a.answers > 1) {
          ++t.repeated;
        } else if (a.faulty) {
          ++t.faulty;
        } else {
          ++(a.errored ? t.interrupted : t.once);
        }
      }
      return t;
    };
    const Tally pongs = tally(server.pings, unsent_pings);
    const Tally answers = tally(server.reads, unsent_reads);
    const Tally bodies = tally(server.downloads, unsent_downloads);
    const auto print = [](const char* what, const Tally& t, const char* once, const char* faulty) {
      std::printf(
          "  %s: %llu asked, %s %llu, repeated %llu, %s %llu, lost %llu (and %llu near a fault, "
          "%llu never sent by the server)",
          what, static_cast<unsigned long long>(t.asked), once,
          static_cast<unsigned long long>(t.once), static_cast<unsigned long long>(t.repeated),
          faulty, static_cast<unsigned long long>(t.faulty),
          static_cast<unsigned long long>(t.lost), static_cast<unsigned long long>(t.near_fault),
          static_cast<unsigned long long>(t.unsent));
    };
    print("pings", pongs, "answered once", "wrong");
    std::printf("\n");
    print("file reads", answers, "answered once", "of the wrong size");
    std::printf("\n");
    print("tunnelled downloads", bodies, "whole", "with a hole, out of order or short");
    std::printf(", ended by a TunnelError %llu (and %llu TunnelErrors after a whole body)\n",
                static_cast<unsigned long long>(bodies.interrupted),
                static_cast<unsigned long long>(bodies.errors_after_end));
    const auto clean = [](const Tally& t) {
      return t.repeated == 0 && t.faulty == 0 && t.lost == 0;
    };

    // Without faults nothing excuses a download that did not arrive whole.
    const bool bodies_whole =
        !slow_only || (bodies.interrupted == 0 && bodies.errors_after_end == 0);
    const bool ok = ended && lost == 0 && repeated == 0 && broken == 0 && changed == 0 &&
                    fds_flat && server.shells.size() == shell_count && clean(pongs) &&
                    clean(answers) && clean(bodies) && bodies_whole;
    std::printf("stream_soak: %s\n", ok ? "PASS" : "FAIL");
    exit_code = ok ? 0 : 1;
  }
  fs::remove_all(home);
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 4 && std::string(argv[1]) == "--session") {
      return session_main(argv[2], static_cast<std::uint16_t>(std::stoul(argv[3])));
    }
    long seconds = 600, kill_every = 5;
    bool slow_only = false;
    for (int i = 1; i < argc; i += 2) {
      const std::string a = argv[i];
      if (a == "--slow") {
        slow_only = true;
        --i;
      } else if (i + 1 == argc) {
        fail("missing value of " + a);
      } else if (a == "--seconds") {
        seconds = std::stol(argv[i + 1]);
      } else if (a == "--kill-every") {
        kill_every = std::stol(argv[i + 1]);
      } else {
        fail("unknown argument " + a);
      }
    }
    spdlog::set_level(spdlog::level::err);
    return soak_main(std::chrono::seconds(seconds), std::chrono::seconds(kill_every), slow_only);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stream_soak: %s\n", e.what());
    return 2;
  }
}
