#pragma once
// A seccomp filter that refuses TIOCSTI, the request that pushes bytes into a terminal's input
// as if typed there: a confined process must not type into its own terminal (read again by
// whatever runs there next) or into one it got hold of.
namespace velto::platform {

// Installs the filter for the calling process and everything it starts: TIOCSTI then fails
// with EPERM, every other call is unaffected. Needs no_new_privs (or CAP_SYS_ADMIN). Makes
// system calls only, so it may run between fork and exec. Returns 0 or the error number; on
// systems without seccomp it installs nothing and returns 0.
int refuse_terminal_injection() noexcept;

}  // namespace velto::platform
