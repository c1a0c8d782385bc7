#pragma once
// `velto update [--check]` and the background update check of an interactive session: both
// read the release manifest of the session server and compare its version with ours; the
// subcommand also downloads this platform's archive, verifies its digest and puts the program
// inside in place of the running one. The lines for the user are printed here, so update/
// stays free of output.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>

#include "rt/runtime.hpp"
#include "update/archive.hpp"
#include "update/fetch.hpp"

namespace velto::commands {

// The file the running program was started from. Throws velto::Error when the system cannot
// say, or when that file has been deleted or replaced since the start (`update` then fails
// with "cannot determine current executable" and this as the cause).
std::filesystem::path running_executable();

struct UpdateOptions {
  // The file `update` replaces.
  std::function<std::filesystem::path()> executable = running_executable;
  std::uint64_t archive_limit = update::default_archive_limit;
  update::ArchiveLimits archive;
};

// Runs `velto update` against `server` (the --server value, used verbatim), printing its
// lines on `out`; with `check` it stops once it has said whether a newer release exists.
// Blocking. Throws velto::Error with the step that failed ("failed to reach update server",
// "invalid update manifest", "no artifact for platform <triple>", "download failed",
// "SHA256 mismatch: expected <digest>, got <digest>", the archive's and the replacement's
// errors); the program file is only ever replaced whole.
void run_update(std::string_view server, bool check, std::ostream& out,
                const UpdateOptions& options = {});

// The whole budget of the background check's one request.
inline constexpr std::chrono::milliseconds background_check_timeout{2000};

// The background check, blocking: answers from the update cache while it is fresh, else
// fetches the manifest within `timeout` and records its version in the cache; when a newer
// version exists, prints the one-line notice on `err`. Silent on every failure; never throws.
void check_for_update(std::string_view server, std::ostream& err,
                      std::chrono::milliseconds timeout = background_check_timeout,
                      std::stop_token stop = {});

// check_for_update on the blocking pool, printing on standard error.
boost::asio::awaitable<void> background_update_check(std::string server);

// Starts background_update_check detached on `ex`: nobody waits for it, so a slow server
// never holds a session up.
void start_background_update_check(const rt::Executor& ex, std::string server);

}  // namespace velto::commands
