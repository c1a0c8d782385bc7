#pragma once
// Directories of ours at fixed names in shared places (the system temporary directory), where
// another local user could have made the name first: a directory is used only when it is a
// real one (no link) owned by us, and it is made private (0700) at every use, so that one
// opened up meanwhile (by a sandboxed shell, say) does not stay open.
#include <filesystem>
#include <string>

namespace velto::util {

// Makes `dir` with mkdir (its parent must exist), mode 0700 whatever the umask, when missing,
// and accepts it as described above, setting its mode back to 0700 when it differs. Returns its
// canonical path (the plain one when that cannot be had). Throws velto::Error with the cause
// alone ("creating it: <error>", "not a directory", "owned by another user", "writable by group
// or others" when its mode cannot be set); the caller names the directory. Blocking file work.
std::filesystem::path make_private_dir(const std::filesystem::path& dir);

// A new directory in `parent` named `stem` followed by random letters and digits, made with
// mkdir (mode 0700 whatever the umask) under a name nobody had, as mkdtemp makes one: a name
// someone else took meanwhile is passed over for another. Returns its canonical path (the plain
// one when that cannot be had). Throws velto::Error "creating <parent>/<stem>...: <error>".
// Blocking file work.
std::filesystem::path make_fresh_private_dir(const std::filesystem::path& parent,
                                             const std::string& stem);

}  // namespace velto::util
