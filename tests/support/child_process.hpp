#pragma once
// Reading and reaping a forked child in tests.
#include <sys/types.h>

#include <string>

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

}  // namespace velto::testing
