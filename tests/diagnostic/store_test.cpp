/*
 * Tests the SQLite-backed diagnostic log at three levels: DiagnosticLog opened directly on a file,
 * LogCell which owns one log behind init, record and flush, and the process-wide init and dlog
 * functions. Results are checked through the log's own count and recent, and also through RawDb, a
 * separate sqlite3 connection on the same file. LogCell tests follow one order: init, then record
 * (which only queues), then flush to wait for the writer before the file is read back. Locking the
 * file from RawDb with BEGIN EXCLUSIVE, or making every insert fail with a trigger, drives the
 * queue's bounds, the drop counting and the warnings.
 */
#include "diagnostic/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/diagnostic_log.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace {

using velto::testing::mode_of;

namespace fs = std::filesystem;
using velto::diagnostic::DiagnosticEvent;
using velto::diagnostic::DiagnosticLog;
using velto::diagnostic::detail::LogCell;

// A second, plain connection to the same file, the way another process would see it.
class RawDb {
 public:
  // Opened without SQLITE_OPEN_CREATE, so the file must already exist; every test opens a
  // DiagnosticLog or LogCell on the path first. The 5000 ms busy time-out lets these statements
  // wait out the log's own writes instead of failing at once with SQLITE_BUSY.
  explicit RawDb(const fs::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  void exec(const char* sql) {
    char* err = nullptr;
    // Any error text goes into the failure message; sqlite3_free also accepts the null pointer
    // left when the statement succeeds.
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }
  // Returns the first column of the first row as text, or an empty string when there is no row or
  // the value is NULL.
  std::string text(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  // std::stoll throws on a string with no digits, so a query that yields no row or NULL ends the
  // test with an exception rather than a silent zero.
  std::int64_t number(const char* sql) { return std::stoll(text(sql)); }

 private:
  sqlite3* db_ = nullptr;
};

// Timestamp, level and category are fixed, so two events made here compare equal exactly when
// their message and data do.
DiagnosticEvent event(std::string message, std::optional<std::string> data = std::nullopt) {
  return {1700000000000, "info", "session", std::move(message), std::move(data)};
}

// Each test gets its own temporary directory; db_path_ names a file inside it that does not exist
// until a log is opened on it.
class StoreTest : public ::testing::Test {
 protected:
  velto::testing::TempDir tmp_;
  fs::path db_path_ = tmp_ / "diagnostic.db";
};

// The journal mode is read through a second connection, which shows that WAL is set in the file
// and not only on the log's own connection. A new file gets mode 0600 and starts empty.
TEST_F(StoreTest, NewFileIsPrivateWalDatabase) {
  DiagnosticLog log = DiagnosticLog::open(db_path_);
  EXPECT_EQ(mode_of(db_path_), 0600u);
  RawDb raw(db_path_);
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(log.count(), 0u);
}

TEST_F(StoreTest, RecentIsNewestFirstWithDataOrNull) {
  DiagnosticLog log = DiagnosticLog::open(db_path_);
  log.log(event("first"));
  log.log(event("second", "{\"k\":1}"));
  // A negative timestamp and a byte that is not valid UTF-8 are both accepted.
  log.log({-5, "warn", "tools", "bad \xff byte", std::nullopt});

  // Order follows insertion, not timestamp: the event with timestamp -5 was logged last, so it
  // comes first. Its invalid byte comes back as the three-byte sequence expected below.
  const auto events = log.recent(8000);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0],
            (DiagnosticEvent{-5, "warn", "tools", "bad \xEF\xBF\xBD byte", std::nullopt}));
  EXPECT_EQ(events[1], event("second", "{\"k\":1}"));
  EXPECT_EQ(events[2], event("first"));
  // recent(n) keeps only the n newest events.
  EXPECT_EQ(log.recent(1), std::vector<DiagnosticEvent>{events[0]});
  RawDb raw(db_path_);
  // An absent data field is stored as SQL NULL, not as empty text: two of the three rows have
  // none.
  EXPECT_EQ(raw.number("SELECT COUNT(*) FROM events WHERE data IS NULL"), 2);
}

