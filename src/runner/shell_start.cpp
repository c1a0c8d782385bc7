#include "runner/detail/shell_start.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "diagnostic/store.hpp"
#include "log/logging.hpp"
#include "platform/executable.hpp"
#include "sandbox/bwrap.hpp"
#include "shell/hooks_dir.hpp"
#include "shell/runtime_dir.hpp"
#include "tools/detect.hpp"
#include "util/console.hpp"

namespace velto::runner {

namespace {
const log::Logger& start_logger() { return log::logger_of<"velto::runner">(); }

// The shell's hooks directory; nothing (after the warning) when it cannot be set up.
std::optional<std::string> set_up_hooks(const terminal::ShellLaunch& launch) {
  if (!launch.shell_id) return std::nullopt;
  const shell::HooksRequest request{
      .shell_id = *launch.shell_id,
      .sandboxed = launch.settings.sandbox.has_value(),
      .trusted = launch.settings.sandbox_mode == sandbox::SandboxMode::Trusted,
      .workspace = launch.settings.sandbox,
      .history_scope = launch.history_scope,
      .server = launch.server,
      // A sandboxed shell runs the session's copy of the program, which an update leaves alone.
      .executable = launch.settings.sandbox && launch.sandbox_layer.program
                        ? launch.sandbox_layer.program->path
                        : platform::current_executable(),
      .runtime_dir = launch.runtime_dir,
  };
  try {
    return shell::setup_hooks_with_scope(request, tools::detect_tools).string();
  } catch (const std::exception& e) {
    // Said whatever --quiet says: the shell runs without the viewers' integration and, in a
    // sandbox, without the confinement of `cd` to the workspace.
    console::warn_user("session",
                       fmt::format("shell #{} starts without its hooks: {}", *launch.shell_id,
                                   console::escape_control(error_chain(e))));
    return std::nullopt;
  }
}

// The shell's runtime directory: a sandboxed shell's is that of its run's sandboxed shells.
// Nothing (after the warning) when it cannot be made.
std::optional<std::string> set_up_runtime_dir(const terminal::ShellLaunch& launch) {
  try {
    if (!launch.settings.sandbox) return shell::velto_runtime_dir().string();
    return shell::run_sandbox_runtime_dir().string();
  } catch (const std::exception& e) {
    log::warn(start_logger(), "no runtime directory for the shell's wrappers",
              {{"shell_id", launch.shell_id.value_or(0)}, {"err", e}});
    return std::nullopt;
  }
}

// The shell's own sidecar directory in this run's; nothing (after the warning) when it cannot be
// made: the shell's agent launches are then not followed.
std::optional<std::string> set_up_sidecars(const terminal::ShellLaunch& launch) {
  if (!launch.shell_id) return std::nullopt;
  try {
    const auto run = shell::run_sidecar_dir();
    return shell::shell_sidecar_dir_in(run, *launch.shell_id).string();
  } catch (const std::exception& e) {
    log::warn(start_logger(), "agent launches in the shell are not followed",
              {{"shell_id", *launch.shell_id}, {"err", e}});
    return std::nullopt;
  }
}

}  // namespace

terminal::Terminal start_shell(boost::asio::any_io_executor executor,
                               terminal::ShellLaunch launch) {
  diagnostic::dlog_with_data(
      "info", "shell", fmt::format("spawning shell {}", launch.shell_id.value_or(0)), std::nullopt);
  launch.runtime_dir = set_up_runtime_dir(launch);
  launch.hooks_dir = set_up_hooks(launch);
  launch.sidecar_dir = set_up_sidecars(launch);
  const std::optional<std::string> hooks = launch.hooks_dir;
  try {
    return terminal::Terminal::spawn(std::move(executor), std::move(launch));
  } catch (...) {
    // No shell to end: the Terminal that would have removed it never came to be.
    if (hooks) shell::remove_hooks_dir(*hooks);
    throw;
  }
}

}  // namespace velto::runner
