#pragma once
// Hands one shell its input without ever making the stream loop wait for that shell: what the
// shell's channel cannot take at once waits in a bounded FIFO that a small forwarder drains in
// order. Otherwise a shell stuck on a full outgoing channel and the loop stuck on that shell's
// full input channel would wait for each other forever. Terminal input that nothing queued is
// ahead of goes straight into the shell's terminal (runner/direct_input.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "rt/runtime.hpp"
#include "runner/direct_input.hpp"
#include "runner/runner.hpp"

namespace velto::controller {

// Inputs queued for one shell beyond its channel, in messages and in bytes of terminal input;
// past either, input is logged and dropped.
inline constexpr std::size_t shell_overflow_limit = 1024;
inline constexpr std::size_t shell_overflow_byte_limit = std::size_t{4} << 20;

class ShellFeed {
 public:
  // Takes the map's (only) sender of the shell's input channel; the forwarder runs on `ex`.
  // `direct`, when given, is the shell's direct input road, shared with its task.
  ShellFeed(runner::ShellInputSender tx, rt::Executor ex, std::uint32_t shell_id,
            std::shared_ptr<runner::DirectInput> direct = nullptr);
  ShellFeed(ShellFeed&&) noexcept = default;
  ShellFeed& operator=(ShellFeed&& other) noexcept;
  ShellFeed(const ShellFeed&) = delete;
  ShellFeed& operator=(const ShellFeed&) = delete;
  // Closes the shell's input: queued input is dropped and the channel ends for the shell.
  ~ShellFeed();

  // Never waits. Input for a shell whose task has ended is dropped silently.
  void push(runner::ShellInput input);

  struct State;

 private:
  void close();
  std::shared_ptr<State> s_;
};

}  // namespace velto::controller
