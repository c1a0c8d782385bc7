#pragma once
// The tasks started at every stream start, whether or not the stream then connects.
#include <optional>

#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "terminal/shell_launch.hpp"
#include "velto_core/proto.hpp"

namespace velto::controller {

// The tool-state report of this stream: computed on the blocking pool and queued behind the
// SessionAttach on this stream only; none without shell settings. Not waited for.
void start_tool_state_task(rt::Executor ex, const std::optional<terminal::ShellSettings>& settings,
                           rt::Sender<velto_core::proto::ClientUpdate> requests);

// The zsh completion warm-up on the blocking pool, not waited for.
void start_completion_warm_up(rt::Executor ex);

}  // namespace velto::controller
