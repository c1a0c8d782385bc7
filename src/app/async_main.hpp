#pragma once
// The main flow: what one invocation of the program does once start-up is done.
#include <boost/asio/awaitable.hpp>
#include <optional>

#include "cli/cli.hpp"

namespace velto {

// The main flow's way to end the process at once with `status`: start-up exits with it
// without reporting an error. Returned, never thrown, so that no worker thread calls exit.
struct ExitRequest {
  int status = 0;
  friend bool operator==(const ExitRequest&, const ExitRequest&) = default;
};

// Nothing: the main flow succeeded (exit status 0).
using MainResult = std::optional<ExitRequest>;

// Runs on the runtime's threads. Throws velto::Error (with its chain of causes) on failure,
// which start-up reports and turns into exit status 1.
boost::asio::awaitable<MainResult> async_main(cli::Cli cli);

}  // namespace velto
