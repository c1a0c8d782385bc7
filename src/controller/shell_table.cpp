#include "controller/shell_table.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "controller/detail/shells.hpp"
#include "crypto/osc_auth.hpp"

namespace velto::controller {

namespace {

// The settings a new shell gets: none without the session's, the admin copy for an admin's
// shell, else a full copy.
std::optional<terminal::ShellSettings> settings_for(
    const std::optional<terminal::ShellSettings>& session, bool is_admin) {
  if (!session) return std::nullopt;
  if (is_admin) return terminal::admin_copy(*session);
  return session;
}

}  // namespace

ShellTable::ShellTable(std::optional<terminal::ShellSettings> settings,
                       const SessionIdentity& session, TaskPlace place,
                       std::shared_ptr<ApprovalOrder> approvals)
    : settings_(std::move(settings)),
      origin_(session.origin),
      secret_(session.secret),
      key_(session.key),
      place_(std::move(place)),
      approvals_(std::move(approvals)) {}

ShellTable::Start ShellTable::start(pb::NewShell request) {
  const std::uint32_t id = request.id();
  if (contains(id)) return Start::duplicate;
  if (closed(id)) return Start::closed;
  auto [tx, rx] = runner::make_shell_input_channel();
  auto settings = settings_for(settings_, request.is_admin());
  // Only a shell in a terminal takes its input directly.
  auto direct = settings ? std::make_shared<runner::DirectInput>() : nullptr;
  feeds_.insert_or_assign(id, ShellFeed(std::move(tx), place_.executor, id, direct, held_input_));
  started_.insert(id);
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
              .osc_auth = osc_auth::derive_osc_auth(secret_, id),
              .server = origin_,
              .session_env = session_env_,
          },
      .echo = !settings,
      .cipher = key_,
      .output = place_.output,
      .input = std::move(rx),
      .direct = std::move(direct),
      .approvals = approvals_,
      .approvals_before = approvals_->queued,
  };
  // x and y do not reach the shell: its first size comes as a resize from a viewer.
  auto* created = task.created.mutable_shell_created();
  created->set_id(id);
  created->set_x(request.x());
  created->set_y(request.y());
  created->set_is_admin(request.is_admin());
  if (history_scope) created->set_history_scope(std::move(*history_scope));
  asio::co_spawn(place_.executor, shell_task_body(std::move(task)), asio::detached);
  return Start::started;
}

}  // namespace velto::controller
