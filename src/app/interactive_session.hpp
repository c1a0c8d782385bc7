#pragma once
// The interactive session: from the command line to an opened, presented session, its run
// until the server ends it or a signal comes, and its shut-down.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "app/async_main.hpp"
#include "cli/cli.hpp"
#include "rt/signals.hpp"

namespace velto {

// Runs one interactive session to its end; `signals` (caught by the caller before anything
// else of the session happens, and kept until the run has finished) end it. Returns
// ExitRequest{1} after the authentication notice when no API key is found; throws the
// controller's error when the session cannot be opened, and the close's error when it cannot be
// closed on the server.
boost::asio::awaitable<MainResult> run_interactive_session(cli::Cli cli,
                                                           rt::ShutdownSignals& signals);

// Shells tried in order when neither --shell nor SHELL names one.
inline constexpr const char* default_shell_candidates[] = {
    "/bin/bash", "/bin/sh", "/usr/local/bin/bash", "/usr/local/bin/sh"};

// --shell, else a non-empty SHELL, else the first candidate whose metadata can be read, else
// "sh". Blocking (file system).
std::string choose_shell(const std::optional<std::string>& flag,
                         const std::optional<std::string>& shell_env,
                         std::span<const char* const> candidates = default_shell_candidates);

// "<user>@<device name>": the system's name of the current user ("unknown" when it cannot be
// read). Blocking (may run a helper program).
std::string default_session_name();

}  // namespace velto
