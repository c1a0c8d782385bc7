#pragma once
// A small owning layer over the SQLite C API: one connection, its prepared statements, and
// errors that carry the library's own description and extended result code.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velto::sqlite {

// "<context>: <the library's description>"; code() is the extended result code.
class Error : public velto::Error {
 public:
  Error(std::string context, int code, std::string detail);
  int code() const noexcept { return code_; }
  // Stopped by the connection's deadline (see Db::set_deadline).
  bool interrupted() const noexcept;
  // The library's description alone, without the context.
  const std::string& detail() const noexcept { return messages().back(); }

 private:
  int code_;
};

enum class OpenMode { read_only, read_write, read_write_create };

// Whether a "file:" name is read as a URI (with query parameters) or as a plain file name.
enum class FileNames { plain, uri };

enum class ColumnType { integer, real, text, blob, null };

class Statement;

// One connection, closed with the object. Extended result codes are always on.
class Db {
 public:
  // busy_timeout: how long a statement waits for another connection's lock before it fails.
  Db(const std::filesystem::path& path, OpenMode mode, std::chrono::milliseconds busy_timeout,
     FileNames names = FileNames::plain);
  ~Db();
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one or more statements whose rows, if any, are not needed.
  void exec(const std::string& sql);
  Statement prepare(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  std::uint64_t changes() const noexcept;

  // Guards for a database that someone else writes, whose content decides how long a read
  // runs and how much it holds. After the deadline every statement of the connection fails as
  // interrupted (SQLITE_INTERRUPT) at its next check, every thousand steps of its program.
  void set_deadline(std::chrono::steady_clock::time_point deadline);
  // A statement that reads or makes a text or blob longer than `bytes` fails
  // (SQLITE_TOOBIG) instead of holding it.
  void limit_length(int bytes);
  // The schema's views, triggers and generated columns may use only functions and virtual
  // tables that SQLite marks harmless, and the schema cannot be written through the
  // connection. Throws sqlite::Error "distrusting the schema: <cause>".
  void distrust_schema();

  sqlite3* handle() const noexcept { return db_; }

 private:
  sqlite3* db_ = nullptr;
  // Where the progress handler finds the deadline; on the heap, so that a move keeps it.
  std::unique_ptr<std::chrono::steady_clock::time_point> deadline_;
};

// One prepared statement, finalised with the object. Parameter and column indexes follow
// SQLite: parameters count from 1, columns from 0.
class Statement {
 public:
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, std::int64_t value);
  void bind(int index, double value);
  void bind(int index, std::string_view value);
  void bind_null(int index);

  // True when a row is ready, false when the statement has finished.
  bool step();
  // Makes the statement ready to run again; bindings stay.
  void reset() noexcept;

  ColumnType column_type(int column) const;
  // SQLite's own conversions of whatever the column holds.
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // Valid until the next step, reset or destruction.
  std::string_view column_text(int column) const;

  // The value only when the column is stored with exactly that type (no conversion).
  std::optional<std::int64_t> read_int64(int column) const;
  std::optional<std::string> read_text(int column) const;

 private:
  friend class Db;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  [[noreturn]] void fail(std::string context, int code) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace velto::sqlite
