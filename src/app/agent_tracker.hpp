#pragma once
// Starting the agent tracker beside an interactive session.
#include <boost/asio/awaitable.hpp>

#include "rt/channel.hpp"
#include "velto_core/proto.hpp"

namespace velto {

// Works out the session's directory (git_common_dir) and this run's sidecar directory (off the
// runtime's threads), then starts the tracker as a detached task on the caller's executor
// with a clone of `outgoing`. The task is never awaited: it ends with the runtime, or by
// itself once the outgoing channel closes. Never fails: without a sidecar directory the
// tracker follows the agents' own files only, with a warning.
boost::asio::awaitable<void> start_agent_tracker(
    const rt::Sender<velto_core::proto::ClientUpdate>& outgoing);

}  // namespace velto
