#pragma once
// The turns of one session's file tasks at the blocking pool. Each task's work (a read, a
// directory listing, an archive listing's tool, a download) holds a pool thread while it runs,
// and the pool must keep threads for reconnecting, Close and shell starts whatever the viewers
// ask for: so a session's file tasks hold at most three threads at once, and the others wait
// their turn without a thread. Slow jobs, ones that may run until their time-outs (a download,
// an archive listing's tool), take at most two of the three, so two uploads still run side by
// side and one turn is always left to reads and directory listings.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>

#include "rt/semaphore.hpp"

namespace velto::files {

// Pool threads a session's file tasks hold at once, and how many of them slow jobs may hold.
inline constexpr std::size_t concurrent_file_jobs = 3;
inline constexpr std::size_t concurrent_slow_file_jobs = 2;

enum class JobPace { quick, slow };

// One per session; copies share their turns.
struct FileTurns {
  rt::Semaphore any{concurrent_file_jobs};
  rt::Semaphore slow{concurrent_slow_file_jobs};
};

// A turn held; given back when destroyed.
struct FileTurn {
  std::optional<rt::Semaphore::Permit> slow;
  rt::Semaphore::Permit job;
};

// Waits, behind earlier waiters and without a thread, for a turn for a job of `pace`. A slow
// job first waits for a slow turn, so that at most that many of them ever wait for a turn of
// `any` ahead of a quick job.
boost::asio::awaitable<FileTurn> take_turn(FileTurns turns, JobPace pace);

}  // namespace velto::files
