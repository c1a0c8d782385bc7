#pragma once
// The process's start-up: parse the command line, start crash reporting and logging, open the
// diagnostic log, run the main flow on the runtime and turn its result into the exit status.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "app/async_main.hpp"
#include "cli/cli.hpp"
#include "util/error.hpp"

namespace velto {

// The whole start-up sequence; returns the process exit status (2 for a command line that
// does not parse, 0 for help and version, else 0 on success and 1 when the main flow fails,
// or the status of an ExitRequest; 101, as for any fatal internal error, when the runtime
// cannot be built).
int main(int argc, char** argv);

namespace startup {

// The runtime could not be built (threads could not be started).
struct RuntimeBuildError : Error {
  using Error::Error;
};

// Overwrites, in place, the value of every "--token <key>" and "--token=<key>" argument, so
// that the key no longer shows in the process's command line, which every local user can
// read. Call once the command line is parsed.
void hide_token_arguments(int argc, char** argv) noexcept;

// The end of every run, in order: no shell, and nothing a shell started, outlives the program
// (each gets its hang-up grace, then SIGKILL); this run's sidecar directory goes; the
// diagnostic writer gets a moment for what is still queued. Blocking, for about the hang-up
// grace and two seconds at most; a second call finds nothing left to wait for.
void finish_run();

using MainFlow = std::function<boost::asio::awaitable<MainResult>()>;

// Builds the runtime, runs `flow` on it to its end and shuts the runtime down, dropping the
// tasks still running. Rethrows the flow's error; throws RuntimeBuildError.
MainResult run_on_runtime(MainFlow flow);

}  // namespace startup

}  // namespace velto
