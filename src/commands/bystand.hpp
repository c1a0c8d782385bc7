#pragma once
// `velto bystand`: keeps an idle, logged-in device online and waits for remote requests to
// start a session. It sends heartbeats without links and long-polls the account server for
// commands; a "start_session" command starts a new interactive session of this program as a
// process of its own, which bystand watches (its end is reported) and, when bystand is told to
// stop, asks to close.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velto::commands {

struct BystandTimings {
  std::chrono::milliseconds heartbeat_every = std::chrono::seconds(30);
  // After a commands request that failed, timed out, or was answered with no success or
  // with no command.
  std::chrono::milliseconds retry_pause = std::chrono::seconds(5);
  std::chrono::milliseconds poll_timeout = std::chrono::seconds(35);
  // How often the started sessions are checked for their end.
  std::chrono::milliseconds reap_every = std::chrono::seconds(1);
  // At the end, how long the started sessions get to close after SIGTERM.
  std::chrono::milliseconds close_grace = std::chrono::seconds(10);
  // At least this long between two "start_session" commands acted on: a server that answers
  // every poll with one at once does not start sessions (or print failures) at its pace.
  std::chrono::milliseconds start_gap = std::chrono::seconds(2);
};

// At most this many sessions started by bystand run at once; a command beyond them fails to
// start, and listening goes on.
inline constexpr std::size_t max_running_sessions = 4;

struct BystandOptions {
  std::string server;   // the --server value, used verbatim
  std::string program;  // what a started session runs: this program's own executable
  BystandTimings timings;
};

// How to start the session a "start_session" command asks for.
struct SessionLaunch {
  std::vector<std::string> args;  // after the program name
  std::filesystem::path cwd;
  friend bool operator==(const SessionLaunch&, const SessionLaunch&) = default;
};

// "~" alone becomes `home`, "~/rest" becomes home/rest; any other text stays as it is.
std::string expand_home(std::string_view path, const std::filesystem::path& home);

// The reply of a commands request when it is a "start_session" command (a JSON object whose
// "command" is that text); nothing for anything else.
std::optional<nlohmann::json> start_session_command(std::string_view body);

// The session `command` asks for: "--no-app", "--no-browser", "--server" with bystand's own
// server (a
// "server" field naming another one is not used), then the flags the fields give. A field
// of another JSON type than its own adds nothing, as a missing one does (a warning is
// logged). "sandbox" and "dir" are home-expanded and must then be absolute paths; "dir" (the
// working directory) defaults to `home`. Throws velto::Error naming the first value that is
// used but does not fit: a "sandbox_mode" other than isolated or trusted, a path that is not
// absolute.
SessionLaunch session_launch(const nlohmann::json& command, std::string_view own_server,
                             const std::filesystem::path& home);

// Runs bystand until `stop` ends (a wait that takes nothing, such as the shut-down signals),
// then sends SIGTERM to the sessions it started that still run, waits up to close_grace for
// them and reports each. Prints on `out`. Throws velto::Error before listening when no record
// is stored ("Not logged in. Run `velto login` first."), the record cannot be read, or the
// stored key may not go to `options.server` (plain http to another machine, another server).
boost::asio::awaitable<void> run_bystand(BystandOptions options, std::ostream& out,
                                         boost::asio::awaitable<void> stop);

}  // namespace velto::commands
