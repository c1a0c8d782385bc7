#pragma once
// Starting the agent tracker beside an interactive session.
#include <filesystem>
#include <optional>
#include <vector>

#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "terminal/shell_launch.hpp"
#include "velto_core/proto.hpp"

namespace velto {

// The places a sandboxed shell can write, as the tracker judges links by them: the runtime
// directory and this run's sidecar directory (`sidecars`), the persistent allow-list's
// read-write paths (every sandboxed shell's, in any session), and for sandboxed shell `settings`
// its workspace and every path its shells get writable (the agents' directories it bridges
// among them). Canonical where they can be resolved. Blocking file work.
std::vector<std::filesystem::path> shell_writable_places(
    const terminal::ShellSettings& settings, const std::optional<std::filesystem::path>& sidecars);

// Starts the tracker as a detached task on `executor` with a clone of `outgoing`; returns at
// once. The task first works out the session's directory (git_common_dir), this run's sidecar
// directory and the places the session's sandboxed shells can write (from `settings`) on the
// blocking pool, so the session never waits on git. It is never awaited: it ends with the
// runtime, or by itself once the outgoing channel closes. Without a sidecar directory the
// tracker follows the agents' own files only, with a warning.
void start_agent_tracker(const rt::Executor& executor,
                         const rt::Sender<velto_core::proto::ClientUpdate>& outgoing,
                         terminal::ShellSettings settings);

}  // namespace velto