// Rows inserted through RawDb bypass the cap, so the next log() trims the whole surplus in one go.
// With prefill 8000 the ids run from 1 to 8001 and the 8000 newest start at 2. With 9000 they run
// from 1 to 9001 and start at 1002. Both equal prefill + 2 - 8000.
TEST_F(StoreTest, CapKeepsTheNewest8000) {
  for (int prefill : {8000, 9000}) {
    // Each round gets a fresh file, so ids start again at 1 and the MIN(id) formula holds.
    fs::remove(db_path_);
    DiagnosticLog log = DiagnosticLog::open(db_path_);
    {
      RawDb raw(db_path_);
      const std::string fill =
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(prefill) +
          ") INSERT INTO events (timestamp, level, category, message) "
          "SELECT i, 'info', 'cli', 'old ' || i FROM n";
      raw.exec(fill.c_str());
    }
    log.log(event("newest"));
    EXPECT_EQ(log.count(), 8000u) << prefill;
    RawDb raw(db_path_);
    EXPECT_EQ(raw.number("SELECT MIN(id) FROM events"), prefill + 2 - 8000) << prefill;
    EXPECT_EQ(log.recent(1).at(0).message, "newest");
  }
}

// clear() returns the number of rows it removed, and 0 when the table is already empty. After two
// rows are cleared, the next one gets id 3, not 1.
TEST_F(StoreTest, ClearNeverReusesIds) {
  DiagnosticLog log = DiagnosticLog::open(db_path_);
  log.log(event("a"));
  log.log(event("b"));
  EXPECT_EQ(log.clear(), 2u);
  EXPECT_EQ(log.count(), 0u);
  EXPECT_EQ(log.clear(), 0u);
  log.log(event("c"));
  RawDb raw(db_path_);
  EXPECT_EQ(raw.number("SELECT id FROM events"), 3);
}

// Two logs on one file see each other's rows at once: the row logged through the second log is the
// newest one for the first.
TEST_F(StoreTest, SecondConnectionSharesTheFile) {
  DiagnosticLog session = DiagnosticLog::open(db_path_);
  session.log(event("from session"));
  DiagnosticLog logs_command = DiagnosticLog::open(db_path_);
  EXPECT_EQ(logs_command.count(), 1u);
  logs_command.log(event("from logs"));
  EXPECT_EQ(session.recent(10).at(0).message, "from logs");
}

// A directory where the file should be makes open throw velto::Error, and its whole message is the
// fixed text plus the path.
TEST_F(StoreTest, OpenFailureNamesThePath) {
  fs::create_directories(tmp_ / "dir.db");
  try {
    DiagnosticLog::open(tmp_ / "dir.db");
    ADD_FAILURE() << "opened a directory";
  } catch (const velto::Error& e) {
    EXPECT_EQ(std::string(e.what()), "opening diagnostic db at " + (tmp_ / "dir.db").string());
  }
}

