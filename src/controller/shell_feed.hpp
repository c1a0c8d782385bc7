#pragma once
// Hands one shell its input without ever making the stream loop wait for that shell: what the
// shell's channel cannot take at once waits in a bounded FIFO that a small forwarder drains in
// order. Otherwise a shell stuck on a full outgoing channel and the loop stuck on that shell's
// full input channel would wait for each other forever. Terminal input that nothing queued is
// ahead of goes straight into the shell's terminal (runner/direct_input.hpp).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "controller/flood_admissions.hpp"
#include "rt/admission.hpp"
#include "rt/runtime.hpp"
#include "runner/direct_input.hpp"
#include "runner/shell_input.hpp"
#include "runner/shell_task.hpp"

namespace velto::controller {

// Inputs queued for one shell beyond its channel, in messages and in bytes of terminal input
// (the bytes counting until the forwarder has handed them on); past either, input is logged and
// dropped. So is a message of more bytes than the overflow holds, wherever it would go: the
// channel and the shell task take a message whole, however large.
inline constexpr std::size_t shell_overflow_limit = 1024;
inline constexpr std::size_t shell_overflow_byte_limit = std::size_t{4} << 20;

// The terminal input one shell holds at most: its channel (its byte limit, or a message alone),
// the overflow, and what the shell task took that the terminal has not (under the pending limit
// before the message that passed it).
inline constexpr std::size_t shell_input_budget =
    std::max(runner::shell_input_byte_limit, shell_overflow_byte_limit) +
    shell_overflow_byte_limit + runner::pending_input_limit + shell_overflow_byte_limit;

// The terminal input all of a session's shells hold at most, together, from the moment it is
// queued until the terminal has taken it: however many shells stop reading, a server replaying
// input cannot make the session hold more. Past it, input is logged and dropped.
inline constexpr std::size_t session_input_budget = std::size_t{32} << 20;

// That budget, shared by the feeds of a session's shells (copies share it). Thread-safe.
class HeldInput {
 public:
  HeldInput() : HeldInput(session_input_budget) {}
  explicit HeldInput(std::size_t budget);

  // A ticket for `bytes` more of shell `shell_id`'s input, or nothing when the shells hold all
  // they may; one warning for each flood (FloodAdmissions).
  std::optional<rt::Admissions::Ticket> admit(std::size_t bytes, std::uint32_t shell_id);

 private:
  FloodAdmissions held_;
};

class ShellFeed {
 public:
  // Takes the map's (only) sender of the shell's input channel; the forwarder runs on `ex`.
  // `direct`, when given, is the shell's direct input road, shared with its task. Queued
  // terminal input is admitted against `held_input`, the session's budget (by default one of
  // this shell's own).
  ShellFeed(runner::ShellInputSender tx, rt::Executor ex, std::uint32_t shell_id,
            std::shared_ptr<runner::DirectInput> direct = nullptr,
            HeldInput held_input = HeldInput());
  ShellFeed(ShellFeed&&) noexcept = default;
  ShellFeed& operator=(ShellFeed&& other) noexcept;
  ShellFeed(const ShellFeed&) = delete;
  ShellFeed& operator=(const ShellFeed&) = delete;
  // Closes the shell's input: queued input is dropped and the channel ends for the shell.
  ~ShellFeed();

  // Never waits; any thread. Input for a shell whose task has ended is dropped silently.
  void push(runner::ShellInput input);

  struct State;

 private:
  void close();
  std::shared_ptr<State> s_;
};

// The session's shell feeds by shell id. The session's loop adds and removes them; input is
// pushed from any thread (the stream's own thread pushes what it reads). Copies share one map.
class ShellFeeds {
 public:
  ShellFeeds();

  void insert_or_assign(std::uint32_t id, ShellFeed feed);
  // Closes the shell's feed (see ~ShellFeed).
  void erase(std::uint32_t id);
  bool contains(std::uint32_t id) const;
  // Pushes into the shell's feed; false, and nothing pushed, when there is no such shell.
  bool push(std::uint32_t id, runner::ShellInput input);

 private:
  struct Map {
    mutable std::mutex mu;
    std::unordered_map<std::uint32_t, ShellFeed> feeds;
  };
  std::shared_ptr<Map> m_;
};

}  // namespace velto::controller
