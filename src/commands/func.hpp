#pragma once
// `velto func`: one remote method call to a running session. The server relays it to a viewer
// of the session and returns that viewer's answer, which is printed on `out`.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/cli.hpp"

namespace velto::commands {

// Sends `func.command` to the session's viewers through `server` and prints the result on
// `out` (nothing is printed on failure). The API key is `token` (--token or VELTO_TOKEN) when
// given, else the stored one, which goes only to the server it was stored for or to a loopback
// host. The session is --session, else the calling session shell's VELTO_SESSION, else the
// active-session file; the calling shell is VELTO_SHELL_ID. Blocks for one HTTP exchange,
// bounded in time and size, following no redirect. Throws velto::Error: "Not logged in. ...",
// in a sandboxed shell without `token` "The stored API key is kept outside the sandbox ...",
// the stored credentials' error, the refusal of a stored key meant for another server, the
// session and target-client errors of func/remote_command, "Failed to connect to server" (with
// the cause) when no reply comes, and the reply's errors of func::result_of_reply.
void run_func(const cli::Commands::Func& func, std::string_view server,
              const std::optional<std::string>& token, std::ostream& out);

}  // namespace velto::commands
