#pragma once
// Reading and reaping a forked child in tests.
#include <sys/types.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace velto::testing {

struct ChildOutcome {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string output;
};

// Everything readable from fd until end of file (or EIO once a terminal's last user is gone).
std::string read_all(int fd);

// Waits for pid; its exit status, or -1 when it did not exit normally.
int wait_status(pid_t pid);

// Whether process `pid` no longer runs: gone, or a zombie that nobody has reaped yet (a
// container's first process may never reap it). Does not wait.
bool process_ended(pid_t pid);

// One process as /proc shows it.
struct ProcessEntry {
  pid_t pid = -1;
  pid_t parent = -1;
  pid_t session = -1;
  char state = '?';  // 'Z' for a zombie
};

// Every process this user can see, read from /proc.
std::vector<ProcessEntry> all_processes();

// The children of `parent` that lead sessions of their own (the shells a session started).
std::set<pid_t> session_leaders_under(pid_t parent);

// The processes still running (zombies left out) in any of the sessions `sids`.
std::vector<pid_t> running_in_sessions(const std::set<pid_t>& sids);

// What process `pid` holds in memory now, and at most since its peak was last reset, in bytes
// (VmRSS and VmHWM of /proc/<pid>/status; 0 when it cannot be read).
std::size_t resident_bytes(pid_t pid);
std::size_t peak_resident_bytes(pid_t pid);
// Starts the peak over from what the process holds now.
void reset_peak_resident(pid_t pid);

}  // namespace velto::testing
