/*
 * Keeps one per-user file naming the active session. Reads check UTF-8 and trim white space,
 * writes replace the whole file, and clearing removes the file only while it still names the
 * caller's session. Every function recomputes the path, so each one throws when no config
 * directory is known.
 */
#include "func/active_session.hpp"

#include <system_error>

#include "platform/user_dirs.hpp"
#include "util/error.hpp"
#include "util/safe_file.hpp"
#include "velto_core/utf8.hpp"

namespace velto::func {

namespace fs = std::filesystem;

fs::path active_session_path() {
  const auto base = platform::config_dir();
  if (!base) throw Error("Could not determine config dir");
  return *base / "velto" / "active-session";
}

std::optional<std::string> read_active_session() {
  const fs::path path = active_session_path();
  auto text = util::read_file_if_exists(path);
  if (!text) return std::nullopt;
  if (!velto_core::is_valid_utf8(*text)) {
    throw Error("reading " + path.string(), Error("stream did not contain valid UTF-8"));
  }
  const std::string_view name = velto_core::trim_unicode_space(*text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

void write_active_session(std::string_view name) {
  const fs::path path = active_session_path();
  // The directory also holds the credentials: private, like every directory we make there.
  platform::create_dirs(path.parent_path(), 0700);
  util::write_file_atomic(path, name, 0644);
}

void clear_active_session(std::string_view session) noexcept {
  try {
    // Both sides are trimmed. A missing or blank file reads as nullopt, which never equals the
    // given name, so nothing is removed.
    if (read_active_session() != velto_core::trim_unicode_space(session)) return;
    std::error_code ignored;
    fs::remove(active_session_path(), ignored);
  } catch (...) {
  }
}

}  // namespace velto::func
