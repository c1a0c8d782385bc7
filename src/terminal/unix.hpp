#pragma once
// One shared shell: a pseudo-terminal and the shell process forked onto it. The master is the
// asynchronous reader (reads and window size); a duplicate of it is the asynchronous writer, so
// a pending read and a write proceed independently. Dropping the Terminal ends the shell as a
// terminal that goes away does, with everything it started (its background jobs too), on the
// one thread that ends every shell of the program, and then removes the shell's hooks
// directory.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "terminal/child_setup.hpp"
#include "terminal/shell_launch.hpp"
#include "util/fd.hpp"

namespace velto::terminal {

inline constexpr std::uint16_t initial_rows = 24;
inline constexpr std::uint16_t initial_cols = 80;

// A row or column count a viewer asked for, as the pseudo-terminal takes it: 0 becomes 1 (a
// shell with no room misbehaves), anything past 65535 becomes 65535 (the window size holds
// 16 bits; cutting to the low bits would turn 65536 into 0).
constexpr std::uint16_t clamp_size(std::uint32_t n) {
  if (n == 0) return 1;
  return n > 0xFFFF ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(n);
}

// How long a shell and the processes it started get to end after SIGHUP before SIGKILL.
inline constexpr std::chrono::milliseconds hangup_grace{500};

class Terminal {
 public:
  // Opens a pseudo-terminal at 24x80 and starts the shell `launch` describes on it (its hooks
  // directory already set up by the caller, or absent). The shell's environment is this
  // program's environment with the launch's session variables applied, then the shell's own
  // changes. Throws velto::Error when the pseudo-terminal, the plan or the fork fails; no child
  // is left.
  static Terminal spawn(boost::asio::any_io_executor executor, ShellLaunch launch);

  Terminal(Terminal&& other) noexcept;
  Terminal& operator=(Terminal&& other) noexcept;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

  // Reads up to buffer.size() bytes (non-empty buffer) of the shell's output. 0 means the
  // output has ended: every holder of the slave side is gone (Linux reports that as EIO).
  // Other failures throw velto::Error. Never race this read against another operation: its
  // data would be lost.
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buffer);

  // Writes every byte, looping over partial writes; throws velto::Error on failure
  // ("write zero" when the terminal accepts nothing).
  boost::asio::awaitable<void> write_all(boost::asio::const_buffer data);

  // Wait until a read (or a write) would not block, or the terminal has failed or ended;
  // they take nothing, so they are safe to race and to cancel.
  boost::asio::awaitable<void> wait_readable();
  boost::asio::awaitable<void> wait_writable();

  // Non-blocking forms: nothing when the call would block. try_read gives 0 at the end of
  // output; try_write gives how much the terminal took ("write zero" when it accepts nothing
  // while ready). Failures throw velto::Error as above.
  std::optional<std::size_t> try_read(boost::asio::mutable_buffer buffer);
  std::optional<std::size_t> try_write(boost::asio::const_buffer data);

  // A descriptor of the writing end of its own (close-on-exec, non-blocking), through which
  // another thread may write input while this Terminal lives; its holder closes it before the
  // Terminal is dropped. Throws velto::Error when it cannot be made.
  util::OwnedFd duplicate_input();

  // Sets the window size, each value clamped by clamp_size. Throws velto::Error on failure.
  void resize(std::uint32_t rows, std::uint32_t cols);

  pid_t pid() const { return pid_; }
  const std::optional<std::string>& hooks_dir() const { return hooks_dir_; }

  // The shell's wait status once it has exited (reaped here, without blocking); nothing while
  // it runs.
  std::optional<int> try_wait();

 private:
  Terminal(boost::asio::posix::stream_descriptor reader,
           boost::asio::posix::stream_descriptor writer, pid_t pid,
           std::optional<std::string> hooks_dir);
  void drop() noexcept;

  std::optional<std::string> hooks_dir_;
  boost::asio::posix::stream_descriptor reader_;
  boost::asio::posix::stream_descriptor writer_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// Ends every shell whose Terminal is still alive, as dropping it would, and waits until every
// ending started so far is done, at most `limit`. For the end of the program: a Terminal still
// held by a task is never dropped once the runtime is gone, and an ending left running would
// die with the process before its SIGKILL. Blocking.
void end_all_shells(std::chrono::milliseconds limit);

// The endings under way skip the rest of their grace: SIGKILL goes out at once. Endings that
// start later have their grace. Any thread; never waits. For a user who asks again to stop.
void hurry_endings();

}  // namespace velto::terminal
