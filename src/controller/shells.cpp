#include "controller/shells.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "controller/controller.hpp"
#include "crypto/osc_auth.hpp"
#include "log/logging.hpp"
#include "rt/race.hpp"
#include "runner/shell_task.hpp"
#include "util/error.hpp"
#include "velto_core/utf8.hpp"

namespace velto::controller {

namespace {
const log::Logger& logger() { return log::logger_of<"velto::controller">(); }
}  // namespace

std::optional<terminal::ShellSettings> shell_settings(
    const std::optional<terminal::ShellSettings>& session, bool is_admin) {
  if (!session) return std::nullopt;
  if (is_admin) return terminal::admin_copy(*session);
  return session;
}

void Controller::spawn_shell_task(pb::NewShell request) {
  const std::uint32_t id = request.id();
  auto [tx, rx] = runner::make_shell_input_channel();
  const rt::Executor ex = *task_executor;
  auto settings = controller::shell_settings(shell_settings, request.is_admin());
  // Only a shell in a terminal takes its input directly.
  auto direct = settings ? std::make_shared<runner::DirectInput>() : nullptr;
  shells.insert_or_assign(id, ShellFeed(std::move(tx), ex, id, direct, held_input));
  used_shell_ids.insert(id);
  std::optional<std::string> history_scope;
  if (request.has_history_scope()) history_scope = std::move(*request.mutable_history_scope());
  ShellTask task{
      .launch =
          {
              .settings = settings.value_or(terminal::ShellSettings{}),
              .shell_id = id,
              .cwd = request.has_cwd() ? std::optional(std::move(*request.mutable_cwd()))
                                       : std::nullopt,
              .history_scope = history_scope,
              .osc_auth = osc_auth::derive_osc_auth(identity.secret, id),
              .server = identity.origin,
              .session_env = shell_env,
          },
      .echo = !settings,
      .cipher = identity.key,
      .output = output_tx,
      .input = std::move(rx),
      .direct = std::move(direct),
      .approvals = approvals,
      .approvals_before = approvals->queued,
  };
  // x and y do not reach the shell: its first size comes as a resize from a viewer.
  auto* created = task.created.mutable_shell_created();
  created->set_id(id);
  created->set_x(request.x());
  created->set_y(request.y());
  created->set_is_admin(request.is_admin());
  if (history_scope) created->set_history_scope(std::move(*history_scope));
  asio::co_spawn(ex, shell_task_body(std::move(task)), asio::detached);
}

asio::awaitable<void> echo_loop(std::uint32_t id, const encrypt::Encrypt& cipher,
                                runner::ShellInputReceiver& input,
                                rt::Sender<pb::ClientUpdate>& output) {
  std::uint64_t offset = 0;
  for (;;) {
    auto next = co_await input.recv();
    if (!next) co_return;
    auto* data = std::get_if<runner::ShellData>(&*next);
    if (data == nullptr) continue;  // acknowledgements and sizes mean nothing here
    const std::string text = velto_core::lossy_utf8(
        std::string_view(reinterpret_cast<const char*>(data->bytes.data()), data->bytes.size()));
    pb::ClientUpdate update;
    auto* out = update.mutable_terminal_output();
    out->set_id(id);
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
  if (task.approvals->handled.reached() >= task.approvals_before) co_return;
  asio::steady_timer limit(co_await asio::this_coro::executor, approval_wait_limit);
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
  logger()->debug("spawning new shell id={}", id);
  try {
    co_await task.output.send(std::move(task.created));
  } catch (const rt::ChannelClosed& e) {
    logger()->error("failed to send shell creation message id={} err={}", id, e.what());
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
