#pragma once
// The session's shells: their feeds by id, every id started so far, the settings and session
// variables each new shell gets, and the one place that starts a shell. An id is never started
// twice, since the new shell's output would be sealed again under the same nonces; a request
// for the id of a closed shell is refused, and answered as a shell that is gone.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "controller/approval_order.hpp"
#include "controller/session_identity.hpp"
#include "controller/shell_feed.hpp"
#include "controller/task_place.hpp"
#include "runner/shell_input.hpp"
#include "terminal/shell_launch.hpp"
#include "velto_core/proto.hpp"

namespace velto::controller {

namespace pb = velto_core::proto;

class ShellTable {
 public:
  // `settings` absent: every shell is an echo shell. Shells start at `place`, with their share
  // of `session`; a sandboxed shell first waits for the approvals queued in `approvals` so far.
  ShellTable(std::optional<terminal::ShellSettings> settings, const SessionIdentity& session,
             TaskPlace place, std::shared_ptr<ApprovalOrder> approvals);

  // The session's shell settings; absent without a program to run.
  const std::optional<terminal::ShellSettings>& settings() const { return settings_; }
  // The session variables every shell started from now on inherits (set by run before the
  // first stream).
  void set_session_env(terminal::EnvOverlay env) { session_env_ = std::move(env); }

  enum class Start {
    started,
    duplicate,  // the shell runs already: nothing is done
    closed,     // the id was a shell's that is closed: it is not started again
  };
  // Starts the shell `request` asks for: its feed goes into the table and its task
  // (controller/detail/shells.hpp) announces it in the outgoing channel, runs it (the settings'
  // admin copy for an admin's shell, an echo shell without settings) and reports its end there. The
  // launch is made here, once, from the request, the session and the table's settings.
  Start start(pb::NewShell request);

  // Whether a NewShell for `id` names a shell that was closed (see Start::closed).
  bool closed(std::uint32_t id) const { return !feeds_.contains(id) && started_.contains(id); }
  bool contains(std::uint32_t id) const { return feeds_.contains(id); }
  // Ends the shell's input: dropping its feed ends the shell. Its id stays used.
  void close(std::uint32_t id) { feeds_.erase(id); }
  // Hands the shell its input; false, and nothing done, when there is no such shell.
  bool push(std::uint32_t id, runner::ShellInput input) {
    return feeds_.push(id, std::move(input));
  }
  // The feeds by id, which the stream's early dispatch shares (copies share the map).
  ShellFeeds& feeds() { return feeds_; }
  // Every id started in this session.
  const std::unordered_set<std::uint32_t>& started() const { return started_; }

 private:
  std::optional<terminal::ShellSettings> settings_;
  // What shells get of the session: the server, and the secret and key their output is
  // sealed with (the links stay with the controller).
  std::string origin_;
  std::string secret_;
  encrypt::Encrypt key_;
  TaskPlace place_;
  std::shared_ptr<ApprovalOrder> approvals_;
  terminal::EnvOverlay session_env_;
  ShellFeeds feeds_;
  std::unordered_set<std::uint32_t> started_;
  // The terminal input the session's shells hold, queued or taken and not yet written.
  HeldInput held_input_;
};

}  // namespace velto::controller
