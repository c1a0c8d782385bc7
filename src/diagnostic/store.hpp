#pragma once
// The capped diagnostic event log: a SQLite table of what happened in past sessions, kept so
// a user can send it to support. The rest of the program writes only through dlog /
// dlog_with_data, which never fail and never wait on the database: events are queued for one
// background writer, since another process may hold the database for seconds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/repeat_gate.hpp"
#include "util/sqlite.hpp"

namespace velto::diagnostic {

// Rows kept; older ones are deleted after each insert.
inline constexpr std::uint64_t max_events = 8000;

struct DiagnosticEvent {
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch
  std::string level;
  std::string category;
  std::string message;
  std::optional<std::string> data;
  friend bool operator==(const DiagnosticEvent&, const DiagnosticEvent&) = default;
};

// <user config dir>/velto/diagnostic.db; creates the velto directory (0700). Throws
// velto::Error "cannot determine config directory" or the file system's error.
std::filesystem::path default_db_path();

// One open connection (WAL, busy timeout 5000 ms). Not for concurrent use; the process-wide
// log guards its one with a mutex.
class DiagnosticLog {
 public:
  // Opens or creates the database (a new file is made 0600) and the table. Throws
  // velto::Error.
  static DiagnosticLog open(const std::filesystem::path& path);
  // A private in-memory database.
  static DiagnosticLog open_in_memory();

  // Inserts the event (texts that are not UTF-8 are stored lossily), then trims to
  // max_events rows. Throws velto::Error; an insert that succeeded stays.
  void log(const DiagnosticEvent& event);
  // Inserts the events in order and trims once, all in one transaction: one wait for another
  // connection's lock however many there are. Throws velto::Error; then none of them stays.
  void log_all(std::span<const DiagnosticEvent> events);
  std::uint64_t count();
  // Deletes every row; returns how many it deleted (another connection may have added rows
  // since a count).
  std::uint64_t clear();
  // Up to `limit` events, newest first.
  std::vector<DiagnosticEvent> recent(std::uint64_t limit);

 private:
  explicit DiagnosticLog(sqlite::Db db) : db_(std::move(db)) {}
  // Deletes the oldest rows beyond max_events.
  void trim();

  sqlite::Db db_;
};

// Events waiting for the writer (counting the ones it is writing) beyond which new events are
// dropped and counted.
inline constexpr std::size_t max_queued_events = 1024;
inline constexpr std::size_t max_queued_bytes = std::size_t{1} << 20;
// How long flush_log waits by default: a little over the time the writer may wait for another
// connection's lock, so a locked database costs at most that.
inline constexpr std::chrono::milliseconds default_flush_wait{6000};

// Fills the process-wide log once: the database at `path`, or on failure an in-memory one
// after a warning on standard error; starts its writer. Later calls do nothing.
void init(const std::filesystem::path& path);

// Records an event with the current time in the process-wide log. Never throws, never fails
// and never waits on the database: the event is queued for the writer. Without a log, past
// the queue's bound, or on any error, the event is dropped.
void dlog(std::string_view level, std::string_view category, std::string_view message) noexcept;
void dlog_with_data(std::string_view level, std::string_view category, std::string_view message,
                    std::optional<std::string_view> data) noexcept;

// Waits until every event recorded before the call is written (or dropped), at most `limit`;
// false on time-out. Readers of the database call it first so they see this process's events,
// and the program calls it before it exits. Blocking.
bool flush_log(std::chrono::milliseconds limit = default_flush_wait) noexcept;

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t now_millis();

namespace detail {

std::int64_t millis_since_epoch(std::chrono::system_clock::time_point t);

// How much a cell's queue holds.
struct QueueBound {
  std::size_t events = max_queued_events;
  std::size_t bytes = max_queued_bytes;
};

// A cell filled at most once with a log behind a mutex and the one thread that writes to it;
// the process-wide log is one of these, tests make their own.
class LogCell {
 public:
  // Dropped events are warned about at once, then summed up at most once `report_interval`
  // (a full disk drops every batch), and once more as the cell stops.
  explicit LogCell(QueueBound bound = {}, log::RepeatGate::Clock::duration report_interval =
                                              log::RepeatGate::default_interval)
      : bound_(bound), drop_reports_(report_interval) {}
  LogCell(const LogCell&) = delete;
  LogCell& operator=(const LogCell&) = delete;
  // Writes what is queued, then stops the writer.
  ~LogCell();

  void init(const std::filesystem::path& path);
  // Queues the event with the current time; drops it (counted) when the cell is empty or the
  // queue is at its bound. Never waits on the database.
  void record(std::string_view level, std::string_view category, std::string_view message,
              std::optional<std::string_view> data) noexcept;
  // See flush_log.
  bool flush(std::chrono::milliseconds limit) noexcept;
  // Events dropped so far: past the queue's bound, or in a write that failed.
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  // Runs f(DiagnosticLog&) under the lock; false when the cell is empty.
  template <class F>
  bool with_log(F&& f) {
    Filled* filled = filled_.load(std::memory_order_acquire);
    if (filled == nullptr) return false;
    std::lock_guard lock(filled->mutex);
    std::forward<F>(f)(filled->log);
    return true;
  }

 private:
  struct Filled {
    explicit Filled(DiagnosticLog l) : log(std::move(l)) {}
    std::mutex mutex;
    DiagnosticLog log;
  };
  void write_queued(Filled& filled);

  const QueueBound bound_;
  log::RepeatGate drop_reports_;  // the writer's
  std::mutex init_mutex_;
  std::atomic<Filled*> filled_{nullptr};

  // The queue, shared by the recording threads and the writer.
  std::mutex queue_mutex_;
  std::condition_variable queued_;   // the writer waits for events or the stop
  std::condition_variable written_;  // flush waits for the writer
  std::deque<DiagnosticEvent> queue_;
  std::size_t pending_events_ = 0;  // queued or being written
  std::size_t pending_bytes_ = 0;
  std::uint64_t accepted_ = 0;  // events queued so far
  std::uint64_t settled_ = 0;   // of those, written or dropped by the writer
  bool stopping_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread writer_;
};

}  // namespace detail

}  // namespace velto::diagnostic
