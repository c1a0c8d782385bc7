#pragma once
// Running a task until a wait that takes nothing (a timer, a signal count) cuts it short.
#include <boost/asio/awaitable.hpp>

namespace velto::rt {

// Runs `task` until it ends or `stop` does, whichever is first; the other is cancelled and
// awaited. True when the task ended by itself (its own exception is re-thrown), also when it
// succeeded in the same moment that `stop` ended; false when `stop` cut it short. Only a wait
// that consumes nothing may be `stop` (see rt/channel.hpp), and `task` must be safe to cancel.
boost::asio::awaitable<bool> run_unless(boost::asio::awaitable<void> task,
                                        boost::asio::awaitable<void> stop);

}  // namespace velto::rt
