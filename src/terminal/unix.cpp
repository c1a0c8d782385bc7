#include "terminal/unix.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "log/logging.hpp"
#include "platform/openpty.hpp"
#include "platform/processes.hpp"
#include "shell/hooks_dir.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "velto_core/process.hpp"

namespace velto::terminal {

namespace {
const log::Logger& logger() { return log::logger_of<"velto::terminal">(); }
}  // namespace

namespace asio = boost::asio;
using util::OwnedFd;

namespace {

std::system_error os_error(int error_number) {
  return std::system_error(error_number, std::generic_category());
}

// Set at once, so a child that another thread starts meanwhile does not keep the terminal
// open (its output would then never end).
void set_close_on_exec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    throw Error("marking the pseudo-terminal close-on-exec", os_error(errno));
  }
}

asio::posix::stream_descriptor wrap(const asio::any_io_executor& executor, OwnedFd& fd) {
  asio::posix::stream_descriptor descriptor(executor, fd.get());
  fd.release();
  return descriptor;
}

using Clock = std::chrono::steady_clock;

// How often the reaper looks at the endings under way.
constexpr auto reaper_tick = std::chrono::milliseconds(10);
// SIGKILL passes over a session, for processes forked while the previous pass went out.
constexpr int kill_passes = 20;

// One shell being ended, as the reaper keeps it.
struct Ending {
  pid_t shell = -1;
  bool unreaped = true;  // the shell's id is still ours: its process group may be signalled
  Clock::time_point grace_end{};
  bool hung_up = false;  // SIGHUP went to the rest of its session
  bool looked = false;   // a look after the shell was reaped found the session not yet empty
  int kills = 0;
  std::optional<std::string> hooks_dir;  // removed once the ending is done
};

// The shells this process started that no ending has taken yet, and the endings under way.
struct ShellRegistry {
  std::mutex mu;
  std::condition_variable ended;  // an ending is done
  std::condition_variable work;   // endings came for the reaper, or a hurry
  std::unordered_set<pid_t> live;
  std::vector<Ending> incoming;  // endings the reaper has not taken yet
  std::size_t ending = 0;        // endings not done
  bool hurry = false;            // the endings under way go to SIGKILL at once
  bool reaper_started = false;
};

// Never destroyed: endings may still run while the program exits.
ShellRegistry& registry() {
  static auto* r = new ShellRegistry;
  return *r;
}

// Signals what runs in the shell's session: its process group while the shell is unreaped
// (its id then cannot have been reused), and every process that the last look found there.
void signal_session(const Ending& e, const std::vector<pid_t>& members, int signal) {
  if (e.unreaped) ::kill(-e.shell, signal);
  for (pid_t pid : members) ::kill(pid, signal);
}

void endings_done(std::size_t count) {
  if (count == 0) return;
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    r.ending -= count;
  }
  r.ended.notify_all();
}

// One pass over the endings: reap the shells that exited, look at the process list once when
// any ending needs it, signal, and drop the endings that are done. Each shell gets SIGHUP and
// SIGCONT for its process group and session (stopped jobs then act on the hang-up), the grace to
// end, cut short once the shell is reaped and nothing else of its session runs, then SIGKILL
// passes for whatever is left.
void reaper_pass(std::vector<Ending>& endings, bool hurry) {
  std::vector<std::string> finished_hooks;
  const auto now = Clock::now();
  bool look = false;
  for (Ending& e : endings) {
    if (e.unreaped) {
      int status = 0;
      const pid_t reaped = ::waitpid(e.shell, &status, WNOHANG);
      // ECHILD: the system reaped it already (an ignored SIGCHLD, inherited from our parent).
      if (reaped == e.shell || (reaped < 0 && errno == ECHILD)) e.unreaped = false;
    }
    if (hurry) e.grace_end = std::min(e.grace_end, now);
    const bool in_grace = now < e.grace_end;
    look = look || !e.hung_up || (in_grace ? !e.unreaped && !e.looked : e.kills < kill_passes);
  }
  std::unordered_map<pid_t, std::vector<pid_t>> sessions;
  if (look) {
    std::vector<pid_t> sids;
    sids.reserve(endings.size());
    for (const Ending& e : endings) sids.push_back(e.shell);
    sessions = platform::session_processes(sids);
  }
  static const std::vector<pid_t> none;
  std::size_t done = 0;
  std::erase_if(endings, [&](Ending& e) {
    const auto found = sessions.find(e.shell);
    const std::vector<pid_t>& members = found == sessions.end() ? none : found->second;
    if (!e.hung_up) {
      signal_session(e, members, SIGHUP);
      signal_session(e, members, SIGCONT);
      e.hung_up = true;
      return false;
    }
    const auto finish = [&] {
      if (e.hooks_dir) finished_hooks.push_back(std::move(*e.hooks_dir));
      ++done;
      return true;
    };
    if (now < e.grace_end) {
      if (e.unreaped || e.looked) return false;
      if (!members.empty()) {
        e.looked = true;  // the rest of the grace is theirs
        return false;
      }
      return finish();
    }
    if (e.kills < kill_passes && (e.unreaped || !members.empty())) {
      signal_session(e, members, SIGKILL);
      ++e.kills;
      return false;
    }
    // Killed: what is left is a shell that has not been reaped yet, which a later pass reaps.
    if (e.unreaped) return false;
    return finish();
  });
  // Nothing the shells started uses their hooks directories any more.
  for (const std::string& hooks : finished_hooks) shell::remove_hooks_dir(hooks);
  endings_done(done);
}

