#include "app/async_main.hpp"

#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <variant>

#include "app/interactive_session.hpp"
#include "app/process_paths.hpp"
#include "app/startup.hpp"
#include "auth/credentials.hpp"
#include "commands/bystand.hpp"
#include "commands/func.hpp"
#include "commands/login.hpp"
#include "commands/logs.hpp"
#include "commands/sandbox.hpp"
#include "commands/tools.hpp"
#include "commands/update.hpp"
#include "platform/env.hpp"
#include "rt/race.hpp"
#include "rt/runtime.hpp"
#include "rt/signals.hpp"
#include "terminal/unix.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "velto_core/constants.hpp"

namespace velto {

namespace {

std::optional<std::string> stored_device_id() {
  auto credentials = auth::Credentials::load();
  if (!credentials) return std::nullopt;
  return credentials->device_id;
}

// Printed when the program is started from one of a session's own shells.
void print_inside_session_notice(std::ostream& err, bool with_subcommand) {
  const std::string running = "  " + console::paint("1;32", velto_core::program_name) +
                              " is already running in this terminal.\n";
  if (with_subcommand) {
    err << '\n'
        << running << "  Only " << console::paint("36", "velto func")
        << " is available inside a session.\n\n";
  } else {
    err << '\n'
        << running << '\n'
        << "  Use " << console::paint("36", "velto func <command>") << " to control this session.\n"
        << "  Run " << console::paint("36", "velto func --help")
        << " to see available commands.\n\n";
  }
  err.flush();
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The one dispatch: each subcommand to its handler in commands/, printing on standard output.
// Login waits on the server and the others on the file system, so this runs on the blocking
// pool. `stop` reaches the tool installs only.
void run_command(const cli::Commands& command, const std::string& server,
                 const std::optional<std::string>& token, std::stop_token stop) {
  std::visit(
      Overloaded{
          [&](const cli::Commands::Login& c) { commands::run_login(server, c.token, std::cout); },
          [](const cli::Commands::Logout&) { commands::run_logout(std::cout); },
          [](const cli::Commands::Sandbox& c) { commands::run_sandbox(c.command, std::cout); },
          [&](const cli::Commands::Tools& c) { commands::run_tools(c.command, std::cout, stop); },
          [](const cli::Commands::Logs& c) {
            commands::run_logs(c.command, std::cout, std::cin, {.device_id = stored_device_id});
          },
          [&](const cli::Commands::Update& c) { commands::run_update(server, c.check, std::cout); },
          [&](const cli::Commands::Func& c) { commands::run_func(c, server, token, std::cout); },
          [](const cli::Commands::Bystand&) {
            // Bystand runs on the runtime, not here (async_main hands it over first).
            throw std::logic_error("bystand reached the blocking dispatch");
          },
      },
      command.value);
  console::flush_standard_output();
}

// Each signal that comes after those already counted cuts the shells' hang-up grace short;
// never ends by itself.
boost::asio::awaitable<void> hurry_on_signals(rt::ShutdownSignals& signals) {
  for (std::size_t seen = signals.received();;) {
    co_await signals.wait_for(seen + 1);
    seen = signals.received();
    terminal::hurry_endings();
  }
}

// The end of the run (startup::finish_run) on the blocking pool, while `signals` still holds
// the signals: a user who asks again to stop gets the shells killed at once, not skipped.
boost::asio::awaitable<void> finish_run_while_caught(rt::ShutdownSignals& signals) {
  auto finish = [] { startup::finish_run(); };
  auto finishing = rt::run_blocking(std::move(finish));
  auto hurrying = hurry_on_signals(signals);
  co_await rt::run_unless(std::move(finishing), std::move(hurrying));
}

}  // namespace

boost::asio::awaitable<MainResult> async_main(cli::Cli cli) {
  // Inside a session's shell only `func` may run: anything else would start a session within
  // the session.
  if (platform::env_text("VELTO_SHELL_ID") &&
      !(cli.command && std::holds_alternative<cli::Commands::Func>(cli.command->value))) {
    print_inside_session_notice(std::cerr, cli.command.has_value());
    co_return ExitRequest{cli.command ? 1 : 0};
  }

  if (!cli.command) {
    // From here until the run has finished no signal ends the process on its own: a session
    // that was opened is closed, its shells and what they started are ended, its files are
    // cleaned up, and the exit status is the session's.
    rt::ShutdownSignals signals(co_await boost::asio::this_coro::executor);
    std::exception_ptr failure;
    MainResult result;
    try {
      result = co_await run_interactive_session(std::move(cli), signals);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await finish_run_while_caught(signals);
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }

  if (std::holds_alternative<cli::Commands::Bystand>(cli.command->value)) {
    // Bystand listens until a signal comes, then asks the sessions it started to close.
    rt::ShutdownSignals signals(co_await boost::asio::this_coro::executor);
    commands::BystandOptions options{.server = cli.server, .program = current_exe_path()};
    co_await commands::run_bystand(std::move(options), std::cout, signals.wait_for(1));
    console::flush_standard_output();
    co_return std::nullopt;
  }

  // Tool installs run their steps in process groups of their own, which an interrupt typed at
  // the terminal does not reach: a signal stops them through the job instead.
  std::optional<rt::ShutdownSignals> signals;
  if (std::holds_alternative<cli::Commands::Tools>(cli.command->value)) {
    signals.emplace(co_await boost::asio::this_coro::executor);
  }
  // One blocking call site: g++ 12 misreports a second one here as a mismatched delete.
  auto job = [command = std::move(*cli.command), server = std::move(cli.server),
              token = std::move(cli.token)](std::stop_token stop) {
    run_command(command, server, token, std::move(stop));
  };
  auto running = rt::run_blocking(std::move(job));
  if (!signals) {
    co_await std::move(running);
    co_return std::nullopt;
  }
  auto signalled = signals->wait_for(1);
  if (!co_await rt::run_unless(std::move(running), std::move(signalled))) {
    throw Error("installing the default tools", Error("interrupted by a signal"));
  }
  co_return std::nullopt;
}

}  // namespace velto
