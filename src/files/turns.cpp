/*
 * Waits for a session's file turn: a slow job takes a slow permit first, then every job takes a
 * general one.
 */
#include "files/turns.hpp"

#include <utility>

namespace velto::files {

boost::asio::awaitable<FileTurn> take_turn(FileTurns turns, JobPace pace) {
  std::optional<rt::Semaphore::Permit> slow;
  if (pace == JobPace::slow) slow.emplace(co_await turns.slow.acquire());
  auto job = co_await turns.any.acquire();
  co_return FileTurn{std::move(slow), std::move(job)};
}

}  // namespace velto::files