// The one thread that ends shells, for the life of the program once started: however many
// end at once, they cost one thread and one look at the process list per tick.
void reaper() {
  auto& r = registry();
  std::vector<Ending> endings;
  for (;;) {
    bool hurry = false;
    {
      std::unique_lock lock(r.mu);
      if (endings.empty()) {
        r.work.wait(lock, [&] { return !r.incoming.empty() || r.hurry; });
      } else {
        // A pass per tick, however many endings arrive meanwhile: a burst of them shares it.
        const auto next = Clock::now() + reaper_tick;
        while (Clock::now() < next) r.work.wait_until(lock, next);
      }
      std::move(r.incoming.begin(), r.incoming.end(), std::back_inserter(endings));
      r.incoming.clear();
      hurry = std::exchange(r.hurry, false);
    }
    reaper_pass(endings, hurry);
  }
}

// Hands the shell to the reaper, which waits out the grace off the caller's (runtime) thread and
// then removes the shell's hooks directory.
void start_ending(pid_t shell, bool shell_unreaped, std::optional<std::string> hooks_dir) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    ++r.ending;
    r.incoming.push_back(Ending{.shell = shell,
                                .unreaped = shell_unreaped,
                                .grace_end = Clock::now() + hangup_grace,
                                .hooks_dir = hooks_dir});
    if (!r.reaper_started) {
      try {
        std::thread(reaper).detach();
        r.reaper_started = true;
      } catch (const std::exception& e) {
        // Without the reaper there is no grace and no reaping: the shell stays a zombie until
        // the program ends, but nothing it started runs on. The next ending tries again.
        r.incoming.pop_back();
        --r.ending;
        log::warn(logger(), "cannot start a thread to end a shell process",
                  {{"pid", shell}, {"err", e}});
        const Ending now{.shell = shell, .unreaped = shell_unreaped};
        signal_session(now, platform::session_processes({shell})[shell], SIGKILL);
        if (hooks_dir) shell::remove_hooks_dir(*hooks_dir);
        return;
      }
    }
  }
  r.work.notify_one();
}

}  // namespace

Terminal::Terminal(asio::posix::stream_descriptor reader, asio::posix::stream_descriptor writer,
                   pid_t pid, std::optional<std::string> hooks_dir)
    : hooks_dir_(std::move(hooks_dir)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      pid_(pid) {}

Terminal Terminal::spawn(asio::any_io_executor executor, ShellLaunch launch) {
  ChildPlan plan =
      plan_child(launch, apply_overlay(velto_core::current_environment(), launch.session_env));

  int master_fd = -1;
  int slave_fd = -1;
  winsize size{};
  size.ws_row = initial_rows;
  size.ws_col = initial_cols;
  if (openpty(&master_fd, &slave_fd, nullptr, nullptr, &size) != 0) {
    throw Error("opening a pseudo-terminal", os_error(errno));
  }
  OwnedFd master(master_fd);
  OwnedFd slave(slave_fd);
  set_close_on_exec(master.get());
  set_close_on_exec(slave.get());

  // Everything that can fail happens before fork, so a failure never leaves a child behind.
  OwnedFd duplicate(fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate) throw Error("duplicating the pseudo-terminal descriptor", os_error(errno));
  auto reader =
      with_context("watching the pseudo-terminal", [&] { return wrap(executor, master); });
  auto writer =
      with_context("watching the pseudo-terminal", [&] { return wrap(executor, duplicate); });

  pid_t pid = fork_child(plan, slave.get());
  {
    std::lock_guard lock(registry().mu);
    registry().live.insert(pid);
  }
  log::trace(logger(), "creating new terminal", {{"child", pid}});
  return Terminal(std::move(reader), std::move(writer), pid, std::move(launch.hooks_dir));
}

Terminal::Terminal(Terminal&& other) noexcept
    : hooks_dir_(std::move(other.hooks_dir_)),
      reader_(std::move(other.reader_)),
      writer_(std::move(other.writer_)),
      pid_(std::exchange(other.pid_, -1)),
      exit_status_(std::exchange(other.exit_status_, std::nullopt)) {}

Terminal& Terminal::operator=(Terminal&& other) noexcept {
  if (this != &other) {
    drop();
    hooks_dir_ = std::move(other.hooks_dir_);
    reader_ = std::move(other.reader_);
    writer_ = std::move(other.writer_);
    pid_ = std::exchange(other.pid_, -1);
    exit_status_ = std::exchange(other.exit_status_, std::nullopt);
  }
  return *this;
}

Terminal::~Terminal() { drop(); }

void Terminal::drop() noexcept {
  if (pid_ <= 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  log::trace(logger(), "dropping terminal", {{"pid", pid}});
  auto hooks_dir = std::exchange(hooks_dir_, std::nullopt);
  {
    std::lock_guard lock(registry().mu);
    // end_all_shells has ended it; its hooks directory goes as the program ends.
    if (registry().live.erase(pid) == 0) return;
  }
  // A shell already reaped may have left jobs behind in its session.
  start_ending(pid, !exit_status_.has_value(), std::move(hooks_dir));
}

void end_all_shells(std::chrono::milliseconds limit) {
  auto& r = registry();
  std::unordered_set<pid_t> remaining;
  {
    std::lock_guard lock(r.mu);
    remaining.swap(r.live);
  }
  for (pid_t shell : remaining) start_ending(shell, true, std::nullopt);
  std::unique_lock lock(r.mu);
  r.ended.wait_for(lock, limit, [&] { return r.ending == 0; });
}

void hurry_endings() {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    r.hurry = true;
  }
  r.work.notify_one();
}

asio::awaitable<std::size_t> Terminal::read(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) throw Error("reading terminal output: the buffer is empty");
  auto [error, count] =
      co_await reader_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  if (!error) co_return count;
  // On Linux a master whose slave side is closed everywhere reports EIO: end of output.
  if (error == asio::error::eof || error == boost::system::errc::io_error) co_return 0;
  throw Error("reading terminal output", boost::system::system_error(error));
}

