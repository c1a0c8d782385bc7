/*
 * Keeps diagnostic events in a capped SQLite table, fed by a background writer. DiagnosticLog owns
 * one connection: it creates the table, inserts events one at a time or in a transaction, trims
 * the oldest rows beyond max_events and reads the newest back. LogCell holds one such log behind a
 * mutex, plus a bounded queue. Recording threads append to the queue under queue_mutex_; the
 * writer thread started by init moves the whole queue into a batch, writes it with log_all, then
 * raises settled_ so flush can see the progress. Events recorded before init are discarded.
 */
#include "diagnostic/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "log/logging.hpp"
#include "platform/user_dirs.hpp"
#include "util/error.hpp"
#include "velto_core/utf8.hpp"

namespace velto::diagnostic {

namespace fs = std::filesystem;

namespace {

const log::Logger& logger() { return log::logger_of<"velto::diagnostic">(); }

// AUTOINCREMENT ids only grow, so ordering by id is insertion order; trim and recent rely on that,
// not on timestamps.
constexpr const char* create_table_sql =
    "CREATE TABLE IF NOT EXISTS events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "timestamp INTEGER NOT NULL, "
    "level TEXT NOT NULL, "
    "category TEXT NOT NULL, "
    "message TEXT NOT NULL, "
    "data TEXT)";
constexpr const char* insert_sql =
    "INSERT INTO events (timestamp, level, category, message, data) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* count_sql = "SELECT COUNT(*) FROM events";
// Deletes the lowest ids, that is the oldest rows; ?1 is how many.
constexpr const char* trim_sql =
    "DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY id ASC LIMIT ?1)";
constexpr const char* clear_sql = "DELETE FROM events";
constexpr const char* recent_sql =
    "SELECT timestamp, level, category, message, data "
    "FROM events ORDER BY id DESC LIMIT ?1";

constexpr std::chrono::milliseconds busy_timeout{5000};

// Texts that are not UTF-8 are stored lossily so every reader gets valid text back.
void bind_text(sqlite::Statement& stmt, int index, std::string_view text) {
  // Invalid text is bound in its lossy form, so column_text in recent always reads back valid
  // UTF-8.
  if (velto_core::is_valid_utf8(text)) {
    stmt.bind(index, text);
  } else {
    stmt.bind(index, velto_core::lossy_utf8(text));
  }
}

std::int64_t clamp_limit(std::uint64_t n) {
  // SQLite binds signed 64-bit integers. An unsigned value above INT64_MAX, such as 2^64 - 1, is
  // bound as INT64_MAX.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n < max ? n : max);
}

void bind_event(sqlite::Statement& insert, const DiagnosticEvent& event) {
  insert.bind(1, event.timestamp);
  bind_text(insert, 2, event.level);
  bind_text(insert, 3, event.category);
  bind_text(insert, 4, event.message);
  if (event.data) {
    bind_text(insert, 5, *event.data);
  } else {
    insert.bind_null(5);
  }
}

// What one queued event holds, for the queue's bound in bytes.
std::size_t event_bytes(const DiagnosticEvent& e) {
  // An estimate, not exact heap use. For example, level "info", category "net", a 10-byte message
  // and no data give sizeof(DiagnosticEvent) + 17.
  return sizeof(DiagnosticEvent) + e.level.size() + e.category.size() + e.message.size() +
         (e.data ? e.data->size() : 0);
}

// SQLite makes new files 0644; the log may hold paths and user names, so a new database file
// is made 0600 first (its -wal and -shm files take the same mode).
void create_private_file(const std::string& name) {
  // In-memory and URI names are not plain paths, so no file is made for them; the database is
  // opened with FileNames::uri.
  if (name == ":memory:" || name.starts_with("file:")) return;
  // O_CREAT without O_EXCL leaves an existing file and its mode as they are.
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);  // any failure is SQLite's to report
}

}  // namespace

fs::path default_db_path() { return platform::velto_config_dir() / "diagnostic.db"; }

DiagnosticLog DiagnosticLog::open(const fs::path& path) {
  const std::string name = path.string();
  const std::string context = "opening diagnostic db at " + name;
  // A NUL byte would cut the path short when it crosses into C, which would name a different file.
  if (name.find('\0') != std::string::npos) {
    throw Error(context, Error("path contains a NUL byte"));
  }
  create_private_file(name);

  std::optional<sqlite::Db> db;
  try {
    db.emplace(path, sqlite::OpenMode::read_write_create, busy_timeout, sqlite::FileNames::uri);
  } catch (const sqlite::Error& e) {
    throw Error(context, Error(e.detail()));
  }
  try {
    // WAL lets readers and the writer work at the same time. The table is created only when
    // missing, so reopening keeps the existing rows.
    db->exec("PRAGMA journal_mode=WAL;");
    db->exec(create_table_sql);
  } catch (const sqlite::Error& e) {
    throw Error(e.detail());  // the connection closes with `db`
  }
  return DiagnosticLog(std::move(*db));
}

