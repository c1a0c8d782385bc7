/*
 * Launches background work without waiting on it: the tool-state report coroutine, detached on the
 * runtime's executor so nothing observes its end, and the completion dump warm-up on the blocking
 * pool.
 */
#include "controller/detail/stream_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "controller/tool_tasks.hpp"
#include "tools/compdump.hpp"

namespace velto::controller {

void start_tool_state_task(rt::Executor ex, const std::optional<terminal::ShellSettings>& settings,
                           rt::Sender<velto_core::proto::ClientUpdate> requests) {
  asio::co_spawn(ex, tool_state_task(settings, std::move(requests)), asio::detached);
}

void start_completion_warm_up(rt::Executor ex) {
  rt::spawn_blocking(ex, [] { tools::warm_compdump(); });
}

}  // namespace velto::controller
