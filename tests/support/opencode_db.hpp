#pragma once
// A database shaped like OpenCode's own (the tables and columns the tracker's poller reads),
// in a directory of its own, written through its own connection.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"
#include "util/sqlite.hpp"

namespace velto::testing {

inline constexpr const char* opencode_schema = R"(
  CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT, parent_id TEXT, title TEXT);
  CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT);
  CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT,
                     time_created INTEGER, time_updated INTEGER, data TEXT);
  CREATE INDEX message_created ON message (time_created);
  CREATE INDEX part_created ON part (time_created);
)";

// An OpenCode-shaped database with the columns the poller reads, written through its own
// connection. The indexes let SQLite stream rows in creation order, as a large database does.
class OpencodeDb {
 public:
  OpencodeDb()
      : db_(path(), velto::sqlite::OpenMode::read_write_create, std::chrono::milliseconds(0)) {
    db_.exec("PRAGMA synchronous = OFF");  // test data needs no durability
    db_.exec(opencode_schema);
  }

  std::filesystem::path path() const { return dir_.path() / "opencode.db"; }
  velto::sqlite::Db& writer() { return db_; }

  void session(const std::string& id, const std::string& dir,
               std::optional<std::string> parent = std::nullopt,
               std::optional<std::string> title = std::nullopt) {
    auto st = db_.prepare("INSERT INTO session VALUES (?1, ?2, ?3, ?4)");
    st.bind(1, std::string_view(id));
    st.bind(2, std::string_view(dir));
    bind_optional(st, 3, parent);
    bind_optional(st, 4, title);
    st.step();
  }

  void message(const std::string& id, const std::string& session, std::int64_t created,
               const nlohmann::json& data) {
    message_raw(id, session, created, data.dump());
  }

  void message_raw(const std::string& id, const std::string& session, std::int64_t created,
                   const std::string& data) {
    auto st = db_.prepare("INSERT INTO message VALUES (?1, ?2, ?3, ?4)");
    st.bind(1, std::string_view(id));
    st.bind(2, std::string_view(session));
    st.bind(3, created);
    st.bind(4, std::string_view(data));
    st.step();
  }

  // A part of a message, created and last updated at t.
  void part(const std::string& id, const std::string& message, std::int64_t t,
            const nlohmann::json& data) {
    part_raw(id, message, t, t, data.dump());
  }

  void part_raw(const std::string& id, const std::string& message, std::int64_t created,
                std::int64_t updated, const std::string& data) {
    auto st = db_.prepare(
        "INSERT INTO part SELECT ?1, ?2, session_id, ?3, ?4, ?5 FROM message WHERE id = ?2");
    st.bind(1, std::string_view(id));
    st.bind(2, std::string_view(message));
    st.bind(3, created);
    st.bind(4, updated);
    st.bind(5, std::string_view(data));
    st.step();
  }

  void update_part(const std::string& id, std::int64_t updated, const nlohmann::json& data) {
    auto st = db_.prepare("UPDATE part SET time_updated = ?2, data = ?3 WHERE id = ?1");
    st.bind(1, std::string_view(id));
    st.bind(2, updated);
    st.bind(3, std::string_view(data.dump()));
    st.step();
  }

  void exec(const std::string& sql) { db_.exec(sql); }

 private:
  static void bind_optional(velto::sqlite::Statement& st, int index,
                            const std::optional<std::string>& value) {
    if (value) {
      st.bind(index, std::string_view(*value));
    } else {
      st.bind_null(index);
    }
  }

  TempDir dir_;
  velto::sqlite::Db db_;
};

}  // namespace velto::testing
