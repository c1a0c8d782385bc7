#include "util/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

namespace velto::sqlite {

namespace {

int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::read_only:
      return SQLITE_OPEN_READONLY;
    case OpenMode::read_write:
      return SQLITE_OPEN_READWRITE;
    case OpenMode::read_write_create:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  }
  return SQLITE_OPEN_READONLY;
}

std::string describe(sqlite3* db, int code) {
  return db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
}

// SQLite opens its files (the database and its journal, WAL and shared-memory files) with a
// plain blocking open: a FIFO at any of those names, which another program or a sandboxed
// shell could plant beside a database we read, would hold the open until a writer came, and
// a device would be read as a database. Every open of the library goes through this instead:
// without blocking and without taking a terminal, keeping only regular files and the
// directories SQLite opens to sync them.
int guarded_open(const char* path, int flags, int mode) {
  const int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY, static_cast<mode_t>(mode));
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Puts guarded_open in place of the "unix" file system layer's open, once, before the first
// connection of the process (the layer's other variants share it).
void guard_opens() {
  static const bool installed = [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return false;
    return vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&guarded_open)) ==
           SQLITE_OK;
  }();
  (void)installed;
}

// The progress handler of a connection with a deadline: non-zero interrupts the statement.
int past_deadline(void* deadline) {
  return std::chrono::steady_clock::now() >=
         *static_cast<const std::chrono::steady_clock::time_point*>(deadline);
}

}  // namespace

Error::Error(std::string context, int code, std::string detail)
    : velto::Error(std::move(context), std::runtime_error(detail)), code_(code) {}

bool Error::interrupted() const noexcept { return (code_ & 0xff) == SQLITE_INTERRUPT; }

Db::Db(const std::filesystem::path& path, OpenMode mode, std::chrono::milliseconds busy_timeout,
       FileNames names) {
  guard_opens();
  const std::string context = "opening sqlite database " + path.string();
  const int flags = open_flags(mode) | (names == FileNames::uri ? SQLITE_OPEN_URI : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string detail = describe(db_, rc);
    const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(context, code, std::move(detail));
  }
  sqlite3_extended_result_codes(db_, 1);
  const int busy_rc = sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
  if (busy_rc != SQLITE_OK) {
    Error e(context, busy_rc, describe(db_, busy_rc));
    sqlite3_close(db_);
    db_ = nullptr;
    throw e;
  }
}

Db::~Db() { sqlite3_close(db_); }

Db::Db(Db&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), deadline_(std::move(other.deadline_)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
    deadline_ = std::move(other.deadline_);
  }
  return *this;
}

void Db::exec(const std::string& sql) {
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw Error("executing sql", rc, describe(db_, rc));
}

Statement Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw Error("preparing sql statement", rc, describe(db_, rc));
  if (!stmt) throw Error("preparing sql statement", SQLITE_MISUSE, "no statement in the text");
  return Statement(db_, stmt);
}

std::uint64_t Db::changes() const noexcept {
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

void Db::set_deadline(std::chrono::steady_clock::time_point deadline) {
  if (!deadline_) {
    deadline_ = std::make_unique<std::chrono::steady_clock::time_point>(deadline);
    sqlite3_progress_handler(db_, 1000, &past_deadline, deadline_.get());
  }
  *deadline_ = deadline;
}

void Db::limit_length(int bytes) { sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, bytes); }

void Db::distrust_schema() {
  int* const unused = nullptr;
  int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, unused);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, unused);
  if (rc != SQLITE_OK) throw Error("distrusting the schema", rc, describe(db_, rc));
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::fail(std::string context, int code) const {
  throw Error(std::move(context), code, describe(db_, code));
}

void Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) fail("binding parameter " + std::to_string(index), rc);
}

void Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) fail("binding parameter " + std::to_string(index), rc);
}

void Statement::bind(int index, std::string_view value) {
  const int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail("binding parameter " + std::to_string(index), rc);
}

void Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) fail("binding parameter " + std::to_string(index), rc);
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail("stepping sql statement", rc);
}

void Statement::reset() noexcept { sqlite3_reset(stmt_); }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::integer;
    case SQLITE_FLOAT:
      return ColumnType::real;
    case SQLITE_TEXT:
      return ColumnType::text;
    case SQLITE_BLOB:
      return ColumnType::blob;
    default:
      return ColumnType::null;
  }
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  const int size = sqlite3_column_bytes(stmt_, column);
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::optional<std::int64_t> Statement::read_int64(int column) const {
  if (column_type(column) != ColumnType::integer) return std::nullopt;
  return column_int64(column);
}

std::optional<std::string> Statement::read_text(int column) const {
  if (column_type(column) != ColumnType::text) return std::nullopt;
  return std::string(column_text(column));
}

}  // namespace velto::sqlite
