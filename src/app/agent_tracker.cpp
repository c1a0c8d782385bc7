#include "app/agent_tracker.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/process_paths.hpp"
#include "log/logging.hpp"
#include "platform/user_dirs.hpp"
#include "rt/runtime.hpp"
#include "shell/runtime_dir.hpp"
#include "tracker/watcher.hpp"

namespace velto {

namespace asio = boost::asio;

namespace {

const log::Logger& logger() { return log::logger_of<"velto::app">(); }

tracker::watcher::Setup tracker_setup() {
  tracker::watcher::Setup setup;
  setup.cwd_filter = git_common_dir();
  try {
    setup.sidecar_dir = shell::sidecar_dir_in(platform::system_temp_dir(), ::getpid());
  } catch (const std::exception& e) {
    log::warn(logger(), "agent launches in the shells are not followed", {{"err", e}});
  }
  return setup;
}

asio::awaitable<void> prepare_and_run(rt::Sender<velto_core::proto::ClientUpdate> outgoing) {
  auto prepare = [] { return tracker_setup(); };
  tracker::watcher::Setup setup = co_await rt::run_blocking(std::move(prepare));
  co_await tracker::watcher::run_tracker(std::move(setup), std::move(outgoing));
}

}  // namespace

void start_agent_tracker(const rt::Executor& executor,
                         const rt::Sender<velto_core::proto::ClientUpdate>& outgoing) {
  asio::co_spawn(executor, prepare_and_run(outgoing), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::error(logger(), "agent tracker failed", {{"err", e}});
    }
  });
}

}  // namespace velto
