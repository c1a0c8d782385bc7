#pragma once
// Starting a shared shell: what its launch still needs from this machine (its runtime, hooks
// and sidecar directories) and the fork into a new pseudo-terminal.
#include <boost/asio/any_io_executor.hpp>

#include "terminal/shell_launch.hpp"
#include "terminal/unix.hpp"

namespace velto::runner {

// Records the start, gives `launch` (which names its shell id) its runtime directory, hooks
// directory and sidecar directory, and starts the shell in a new pseudo-terminal bound to
// `executor`. Blocking: detection runs helper commands, and planning the child and forking touch
// files. A directory that cannot be made leaves the shell without it, after a warning: the
// hooks' says "shell #<id> starts without its hooks: <cause>" whatever --quiet says. Throws when
// the shell cannot start, after removing the hooks directory made for it.
terminal::Terminal start_shell(boost::asio::any_io_executor executor, terminal::ShellLaunch launch);

}  // namespace velto::runner
