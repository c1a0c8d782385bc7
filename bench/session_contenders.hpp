#pragma once
// The sessions the session benchmark drives, and how it sees them: velto's session through its
// server's viewer, a bare pseudo-terminal, the limit program and tty-share; where their threads
// run, and a process's CPU time and memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/encrypt.hpp"
#include "marker_search.hpp"
#include "session_process.hpp"
#include "support/loopback.hpp"
#include "support/viewer.hpp"
#include "velto_core/proto.hpp"
#include "viewer_driver.hpp"

namespace velto::bench {

namespace fs = std::filesystem;
namespace pb = velto_core::proto;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] inline void fail(const std::string& what) { throw std::runtime_error(what); }

// ---------------------------------------------------------------------------------------------
// Where threads run. The measured programs (velto's session, the limit program, tty-share, the
// bare reader and the shells they run) run on the measured CPUs; what stands for machines
// elsewhere (the session server and its viewer, the readers of the limit program's frames and
// of tty-share's websocket) runs on the remote CPUs, as those machines would, so that their
// work takes nothing from the programs measured. A thread passes its CPUs on to the threads and
// processes it starts. Both sets are the CPUs this process started with unless given.

extern cpu_set_t measured_cpus;
extern cpu_set_t remote_cpus;

// "6,7", "4-5", "0-1,3": the CPUs named. Fails on anything else.
cpu_set_t parse_cpus(const std::string& list);

void run_on(const cpu_set_t& cpus);

// The calling thread runs on the measured CPUs while this lives, then on the remote ones
// again: what it starts, and what it reads itself, meanwhile is measured.
struct Measured {
  Measured() { run_on(measured_cpus); }
  ~Measured() { run_on(remote_cpus); }
  Measured(const Measured&) = delete;
  Measured& operator=(const Measured&) = delete;
};

// ---------------------------------------------------------------------------------------------
// The server and its viewer.

// A marker the shell prints that its echoed command line does not contain: the command writes
// it as 'XY''Z'.
inline std::string quoted_marker(const std::string& marker) {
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

  void ping(std::uint64_t n) {
    pb::ServerUpdate u;
    u.set_ping(n);
    driver_.send(u);
  }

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
  std::vector<std::string> watch;                    // markers looked for in every shell's output
  std::map<std::uint64_t, Clock::time_point> pongs;  // when each Pong arrived, by its number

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
    } else if (u.has_pong()) {
      std::lock_guard lock(mu);
      pongs.emplace(u.pong(), now);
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
// ---------------------------------------------------------------------------------------------
// The session process as seen from here.

struct ProcStat {
  double cpu_seconds = 0;
  double hwm_mb = 0;  // peak resident set
  double rss_mb = 0;
};

ProcStat proc_stat(pid_t pid);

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
  // Reads until `marker` arrived; calls on_bytes(n) for every read.
  void read_until(const std::string& marker,
                  const std::function<void(std::size_t)>& on_bytes = nullptr) {
    std::vector<char> buf(65536);
    MarkerSearch search(marker);
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) fail("bare pty ended before " + marker);
      if (on_bytes) on_bytes(static_cast<std::size_t>(n));
      if (search.feed({buf.data(), static_cast<std::size_t>(n)})) return;
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------------------------
// The limit program (output_limit, beside this executable): a shell in a bare pseudo-terminal
// whose master side the program reads, sealing every read into a frame on a loopback socket
// that this side reads and opens as a viewer opens velto's chunks.

class LimitProgram {
 public:
  LimitProgram(const std::string& exe, const fs::path& home)
      : shell_(home), viewer_("http://127.0.0.1/s/limit#" + std::string(passphrase)) {
    const auto listener = velto::testing::listen_on_loopback("the limit program's sink", 1);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(listener.port));
    const bool connected =
        client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    sink_ = connected ? accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(listener.fd);
    if (sink_ < 0) {
      if (client >= 0) close(client);
      fail("connecting the limit program's socket");
    }
    try {
      pid = velto::bench::spawn_child({exe, passphrase, std::to_string(shell_id)}, home, client,
                                      shell_.fd());
    } catch (...) {
      close(client);
      close(sink_);
      throw;
    }
    close(client);
  }
  ~LimitProgram() {
    close(sink_);
    velto::bench::end_child(pid);
  }
  LimitProgram(const LimitProgram&) = delete;
  LimitProgram& operator=(const LimitProgram&) = delete;

  void write_all(std::string_view s) { shell_.write_all(s); }

  // Reads frames until `marker` arrived; calls on_bytes(n) with the opened bytes of every
  // frame. Fails when the program stays silent for 30 s or sends a frame it never would.
  void read_until(const std::string& marker,
                  const std::function<void(std::size_t)>& on_bytes = nullptr) {
    MarkerSearch search(marker);
    for (;;) {
      while (held_.size() - taken_ >= header_bytes) {
        const auto* h = reinterpret_cast<const unsigned char*>(held_.data() + taken_);
        std::uint64_t length = 0, offset = 0;
        for (int i = 0; i < 4; ++i) length = length << 8 | h[i];
        for (int i = 4; i < 12; ++i) offset = offset << 8 | h[i];
        if (length > max_sealed) fail("the limit program sent an oversized frame");
        if (held_.size() - taken_ < header_bytes + length) break;
        const std::string plain = viewer_.open_output(
            shell_id, offset, std::string_view(held_).substr(taken_ + header_bytes, length));
        taken_ += header_bytes + length;
        if (offset != next_offset_) fail("the limit program's output is out of order");
        next_offset_ += plain.size();
        if (on_bytes) on_bytes(plain.size());
        if (search.feed(plain)) return;
      }
      held_.erase(0, taken_);
      taken_ = 0;
      pollfd p{sink_, POLLIN, 0};
      if (poll(&p, 1, 30'000) != 1) fail("the limit program went silent before " + marker);
      char buf[65536];
      const ssize_t n = ::read(sink_, buf, sizeof buf);
      if (n <= 0) fail("the limit program ended before " + marker);
      held_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid = -1;

 private:
  static constexpr const char* passphrase = "Lm1tPr0gramKey";
  static constexpr std::uint32_t shell_id = 1;
  static constexpr std::size_t header_bytes = 12;
  static constexpr std::size_t max_sealed = 4096 + velto::encrypt::tag_size;

  BarePty shell_;
  velto::testing::Viewer viewer_;
  int sink_ = -1;
  std::string held_;  // bytes read from the socket, frames not yet taken from taken_ on
  std::size_t taken_ = 0;
  std::uint64_t next_offset_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The peer: tty-share running /bin/sh in its own pseudo-terminal, with no local terminal,
// serving viewers on 127.0.0.1.

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();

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
}  // namespace velto::bench
