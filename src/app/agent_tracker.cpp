#include "app/agent_tracker.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/detail/logger.hpp"
#include "app/process_paths.hpp"
#include "log/logging.hpp"
#include "rt/runtime.hpp"
#include "sandbox/allow_list.hpp"
#include "sandbox/workspace.hpp"
#include "shell/runtime_dir.hpp"
#include "tracker/watcher.hpp"
#include "velto_core/process.hpp"

namespace velto {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

tracker::watcher::Setup tracker_setup(const terminal::ShellSettings& settings) {
  tracker::watcher::Setup setup;
  setup.cwd_filter = git_common_dir();
  try {
    setup.sidecar_dir = shell::run_sidecar_dir();
  } catch (const std::exception& e) {
    log::warn(app_logger(), "agent launches in the shells are not followed", {{"err", e}});
  }
  setup.shell_writable = shell_writable_places(settings, setup.sidecar_dir);
  return setup;
}

asio::awaitable<void> prepare_and_run(rt::Sender<velto_core::proto::ClientUpdate> outgoing,
                                      terminal::ShellSettings settings) {
  auto prepare = [settings = std::move(settings)] { return tracker_setup(settings); };
  tracker::watcher::Setup setup = co_await rt::run_blocking(std::move(prepare));
  co_await tracker::watcher::run_tracker(std::move(setup), std::move(outgoing));
}

}  // namespace

std::vector<fs::path> shell_writable_places(const terminal::ShellSettings& settings,
                                            const std::optional<fs::path>& sidecars) {
  std::vector<fs::path> places;
  const std::optional<fs::path> runtime = shell::velto_runtime_dir_if_any();
  if (runtime) places.push_back(*runtime);
  if (sidecars) places.push_back(*sidecars);
  if (settings.sandbox) {
    sandbox::WorkspaceRequest request;
    request.workspace = *settings.sandbox;
    request.read_only = settings.sandbox_ro;
    request.mode = settings.sandbox_mode;
    request.auth = settings.sandbox_auth;
    // The session's sandboxed shells have a runtime directory of their own.
    try {
      request.runtime_dir = shell::run_sandbox_runtime_dir();
    } catch (const std::exception&) {
      request.runtime_dir = runtime;
    }
    const sandbox::ConfinementPlan plan = sandbox::plan_confinement(
        request, sandbox::read_sandbox_host(request, velto_core::current_environment()));
    places.push_back(plan.workspace);
    places.insert(places.end(), plan.rw_paths.begin(), plan.rw_paths.end());
  } else {
    const sandbox::SandboxConfig allowed = sandbox::SandboxConfig::load();
    places.insert(places.end(), allowed.allowed_rw.begin(), allowed.allowed_rw.end());
  }
  for (fs::path& place : places) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(place, error);
    if (!error) place = std::move(canonical);
  }
  return places;
}

void start_agent_tracker(const rt::Executor& executor,
                         const rt::Sender<velto_core::proto::ClientUpdate>& outgoing,
                         terminal::ShellSettings settings) {
  asio::co_spawn(executor, prepare_and_run(outgoing, std::move(settings)),
                 [](std::exception_ptr failure) {
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     log::error(app_logger(), "agent tracker failed", {{"err", e}});
                   }
                 });
}

}  // namespace velto
