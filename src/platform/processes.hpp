#pragma once
// Finding the processes of one session, to end everything a shell started.
#include <sys/types.h>

#include <string>
#include <vector>

namespace velto::platform {

// Every process that still runs in session `sid` (zombies left out), as far as this user may
// see them; empty when none or when the list cannot be read. Blocking (reads the system's
// process list).
std::vector<pid_t> session_processes(pid_t sid);

}  // namespace velto::platform
