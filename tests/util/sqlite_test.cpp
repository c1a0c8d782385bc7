#include "util/sqlite.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace sqlite = velto::sqlite;
using std::chrono_literals::operator""ms;

namespace {

class SqliteTest : public testing::Test {
 protected:
  velto::testing::TempDir tmp_;
  const std::filesystem::path& dir_ = tmp_.path();
};

TEST_F(SqliteTest, RoundTripsValuesAndReadsTypesStrictly) {
  sqlite::Db db(dir_ / "t.db", sqlite::OpenMode::read_write_create, 0ms);
  db.exec("CREATE TABLE t (a, b, c, d)");
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
  insert.bind(1, std::int64_t{-7});
  insert.bind(2, std::string_view("x\0y", 3));
  insert.bind(3, 1.5);
  insert.bind_null(4);
  EXPECT_FALSE(insert.step());

  auto select = db.prepare("SELECT a, b, c, d FROM t");
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.read_int64(0), -7);
  EXPECT_EQ(select.read_text(1), std::string("x\0y", 3));
  EXPECT_EQ(select.column_double(2), 1.5);
  EXPECT_EQ(select.column_type(3), sqlite::ColumnType::null);
  // No conversions in the strict reads.
  EXPECT_EQ(select.read_text(0), std::nullopt);
  EXPECT_EQ(select.read_int64(1), std::nullopt);
  EXPECT_EQ(select.read_int64(2), std::nullopt);
  EXPECT_EQ(select.read_text(3), std::nullopt);
  EXPECT_FALSE(select.step());
}