DiagnosticLog DiagnosticLog::open_in_memory() { return open(":memory:"); }

void DiagnosticLog::log(const DiagnosticEvent& event) {
  {
    // No transaction here: the insert commits on its own, so the new row stays even if trim
    // throws.
    sqlite::Statement insert = db_.prepare(insert_sql);
    bind_event(insert, event);
    insert.step();
  }
  trim();
}

void DiagnosticLog::log_all(std::span<const DiagnosticEvent> events) {
  if (events.empty()) return;
  // IMMEDIATE: the one wait for another writer's lock happens here, not halfway through.
  db_.exec("BEGIN IMMEDIATE");
  try {
    sqlite::Statement insert = db_.prepare(insert_sql);
    for (const DiagnosticEvent& event : events) {
      // Resetting before each bind lets one prepared statement serve every event.
      insert.reset();
      bind_event(insert, event);
      insert.step();
    }
    // Trimming inside the transaction means the table never commits with more than max_events
    // rows.
    trim();
    db_.exec("COMMIT");
  } catch (...) {
    try {
      db_.exec("ROLLBACK");
    } catch (const std::exception&) {
      // SQLite may have rolled back already; the first failure is the one to report.
    }
    throw;
  }
}

void DiagnosticLog::trim() {
  // For example, 8005 rows with max_events 8000 delete the 5 lowest ids; at 8000 rows or fewer
  // nothing is deleted.
  const std::uint64_t rows = count();
  if (rows <= max_events) return;
  sqlite::Statement trim = db_.prepare(trim_sql);
  trim.bind(1, clamp_limit(rows - max_events));
  trim.step();
}

std::uint64_t DiagnosticLog::count() {
  sqlite::Statement stmt = db_.prepare(count_sql);
  if (!stmt.step()) throw Error("counting diagnostic events: no result row");
  return static_cast<std::uint64_t>(stmt.column_int64(0));
}

std::uint64_t DiagnosticLog::clear() {
  sqlite::Statement stmt = db_.prepare(clear_sql);
  stmt.step();
  // changes() counts the rows this statement deleted, which may differ from an earlier count.
  return db_.changes();
}

std::vector<DiagnosticEvent> DiagnosticLog::recent(std::uint64_t limit) {
  sqlite::Statement stmt = db_.prepare(recent_sql);
  stmt.bind(1, clamp_limit(limit));
  std::vector<DiagnosticEvent> events;
  while (stmt.step()) {
    DiagnosticEvent e;
    e.timestamp = stmt.column_int64(0);
    e.level = stmt.column_text(1);
    e.category = stmt.column_text(2);
    e.message = stmt.column_text(3);
    // SQL NULL in data maps back to an empty optional, so a missing value and an empty string stay
    // distinct.
    if (stmt.column_type(4) != sqlite::ColumnType::null) e.data = stmt.column_text(4);
    events.push_back(std::move(e));
  }
  return events;
}

std::int64_t now_millis() { return detail::millis_since_epoch(std::chrono::system_clock::now()); }

