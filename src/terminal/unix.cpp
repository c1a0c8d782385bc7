#include "terminal/unix.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "log/logging.hpp"
#include "platform/openpty.hpp"
#include "platform/processes.hpp"
#include "shell/hooks_dir.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "velto_core/process.hpp"

namespace velto::terminal::unix {

namespace {
const log::Logger& logger() { return log::logger_of<"velto::terminal::unix">(); }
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

// The shells this process started that no ending has taken yet, and the endings under way.
struct ShellRegistry {
  std::mutex mu;
  std::condition_variable ended;
  std::unordered_set<pid_t> live;
  std::size_t ending = 0;
};

// Never destroyed: endings may still run while the program exits.
ShellRegistry& registry() {
  static auto* r = new ShellRegistry;
  return *r;
}

// The shell made a session of its own (setsid before exec) and leads its process group, so
// both carry its id; each job of an interactive shell is a process group of its own in that
// session. The group is signalled as a whole only while the shell is unreaped (its id then
// cannot have been reused).
void signal_session(pid_t shell, int signal, bool shell_unreaped) {
  if (shell_unreaped) ::kill(-shell, signal);
  for (pid_t pid : platform::session_processes(shell)) ::kill(pid, signal);
}

// Ends a shell as a terminal that goes away does: SIGHUP to its process group and session
// (with SIGCONT, so stopped jobs act on it), a short grace, then SIGKILL for whatever is left.
// Then reaps the shell. Blocking.
void end_shell(pid_t shell, bool shell_unreaped) {
  constexpr auto poll = std::chrono::milliseconds(10);
  constexpr int kill_passes = 20;  // processes forked while the first SIGKILL went out
  signal_session(shell, SIGHUP, shell_unreaped);
  signal_session(shell, SIGCONT, shell_unreaped);
  const auto deadline = std::chrono::steady_clock::now() + hangup_grace;
  while (!platform::session_processes(shell).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(poll);
  }
  for (int pass = 0; pass < kill_passes; ++pass) {
    signal_session(shell, SIGKILL, shell_unreaped);
    if (platform::session_processes(shell).empty()) break;
    std::this_thread::sleep_for(poll);
  }
  if (!shell_unreaped) return;
  int status = 0;
  while (::waitpid(shell, &status, 0) < 0 && errno == EINTR) {
  }
}

void ending_done() {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    --r.ending;
  }
  r.ended.notify_all();
}

// Removes the shell's hooks directory, once nothing the shell started uses it any more.
void remove_hooks(const std::optional<std::string>& hooks_dir) {
  if (hooks_dir) shell::remove_hooks_dir(*hooks_dir);
}

// The ending waits out the grace, so it never runs on the caller's (runtime) thread.
void start_ending(pid_t shell, bool shell_unreaped, std::optional<std::string> hooks_dir) {
  {
    std::lock_guard lock(registry().mu);
    ++registry().ending;
  }
  try {
    std::thread([shell, shell_unreaped, hooks_dir] {
      end_shell(shell, shell_unreaped);
      remove_hooks(hooks_dir);
      ending_done();
    }).detach();
  } catch (const std::exception& e) {
    // Without a thread there is no grace and no reaping: the shell stays a zombie until the
    // program ends, but nothing it started runs on.
    logger()->warn("cannot start a thread to end shell process {}: {}", shell, e.what());
    signal_session(shell, SIGKILL, shell_unreaped);
    remove_hooks(hooks_dir);
    ending_done();
  }
}

}  // namespace

Terminal::Terminal(asio::posix::stream_descriptor reader, asio::posix::stream_descriptor writer,
                   pid_t pid, std::optional<std::string> hooks_dir)
    : hooks_dir_(std::move(hooks_dir)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      pid_(pid) {}

Terminal Terminal::spawn(asio::any_io_executor executor, std::string_view shell, ChildConfig config,
                         const EnvOverlay& overlay) {
  ChildPlan plan =
      plan_child(shell, config, apply_overlay(velto_core::current_environment(), overlay));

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
  logger()->trace("creating new terminal child={}", pid);
  return Terminal(std::move(reader), std::move(writer), pid, std::move(config.hooks_dir));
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
  logger()->trace("dropping terminal pid={}", pid);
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

}  // namespace velto::terminal::unix
