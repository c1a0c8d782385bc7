#pragma once
// Starting the agent tracker beside an interactive session.
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "velto_core/proto.hpp"

namespace velto {

// Starts the tracker as a detached task on `executor` with a clone of `outgoing`; returns at
// once. The task first works out the session's directory (git_common_dir) and this run's
// sidecar directory on the blocking pool, so the session never waits on git. It is never
// awaited: it ends with the runtime, or by itself once the outgoing channel closes. Without a
// sidecar directory the tracker follows the agents' own files only, with a warning.
void start_agent_tracker(const rt::Executor& executor,
                         const rt::Sender<velto_core::proto::ClientUpdate>& outgoing);

}  // namespace velto
