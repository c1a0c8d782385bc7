/*
 * Runs one shell for the session. It announces the shell on the outgoing channel, then either runs
 * an echo loop, when there are no settings, or waits for the sandbox approvals queued before it
 * and runs the real shell. Afterwards it reports any failure and then the shell's close. Nothing
 * runs when the announcement cannot be sent.
 */
#include "controller/detail/shells.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "controller/detail/logger.hpp"
#include "log/logging.hpp"
#include "rt/race.hpp"
#include "runner/shell_task.hpp"
#include "util/error.hpp"
#include "velto_core/utf8.hpp"

namespace velto::controller {

namespace {}  // namespace

// Returns once the input channel yields nothing, meaning it has closed. Each piece of terminal
// input is sent straight back as sealed output.
asio::awaitable<void> echo_loop(std::uint32_t id, const encrypt::Encrypt& cipher,
                                runner::ShellInputReceiver& input,
                                rt::Sender<pb::ClientUpdate>& output) {
  std::uint64_t offset = 0;
  for (;;) {
    auto next = co_await input.recv();
    if (!next) co_return;
    auto* data = std::get_if<runner::ShellData>(&*next);
    if (data == nullptr) continue;  // acknowledgements and sizes mean nothing here
    // The offset counts bytes of this converted text, not raw input, so each offset matches what
    // was sealed. For example, "abc" at offset 0 moves the next piece to offset 3.
    const std::string text = velto_core::lossy_utf8(
        std::string_view(reinterpret_cast<const char*>(data->bytes.data()), data->bytes.size()));
    pb::ClientUpdate update;
    auto* out = update.mutable_terminal_output();
    out->set_id(id);
    // Since the offset only grows, each seal under this shell's stream number gets a fresh offset.
    out->set_data(cipher.seal(encrypt::output_stream_base + id, offset, text));
    out->set_offset(offset);
    co_await output.send(std::move(update));
    offset += text.size();
  }
}

namespace {

// A sandboxed shell reads the allow-list as it starts: the approvals queued before it was asked
// for come first, within approval_wait_limit.
asio::awaitable<void> wait_for_approvals_before(const ShellTask& task) {
  if (task.echo || !task.launch.settings.sandbox || !task.approvals) co_return;
  // Example: with approvals_before at 3 and 3 already handled, the shell starts at once.
  if (task.approvals->handled.reached() >= task.approvals_before) co_return;
  asio::steady_timer limit(co_await asio::this_coro::executor, approval_wait_limit);
  // When the timer wins, the shell starts anyway, with a warning.
  if (!co_await rt::run_unless(task.approvals->handled.wait_for(task.approvals_before),
                               limit.async_wait(asio::use_awaitable))) {
    log::warn(logger(), "shell starts before the sandbox approvals queued ahead of it",
              {{"id", *task.launch.shell_id}});
  }
}

// Runs the shell itself; throws the error that ended it.
asio::awaitable<void> run_shell(ShellTask& task) {
  if (task.echo) {
    co_await echo_loop(*task.launch.shell_id, task.cipher, task.input, task.output);
    co_return;
  }
  co_await wait_for_approvals_before(task);
  co_await runner::shell_task(std::move(task.launch), std::move(task.input), task.output,
                              task.cipher, task.direct);
}

// Puts a message into the outgoing channel, waiting for room; a closed channel is ignored.
asio::awaitable<void> send_ignoring_failure(rt::Sender<pb::ClientUpdate>& output,
                                            pb::ClientUpdate update) {
  try {
    co_await output.send(std::move(update));
  } catch (const rt::ChannelClosed&) {
  }
}

}  // namespace

asio::awaitable<void> shell_task_body(ShellTask task) {
  const std::uint32_t id = *task.launch.shell_id;
  log::debug(logger(), "spawning new shell", {{"id", id}});
  try {
    // If the channel closed before the announcement, the task ends here, and the input receiver is
    // dropped with it.
    co_await task.output.send(std::move(task.created));
  } catch (const rt::ChannelClosed& e) {
    log::error(logger(), "failed to send shell creation message", {{"id", id}, {"err", e}});
    co_return;
  }

  std::optional<std::string> failure;
  try {
    co_await run_shell(task);
  } catch (const boost::system::system_error&) {
    throw;  // cancelled with the runtime
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The error goes out before shell_closed, and shell_closed is sent after a failure too.
  if (failure) {
    pb::ClientUpdate error;
    error.set_shell_error(*failure);
    co_await send_ignoring_failure(task.output, std::move(error));
  }
  pb::ClientUpdate closed;
  closed.set_shell_closed(id);
  co_await send_ignoring_failure(task.output, std::move(closed));
}

}  // namespace velto::controller