TEST_F(SqliteTest, ErrorsCarryContextDetailAndExtendedCode) {
  try {
    sqlite::Db db(dir_ / "missing.db", sqlite::OpenMode::read_only, 0ms);
    FAIL() << "opened a missing file read-only";
  } catch (const sqlite::Error& e) {
    EXPECT_EQ(e.code() & 0xff, SQLITE_CANTOPEN);
    EXPECT_EQ(e.detail(), "unable to open database file");
    EXPECT_EQ(e.chain(), "opening sqlite database " + (dir_ / "missing.db").string() +
                             ": unable to open database file");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db"));

  {
    sqlite::Db(dir_ / "ro.db", sqlite::OpenMode::read_write_create, 0ms).exec("CREATE TABLE t (a)");
  }
  sqlite::Db ro(dir_ / "ro.db", sqlite::OpenMode::read_only, 0ms);
  try {
    ro.exec("INSERT INTO t VALUES (1)");
    FAIL() << "wrote through a read-only connection";
  } catch (const sqlite::Error& e) {
    EXPECT_EQ(e.code(), SQLITE_READONLY);
    EXPECT_EQ(e.chain(), "executing sql: attempt to write a readonly database");
  }
  try {
    ro.prepare("SELECT nope FROM t");
    FAIL() << "prepared a statement naming a missing column";
  } catch (const sqlite::Error& e) {
    EXPECT_EQ(e.detail(), "no such column: nope");
  }
}

// Each guard ends the reads it is for with the error that says why, and leaves others alone.
TEST_F(SqliteTest, GuardsEndReadsThatRunOnHoldTooMuchOrTrustTheSchema) {
  // t's texts are longer than a page: SQLite checks the length limit on values that overflow
  // their page, a shorter one being no larger than the page.
  {
    sqlite::Db db(dir_ / "g.db", sqlite::OpenMode::read_write_create, 0ms);
    db.exec(R"(
      CREATE TABLE t (a);
      INSERT INTO t VALUES (printf('%.*c', 100000, 'x')), (printf('%.*c', 100001, 'x'));
      CREATE VIEW endless AS
        WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c;
      CREATE VIRTUAL TABLE f USING fts5(a);
      CREATE VIEW over_f AS SELECT a FROM f;
    )");
  }
  using Guard = std::function<void(sqlite::Db&)>;
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    Guard guard;
    const char* sql;
    int code;  // the primary result code the read ends with; SQLITE_DONE when it reads to its end
  };
  const Case cases[] = {
      {"no guard: long texts read", [](sqlite::Db&) {}, "SELECT a FROM t", SQLITE_DONE},
      {"no guard: a view may use a virtual table", [](sqlite::Db&) {}, "SELECT * FROM over_f",
       SQLITE_DONE},
      {"a deadline passed ends an endless read", [&](sqlite::Db& db) { db.set_deadline(now); },
       "SELECT count(*) FROM endless", SQLITE_INTERRUPT},
      {"a deadline ahead lets a read end",
       [&](sqlite::Db& db) { db.set_deadline(now + std::chrono::hours(1)); },
       "SELECT count(*) FROM t", SQLITE_DONE},
      {"a text over the limit", [](sqlite::Db& db) { db.limit_length(100000); }, "SELECT a FROM t",
       SQLITE_TOOBIG},
      {"a text at the limit", [](sqlite::Db& db) { db.limit_length(100000); },
       "SELECT a FROM t WHERE rowid = 1", SQLITE_DONE},
      {"a value made over the limit", [](sqlite::Db& db) { db.limit_length(100000); },
       "SELECT zeroblob(100001)", SQLITE_TOOBIG},
      {"a distrusted schema's view cannot use a virtual table",
       [](sqlite::Db& db) { db.distrust_schema(); }, "SELECT * FROM over_f", SQLITE_ERROR},
      {"a distrusted schema's tables read", [](sqlite::Db& db) { db.distrust_schema(); },
       "SELECT a FROM t", SQLITE_DONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sqlite::Db guarded(dir_ / "g.db", sqlite::OpenMode::read_only, 0ms);
    c.guard(guarded);
    sqlite::Db db = std::move(guarded);  // the guards go with the connection
    int code = SQLITE_DONE;
    try {
      auto select = db.prepare(c.sql);
      while (select.step()) {
      }
    } catch (const sqlite::Error& e) {
      code = e.code() & 0xff;
    }
    EXPECT_EQ(code, c.code);
  }
}

// Reads table t of the database at `path` read-only on another thread, so a read that hangs
// shows as a failure: after a generous wait every FIFO of `fifos` is opened for writing, which
// lets a reader blocked on it go. True when the read failed with an error, as it must.
bool read_fails_without_waiting(const std::filesystem::path& path,
                                const std::vector<std::filesystem::path>& fifos) {
  auto read = std::async(std::launch::async, [path] {
    try {
      sqlite::Db db(path, sqlite::OpenMode::read_only, 0ms);
      auto select = db.prepare("SELECT count(*) FROM t");
      select.step();
      return false;
    } catch (const sqlite::Error&) {
      return true;
    }
  });
  if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waited on a FIFO";
    for (const auto& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  return read.get();
}

TEST_F(SqliteTest, AFifoWhereADatabaseOrItsWalBelongsFailsTheReadAtOnce) {
  velto::testing::make_fifo(dir_ / "fifo.db");
  EXPECT_TRUE(read_fails_without_waiting(dir_ / "fifo.db", {dir_ / "fifo.db"}));

  {
    sqlite::Db db(dir_ / "wal.db", sqlite::OpenMode::read_write_create, 0ms);
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (a); INSERT INTO t VALUES (1)");
  }
  ASSERT_FALSE(std::filesystem::exists(dir_ / "wal.db-wal"));  // checkpointed at close
  velto::testing::make_fifo(dir_ / "wal.db-wal");
  EXPECT_TRUE(read_fails_without_waiting(dir_ / "wal.db", {dir_ / "wal.db-wal"}));

  // A regular database still reads, in WAL mode too.
  std::filesystem::remove(dir_ / "wal.db-wal");
  EXPECT_FALSE(read_fails_without_waiting(dir_ / "wal.db", {}));
}

}  // namespace
