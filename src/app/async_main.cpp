#include "app/async_main.hpp"

#include <iostream>
#include <string>
#include <type_traits>
#include <variant>

#include "app/interactive_session.hpp"
#include "auth/credentials.hpp"
#include "commands/login.hpp"
#include "commands/logs.hpp"
#include "commands/sandbox.hpp"
#include "commands/tools.hpp"
#include "platform/env.hpp"
#include "rt/runtime.hpp"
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

// Subcommands that read and write local files only; they run on the blocking pool.
void run_local_command(const cli::Commands& command) {
  std::visit(
      [](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cli::Commands::Logs>) {
          commands::run_logs(c.command, std::cout, std::cin, {.device_id = stored_device_id});
        } else if constexpr (std::is_same_v<C, cli::Commands::Sandbox>) {
          commands::run_sandbox(c.command, std::cout);
        } else if constexpr (std::is_same_v<C, cli::Commands::Tools>) {
          commands::run_tools(c.command, std::cout);
        }
      },
      command.value);
  std::cout.flush();
}

bool is_local_command(const cli::Commands& command) {
  return std::holds_alternative<cli::Commands::Logs>(command.value) ||
         std::holds_alternative<cli::Commands::Sandbox>(command.value) ||
         std::holds_alternative<cli::Commands::Tools>(command.value);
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

[[noreturn]] void not_available(const cli::Commands& command) {
  throw Error("`velto " + std::string(cli::subcommand_name(command)) + "` is not available yet");
}

// Login waits on the server and logout on the file system: both run on the blocking pool.
bool is_account_command(const cli::Commands& command) {
  return std::holds_alternative<cli::Commands::Login>(command.value) ||
         std::holds_alternative<cli::Commands::Logout>(command.value);
}

void run_account_command(const cli::Commands& command, const std::string& server) {
  if (const auto* login = std::get_if<cli::Commands::Login>(&command.value)) {
    commands::run_login(server, login->token, std::cout);
  } else {
    commands::run_logout(std::cout);
  }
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
    MainResult result = co_await run_interactive_session(std::move(cli));
    co_return result;
  }

  const cli::Commands& command = *cli.command;
  // One blocking call site: g++ 12 misreports a second one here as a mismatched delete.
  if (is_local_command(command) || is_account_command(command)) {
    auto job = [command, server = cli.server] {
      if (is_account_command(command)) {
        run_account_command(command, server);
      } else {
        run_local_command(command);
      }
    };
    co_await rt::run_blocking(std::move(job));
    co_return std::nullopt;
  }
  // bystand (server address), update (server address, --check) and func (server address, the
  // func options, the top-level --token unresolved) are called here once they exist.
  not_available(command);
}

}  // namespace velto
