#pragma once
// One task per shell: announce it, run it (the pseudo-terminal shell, or an echo shell when
// the session has no shell settings), report its end.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "controller/approval_order.hpp"
#include "crypto/encrypt.hpp"
#include "rt/channel.hpp"
#include "runner/direct_input.hpp"
#include "runner/shell_input.hpp"
#include "terminal/child_setup.hpp"
#include "terminal/shell_launch.hpp"
#include "velto_core/proto.hpp"

namespace velto::controller {

namespace asio = boost::asio;
namespace pb = velto_core::proto;

// Everything one shell task owns.
struct ShellTask {
  // The shell as it is to start; an echo shell reads only its id.
  terminal::ShellLaunch launch;
  bool echo = false;         // the session has no shell settings: the shell runs no program
  pb::ClientUpdate created;  // the ShellCreated announcing it
  encrypt::Encrypt cipher;
  rt::Sender<pb::ClientUpdate> output;
  runner::ShellInputReceiver input;
  std::shared_ptr<runner::DirectInput> direct;  // shared with the shell's feed; may be null
  // The session's approvals, and how many had been queued when the shell was asked for.
  std::shared_ptr<ApprovalOrder> approvals;
  std::uint64_t approvals_before = 0;
};

// How long a sandboxed shell waits for the approvals queued before it before it starts
// without them (the worker may be busy with a long hot reload).
inline constexpr std::chrono::seconds approval_wait_limit{10};

// Sends the task's ShellCreated, runs the shell, then ShellError (when it failed) and
// ShellClosed.
asio::awaitable<void> shell_task_body(ShellTask task);

// The substitute shell: returns what the viewer types as sealed output. Ends when the input
// ends; throws when the outgoing channel is closed.
asio::awaitable<void> echo_loop(std::uint32_t id, const encrypt::Encrypt& cipher,
                                runner::ShellInputReceiver& input,
                                rt::Sender<pb::ClientUpdate>& output);

}  // namespace velto::controller
