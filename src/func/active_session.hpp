#pragma once
// The active-session file: the name of the session `velto func` addresses when neither
// --session nor a session shell's VELTO_SESSION names one. One per user, in
// <user config dir>/velto; each interactive session writes it when it opens and, when it ends,
// removes it only if it still names that session, so a session that ends never takes the file
// from another one still running.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::func {

// <user config dir>/velto/active-session; throws velto::Error "Could not determine config dir".
std::filesystem::path active_session_path();

// The stored name, trimmed; nothing when there is no file or it holds only white space.
// Throws velto::Error when the file exists but cannot be read as UTF-8 text.
std::optional<std::string> read_active_session();

// Replaces the file with `name` (no trailing newline), creating the directory when needed.
// Throws velto::Error.
void write_active_session(std::string_view name);

// Removes the file when it names `session` (compared as read back: trimmed); a file naming
// another session stays. Every failure is ignored. The file has no lock: a session that writes
// its name between the read and the removal loses it.
void clear_active_session(std::string_view session) noexcept;

}  // namespace velto::func