// 600 bytes of 'x' are not an SQLite file. init warns once on stderr with SQLite's reason and
// carries on with an in-memory log: both records are counted there, and the file on disk stays
// byte for byte as it was.
TEST_F(StoreTest, InitOnANonDatabaseFileFallsBackToMemory) {
  const std::string junk(600, 'x');
  std::ofstream(db_path_) << junk;
  LogCell cell;
  testing::internal::CaptureStderr();
  cell.init(db_path_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: diagnostic log init failed (file is not a database), using in-memory\n");
  cell.record("info", "cli", "velto starting", std::nullopt);
  cell.record("info", "cli", "again", "data");
  // flush waits until the queued records are written; the 30 s bound only guards against a hang.
  ASSERT_TRUE(cell.flush(std::chrono::seconds(30)));
  std::uint64_t rows = 0;
  EXPECT_TRUE(cell.with_log([&](DiagnosticLog& log) { rows = log.count(); }));
  EXPECT_EQ(rows, 2u);
  std::ifstream in(db_path_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

// Before init, record discards its event, and with_log reports false because there is no log to
// hand over. Only the first init takes effect: the second path is never created, and the file
// holds just the record made after init.
TEST_F(StoreTest, CellIsFilledOnce) {
  LogCell cell;
  cell.record("info", "cli", "before init", std::nullopt);  // dropped, no error
  EXPECT_FALSE(cell.with_log([](DiagnosticLog&) {}));

  cell.init(db_path_);
  cell.init(tmp_ / "second.db");
  cell.record("info", "cli", "after init", std::nullopt);
  ASSERT_TRUE(cell.flush(std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(tmp_ / "second.db"));
  EXPECT_EQ(DiagnosticLog::open(db_path_).recent(10).size(), 1u);
}

// The process-wide log, from many threads at once (other tests of the process share it).
TEST(GlobalLog, TakesEventsFromManyThreads) {
  // The support helper sets up the process log. The init call below is expected to change nothing,
  // so ignored.db must never appear.
  const fs::path& db = velto::testing::process_diagnostic_log();
  velto::diagnostic::init(db.parent_path() / "ignored.db");

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        // Eight threads log at once, with no locking of their own.
        velto::diagnostic::dlog("info", "shell", "many threads " + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  velto::diagnostic::dlog_with_data("warn", "file", "many threads with data", "d");

  std::size_t mine = 0;
  std::optional<DiagnosticEvent> last;
  // Other tests write to the same process log, so only events whose message starts with "many
  // threads" are counted: 8 threads times 100, plus the one with data, makes 801.
  for (const auto& e : velto::testing::process_diagnostic_events()) {
    if (e.message.starts_with("many threads")) {
      ++mine;
      last = e;
    }
  }
  EXPECT_EQ(mine, 801u);
  EXPECT_FALSE(fs::exists(db.parent_path() / "ignored.db"));
  // The event with data is logged after every thread has joined, so it is expected to be the last
  // match; dlog_with_data takes its timestamp from the clock.
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, "d");
  EXPECT_GT(last->timestamp, 1'600'000'000'000);
}

// Another process holding the database locked never makes a recording thread wait: events
// are queued and written once the lock is gone.
TEST_F(StoreTest, RecordingDoesNotWaitForALockedDatabase) {
  LogCell cell;
  cell.init(db_path_);
  {
    RawDb other(db_path_);
    // The exclusive transaction keeps the log's writer out of the file until the COMMIT below.
    other.exec("BEGIN EXCLUSIVE");
    // Each of these would wait out the busy time-out (5 s) and be lost if it were written
    // here, under the lock.
    for (int i = 0; i < 3; ++i)
      cell.record("info", "cli", "while locked " + std::to_string(i), std::nullopt);
    other.exec("COMMIT");
  }
  // After COMMIT, flush lets the queued events reach the file. recent lists them newest first, so
  // message 2 is at index 0, and nothing was dropped.
  ASSERT_TRUE(cell.flush(std::chrono::seconds(30)));
  const auto events = DiagnosticLog::open(db_path_).recent(10);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "while locked 2");
  EXPECT_EQ(events[2].message, "while locked 0");
  EXPECT_EQ(cell.dropped(), 0u);
}

// Past the queue's bound (in events, or in bytes) events are dropped and counted; the queue
// counts the events being written, so with the database locked none of them leaves it.
TEST_F(StoreTest, QueueDropsPastItsBoundAndCountsTheDrops) {
  // kept is how many of the ten recorded events fit the bound while the locked file holds every
  // one of them in the queue.
  struct Case {
    const char* label;
    velto::diagnostic::detail::QueueBound bound;
    std::size_t message_bytes;
    std::size_t kept;
  };
  // By events: a bound of 4 keeps 4 of the 10 ten-byte messages. By bytes: two 100000-byte
  // messages use 200000 of the 250000, and a third would make 300000, so 2 are kept and 8 dropped.
  const Case cases[] = {
      {"by events", {.events = 4, .bytes = std::size_t{1} << 20}, 10, 4},
      {"by bytes", {.events = 1000, .bytes = 250'000}, 100'000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a new file, so recent sees only this case's events.
    fs::remove(db_path_);
    LogCell cell(c.bound);
    cell.init(db_path_);
    const std::size_t total = 10;
    {
      RawDb other(db_path_);
      other.exec("BEGIN EXCLUSIVE");
      for (std::size_t i = 0; i < total; ++i) {
        // Message i is filled with the letter 'a' + i, so the kept events can be told apart; the
        // oldest, all 'a', sorts last in recent.
        cell.record("info", "cli", std::string(c.message_bytes, 'a' + static_cast<char>(i)),
                    std::nullopt);
      }
      other.exec("COMMIT");
    }
    ASSERT_TRUE(cell.flush(std::chrono::seconds(30)));
    const auto events = DiagnosticLog::open(db_path_).recent(100);
    ASSERT_EQ(events.size(), c.kept);
    EXPECT_EQ(events.back().message, std::string(c.message_bytes, 'a'));  // the first ones stay
    EXPECT_EQ(cell.dropped(), total - c.kept);
  }
}

// A database that takes nothing (a full disk) drops every batch: one warning at once, then the
// drops summed up instead of a line for each batch.
TEST_F(StoreTest, FailedWritesAreWarnedOnceAndSummedUp) {
  velto::testing::LogCapture log;
  constexpr std::string_view warning = "diagnostic events dropped";
  {
    // The second argument is the report interval. At one hour, no summary falls due while the loop
    // runs, so every later drop waits for the cell's end.
    LogCell cell({}, std::chrono::hours(1));
    cell.init(db_path_);
    // A trigger makes every insert fail, as a full disk would. It is created after init, so the
    // events table already exists.
    RawDb(db_path_).exec(
        "CREATE TRIGGER disk_full BEFORE INSERT ON events BEGIN SELECT RAISE(FAIL, 'disk full'); "
        "END");
    for (int i = 0; i < 200; ++i) {
      cell.record("info", "cli", "lost " + std::to_string(i), std::nullopt);
      ASSERT_TRUE(cell.flush(std::chrono::seconds(30)));  // each in a batch of its own
    }
    // All 200 batches failed. The first drop is warned at once with count=1, and the other 199 are
    // held back.
    EXPECT_EQ(cell.dropped(), 200u);
    EXPECT_EQ(log.count(warning), 1u);
    EXPECT_EQ(log.count("count=1"), 1u);
  }
  // Stopped: the rest in one more line.
  EXPECT_EQ(log.count(warning), 2u);
  // Destroying the cell reports the 199 held-back drops in one line.
  EXPECT_EQ(log.count("dropped count=199"), 1u);
}

// What was left out of a report is told once its interval is over, with no later batch to
// carry it.
TEST_F(StoreTest, DropsLeftOutAreSummedUpWhenTheIntervalIsOver) {
  velto::testing::LogCapture log;
  // With a 200 ms interval, the first failed batch is warned at once. The drops after it must
  // still be reported once the interval ends, even though no further batch comes.
  LogCell cell({}, std::chrono::milliseconds(200));
  cell.init(db_path_);
  RawDb(db_path_).exec(
      "CREATE TRIGGER disk_full BEFORE INSERT ON events BEGIN SELECT RAISE(FAIL, 'full'); END");
  for (int i = 0; i < 3; ++i) {
    cell.record("info", "cli", "lost " + std::to_string(i), std::nullopt);
    ASSERT_TRUE(cell.flush(std::chrono::seconds(30)));
  }
  // Sums every reported count: 32 is the length of "diagnostic events dropped count=", and stoull
  // stops at the first non-digit after the number.
  const auto reported = [&] {
    std::uint64_t sum = 0;
    for (const auto& line : log.lines()) {
      const auto at = line.find("diagnostic events dropped count=");
      if (at != std::string::npos) sum += std::stoull(line.substr(at + 32));
    }
    return sum;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 10 ms until the reports add up to the three drops, with 30 s as a bound against a
  // hang.
  while (reported() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reported(), 3u);
}

// Many events that reach the writer together go in as one batch, in order, capped.
TEST_F(StoreTest, ABatchKeepsOrderAndTheCap) {
  // 7990 old rows plus a batch of 20 make 8010, which is 10 over the cap.
  DiagnosticLog log = DiagnosticLog::open(db_path_);
  {
    RawDb raw(db_path_);
    raw.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 7990) "
        "INSERT INTO events (timestamp, level, category, message) "
        "SELECT i, 'info', 'cli', 'old ' || i FROM n");
  }
  std::vector<DiagnosticEvent> batch;
  for (int i = 0; i < 20; ++i) batch.push_back(event("new " + std::to_string(i)));
  // log_all writes the whole batch at once. Afterwards the last event of the batch is the newest,
  // and the 10 oldest rows are gone, so the oldest left is "old 11".
  log.log_all(batch);
  EXPECT_EQ(log.count(), 8000u);
  EXPECT_EQ(log.recent(1).at(0).message, "new 19");
  RawDb raw(db_path_);
  EXPECT_EQ(raw.text("SELECT message FROM events ORDER BY id LIMIT 1"), "old 11");
}

TEST(NowMillis, EpochArithmetic) {
  using namespace std::chrono;
  using velto::diagnostic::detail::millis_since_epoch;
  const system_clock::time_point epoch{};
  // Times before the epoch clamp to 0, however far back they lie. Sub-millisecond parts are cut
  // off, so 999999999 ns adds 999 ms and not 1000.
  EXPECT_EQ(millis_since_epoch(epoch - milliseconds(1)), 0);
  EXPECT_EQ(millis_since_epoch(epoch - hours(24 * 365)), 0);
  EXPECT_EQ(millis_since_epoch(epoch), 0);
  EXPECT_EQ(millis_since_epoch(epoch + seconds(1700000000) + nanoseconds(999'999'999)),
            1700000000999);
}

// XDG_CONFIG_HOME points into a temporary directory, so the call creates nothing in the real home.
// The location is checked only off Apple platforms, but on every platform the call must leave the
// parent directory in place with mode 0700.
TEST(DefaultDbPath, LivesInThePrivateVeltoDir) {
  velto::testing::TempDir tmp;
  const velto::testing::ScopedEnv config_home("XDG_CONFIG_HOME", (tmp / "cfg").string());
  const fs::path path = velto::diagnostic::default_db_path();
#if !defined(__APPLE__)
  EXPECT_EQ(path, tmp / "cfg" / "velto" / "diagnostic.db");
#endif
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
}

}  // namespace