asio::awaitable<void> Terminal::write_all(asio::const_buffer data) {
  while (data.size() > 0) {
    auto [error, count] =
        co_await writer_.async_write_some(data, asio::as_tuple(asio::use_awaitable));
    if (error) throw Error("writing terminal input", boost::system::system_error(error));
    if (count == 0) throw Error("writing terminal input", Error("write zero"));
    data += count;
  }
}

asio::awaitable<void> Terminal::wait_readable() {
  // An error is left for the read that follows to report.
  co_await reader_.async_wait(asio::posix::descriptor_base::wait_read,
                              asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Terminal::wait_writable() {
  co_await writer_.async_wait(asio::posix::descriptor_base::wait_write,
                              asio::as_tuple(asio::use_awaitable));
}

std::optional<std::size_t> Terminal::try_read(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) throw Error("reading terminal output: the buffer is empty");
  boost::system::error_code error;
  if (!reader_.non_blocking()) reader_.non_blocking(true, error);
  std::size_t count = error ? 0 : reader_.read_some(buffer, error);
  if (!error) return count;
  if (error == asio::error::would_block || error == asio::error::try_again) return std::nullopt;
  if (error == asio::error::eof || error == boost::system::errc::io_error) return 0;
  throw Error("reading terminal output", boost::system::system_error(error));
}

std::optional<std::size_t> Terminal::try_write(asio::const_buffer data) {
  if (data.size() == 0) return 0;
  boost::system::error_code error;
  if (!writer_.non_blocking()) writer_.non_blocking(true, error);
  std::size_t count = error ? 0 : writer_.write_some(data, error);
  if (error == asio::error::would_block || error == asio::error::try_again) return std::nullopt;
  if (error) throw Error("writing terminal input", boost::system::system_error(error));
  if (count == 0) throw Error("writing terminal input", Error("write zero"));
  return count;
}

util::OwnedFd Terminal::duplicate_input() {
  OwnedFd fd(::fcntl(writer_.native_handle(), F_DUPFD_CLOEXEC, 0));
  if (!fd) throw Error("duplicating the terminal's input", os_error(errno));
  // The flag belongs to the open file the descriptors share; every operation of this class
  // copes with a non-blocking descriptor.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    throw Error("duplicating the terminal's input", os_error(errno));
  }
  return fd;
}

void Terminal::resize(std::uint32_t rows, std::uint32_t cols) {
  winsize size{};
  size.ws_row = clamp_size(rows);
  size.ws_col = clamp_size(cols);
  if (::ioctl(reader_.native_handle(), TIOCSWINSZ, &size) != 0) {
    throw Error("setting the terminal size", os_error(errno));
  }
}

std::optional<int> Terminal::try_wait() {
  if (!exit_status_ && pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_status_ = status;
  }
  return exit_status_;
}

}  // namespace velto::terminal
