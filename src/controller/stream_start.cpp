#include "controller/stream_start.hpp"

#include "tools/compdump.hpp"

namespace velto::controller {

void start_tool_state_task(rt::Executor, const std::optional<runner::Runner>&,
                           rt::Sender<velto_core::proto::ClientUpdate>) {}

void start_completion_warm_up(rt::Executor ex) {
  rt::spawn_blocking(ex, [] { tools::warm_compdump(); });
}

}  // namespace velto::controller
