#include "app/startup.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostic/store.hpp"
#include "log/crash_report.hpp"
#include "log/logging.hpp"
#include "rt/runtime.hpp"
#include "sandbox/stage.hpp"
#include "sandbox/workspace.hpp"
#include "shell/hooks_dir.hpp"
#include "shell/runtime_dir.hpp"
#include "terminal/child_setup.hpp"
#include "terminal/unix.hpp"
#include "transport/http.hpp"
#include "util/console.hpp"
#include "velto_core/build_config.hpp"
#include "velto_core/constants.hpp"
#include "velto_core/proto.hpp"

extern char** environ;

namespace velto {

namespace {

cli::Environment process_environment() {
  cli::Environment env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t eq = text.find('=');
    if (eq != std::string::npos) env.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return env;
}

std::optional<std::string> lookup(const cli::Environment& env, std::string_view name) {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// How long the end of the program waits for the diagnostic writer.
constexpr std::chrono::milliseconds exit_flush_wait{1000};
// Beyond the hang-up grace, for the shells' endings to kill and reap.
constexpr std::chrono::milliseconds shell_end_margin{1000};

void open_diagnostic_log() {
  // Without a config directory nothing is opened and every record of this run is dropped.
  std::optional<std::filesystem::path> path;
  try {
    path = diagnostic::default_db_path();
  } catch (const std::exception&) {
  }
  if (path) diagnostic::init(*path);
  diagnostic::dlog("info", "cli", "velto starting");
}

}  // namespace

namespace startup {

void hide_token_arguments(int argc, char** argv) noexcept {
  constexpr std::string_view option = "--token";
  const auto blank = [](char* text) {
    for (; *text != '\0'; ++text) *text = 'x';
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return;  // what follows is not an option
    if (arg == option && i + 1 < argc) {
      blank(argv[++i]);
    } else if (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=') {
      blank(argv[i] + option.size() + 1);
    }
  }
}

void finish_run() {
  // A Terminal still held by a task is never dropped once the runtime is gone, and an ending
  // left running would die with the process before its SIGKILL.
  terminal::end_all_shells(terminal::hangup_grace + shell_end_margin);
  // With the shells gone nothing writes this run's sidecar directory (the agent tracker, which
  // may still run, only reads it and takes its absence for no notes), nor the hooks
  // directories of shells still open at the end, nor the directory of its sandboxed shells
  // (their program and runtime directory).
  shell::remove_run_sidecar_dir();
  shell::remove_run_sandbox_dir();
  shell::remove_registered_hooks_dirs();
  // What viewers uploaded to this session is nobody's once it ends.
  shell::remove_session_upload_dir();
  // A database that another process holds locked does not keep the program from ending.
  diagnostic::flush_log(exit_flush_wait);
}

MainResult run_on_runtime(MainFlow flow) {
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    throw RuntimeBuildError("Failed building the Runtime", e);
  }
  // Leaving this scope stops the runtime; tasks still running are dropped with it.
  return runtime->block_on(flow());
}

}  // namespace startup

int main(int argc, char** argv) {
  // Never a command a user types: the program confining a sandboxed shell inside bubblewrap
  // before it becomes that shell. Nothing else of the start-up runs there.
  if (sandbox::is_stage(argc, argv)) return terminal::run_sandbox_stage(argc, argv);
  const std::vector<std::string> args(argv, argv + argc);
  const cli::Environment env = process_environment();

  // 1. Help, version and a bad command line end here and leave no trace.
  cli::ParseOutcome outcome = cli::parse(args, env);
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  try {
    console::flush_standard_output();
  } catch (const std::exception& e) {
    // Nothing logs yet: the message goes out as the parser's own errors do.
    std::fprintf(stderr, "error: %s\n", error_chain(e).c_str());
    return 1;
  }
  if (!outcome.cli) return outcome.exit_status;
  cli::Cli cli = std::move(*outcome.cli);
  startup::hide_token_arguments(argc, argv);

  // 2. Crash reporting, held until the end.
  namespace crash = log::crash_report;
  const crash::Guard guard = crash::init(crash::Options{
      .release = crash::release_name(),
      .endpoint = velto_core::build::crash_endpoint,
      .post =
          [](const crash::Destination& to, const std::string& body,
             std::chrono::milliseconds timeout) {
            return transport::http::post_json(to.url, to.auth_header, body, timeout);
          },
      .folder = crash::default_folder(),
  });

  // 3. Logging.
  log::install(log::settings_from(lookup(env, "SPDLOG_LEVEL"), lookup(env, "NO_COLOR"), cli.quiet,
                                  cli.verbose));
  velto_core::proto::install_library_log_handlers();
  const log::Logger logger = log::get("velto");

  // 4. Diagnostic log. Not in a sandboxed shell (`velto func`): its store is the user's, outside
  // the sandbox, and one in the sandbox's home would be left in the workspace.
  if (!sandbox::in_sandboxed_shell()) open_diagnostic_log();

  // 5. Scope tags.
  if (crash::is_active()) {
    crash::set_tag("os", velto_core::target_os);
    crash::set_tag("arch", velto_core::target_arch);
    crash::set_tag("app_version", velto_core::version);
  }

  // 6-8. The main flow on the runtime.
  int status = 0;
  try {
    const MainResult result = startup::run_on_runtime(
        [cli = std::move(cli)]() mutable { return async_main(std::move(cli)); });
    if (result) status = result->status;
  } catch (const startup::RuntimeBuildError& e) {
    const std::string text = e.chain();
    crash::record_log(crash::Level::fatal, "velto", text);
    std::fprintf(stderr, "%s\n", text.c_str());
    status = 101;
  } catch (const std::exception& e) {
    log::error(logger, error_chain(e));
    status = 1;
  }
  // An interactive session has done this already, with its signals still caught; for every
  // other run it is the first time.
  startup::finish_run();
  // 9. The guard posts what is queued as it goes.
  return status;
}

}  // namespace velto
