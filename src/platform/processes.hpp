#pragma once
// Finding the processes of sessions, to end everything a shell started.
#include <sys/types.h>

#include <unordered_map>
#include <vector>

namespace velto::platform {

// The processes that still run (zombies left out) in each session of `sids`, as far as this
// user may see them, from one look at the system's process list: only sessions with such
// processes appear. Empty when none or when the list cannot be read. Blocking.
std::unordered_map<pid_t, std::vector<pid_t>> session_processes(const std::vector<pid_t>& sids);

}  // namespace velto::platform