namespace detail {

std::int64_t millis_since_epoch(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Times before 1970 give 0 rather than a negative count.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

LogCell::~LogCell() {
  {
    std::lock_guard lock(queue_mutex_);
    // stopping_ is set under queue_mutex_ so the writer cannot miss it between its check and its
    // wait; from here on, record drops new events.
    stopping_ = true;
  }
  queued_.notify_all();
  // The writer writes what is queued before it returns, so join waits for the last batch. If init
  // never ran, there is no thread and filled_ is null.
  if (writer_.joinable()) writer_.join();
  delete filled_.load();
}

void LogCell::init(const fs::path& path) {
  std::lock_guard lock(init_mutex_);
  // Checked under init_mutex_, so concurrent first calls open one database and start one writer.
  if (filled_.load(std::memory_order_acquire) != nullptr) return;
  std::optional<DiagnosticLog> log;
  try {
    log.emplace(DiagnosticLog::open(path));
  } catch (const std::exception& e) {
    const std::string line =
        "warning: diagnostic log init failed (" + std::string(e.what()) + "), using in-memory\n";
    // The warning goes straight to stderr, because the log is not yet available to carry it.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    try {
      log.emplace(DiagnosticLog::open_in_memory());
    } catch (const std::exception&) {
      throw std::logic_error("in-memory SQLite must work");
    }
  }
  auto* filled = new Filled(std::move(*log));
  try {
    // The writer gets the pointer directly. filled_ is published only after the thread exists, so
    // record never queues for a cell without a writer.
    writer_ = std::thread([this, filled] { write_queued(*filled); });
  } catch (const std::exception&) {
    delete filled;
    throw std::logic_error("cannot start the diagnostic log's writer");
  }
  // The release store pairs with the acquire loads in record, flush and with_log, so they see a
  // fully built Filled.
  filled_.store(filled, std::memory_order_release);
}

void LogCell::record(std::string_view level, std::string_view category, std::string_view message,
                     std::optional<std::string_view> data) noexcept {
  // Before init, the event is discarded without being counted as dropped.
  if (filled_.load(std::memory_order_acquire) == nullptr) return;
  try {
    // The event is built outside the lock, so allocation does not hold queue_mutex_; a failed
    // allocation lands in the catch below.
    DiagnosticEvent event{now_millis(), std::string(level), std::string(category),
                          std::string(message),
                          data ? std::optional<std::string>(*data) : std::nullopt};
    const std::size_t bytes = event_bytes(event);
    {
      std::lock_guard lock(queue_mutex_);
      // With the default bound, 1024 pending events or 1 MiB of pending bytes refuse the next
      // event, however small it is; the pending counts include the batch being written.
      if (stopping_ || pending_events_ >= bound_.events || pending_bytes_ + bytes > bound_.bytes) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue_.push_back(std::move(event));
      ++pending_events_;
      pending_bytes_ += bytes;
      // accepted_ is what flush waits for. Only queued events count, so dropped ones never keep
      // flush waiting.
      ++accepted_;
    }
    queued_.notify_one();
  } catch (...) {
    // Diagnostics must never disturb the program: an event that cannot be queued is dropped.
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool LogCell::flush(std::chrono::milliseconds limit) noexcept {
  if (filled_.load(std::memory_order_acquire) == nullptr) return true;
  std::unique_lock lock(queue_mutex_);
  // Only events accepted before this call are waited for. Settled events include failed writes, so
  // a broken database does not make flush time out.
  const std::uint64_t target = accepted_;
  return written_.wait_for(lock, limit, [&] { return settled_ >= target; });
}

// The writer: takes everything queued at once and writes it in one transaction, so a locked
// database costs one busy wait per batch and never a recording thread's time.
void LogCell::write_queued(Filled& filled) {
  std::uint64_t counted_drops = 0;
  const auto report = [](std::optional<std::uint64_t> count) {
    if (count && *count > 0) log::warn(logger(), "diagnostic events dropped", {{"count", *count}});
  };
  const auto work = [&] { return stopping_ || !queue_.empty(); };
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    // Drops left out of a report are summed up once their interval is over, also when no
    // later batch comes to carry them.
    if (const auto due = drop_reports_.summary_due()) {
      // A pending summary bounds the wait. On time-out with nothing to do, the summary is reported
      // and the loop starts over.
      if (!queued_.wait_until(lock, *due, work)) {
        report(drop_reports_.take_unreported());
        continue;
      }
    }
    queued_.wait(lock, work);
    // The queue can be empty here only when stopping. The final report adds drops never handed to
    // the gate, then the thread ends.
    if (queue_.empty()) {
      const std::uint64_t uncounted = dropped_.load(std::memory_order_relaxed) - counted_drops;
      report(drop_reports_.take_unreported() + uncounted);
      return;
    }
    std::vector<DiagnosticEvent> batch(std::make_move_iterator(queue_.begin()),
                                       std::make_move_iterator(queue_.end()));
    // The whole queue is taken and the lock released, so recording threads can keep queuing while
    // the database write runs.
    queue_.clear();
    lock.unlock();

    std::size_t bytes = 0;
    for (const auto& e : batch) bytes += event_bytes(e);
    try {
      // filled.mutex serializes the writer with with_log callers that use the same connection.
      std::lock_guard log_lock(filled.mutex);
      filled.log.log_all(batch);
    } catch (const std::exception&) {
      // log_all rolls back a failed batch, so all its events count as dropped.
      dropped_.fetch_add(batch.size(), std::memory_order_relaxed);
    }
    const std::uint64_t drops = dropped_.load(std::memory_order_relaxed);
    if (drops != counted_drops) {
      // Only the growth of dropped_ since the last pass is reported, which covers both queue
      // overflows and failed writes.
      report(drop_reports_.occurred(log::RepeatGate::Clock::now(), drops - counted_drops));
      counted_drops = drops;
    }

    lock.lock();
    // Capacity is returned only after the write, which is why the bound counts events being
    // written.
    pending_events_ -= batch.size();
    pending_bytes_ -= bytes;
    settled_ += batch.size();
    written_.notify_all();
  }
}

}  // namespace detail

namespace {
// The process-wide log: never destroyed, so threads still logging at exit stay safe.
detail::LogCell& global_log() {
  // A function-local static created on first use by init, dlog or flush_log; it is allocated and
  // never deleted.
  static auto* cell = new detail::LogCell;
  return *cell;
}
}  // namespace

void init(const fs::path& path) { global_log().init(path); }

void dlog(std::string_view level, std::string_view category, std::string_view message) noexcept {
  dlog_with_data(level, category, message, std::nullopt);
}

void dlog_with_data(std::string_view level, std::string_view category, std::string_view message,
                    std::optional<std::string_view> data) noexcept {
  global_log().record(level, category, message, data);
}

bool flush_log(std::chrono::milliseconds limit) noexcept { return global_log().flush(limit); }

}  // namespace velto::diagnostic
