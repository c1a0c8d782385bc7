#pragma once
// The Seatbelt profile that confines a shell to its workspace: everything but the file system
// is allowed; files are readable in the system directories, read-write on the terminal devices
// and the per-user temporary directories, and opened on the workspace and the extra paths.
#include <filesystem>
#include <string>
#include <vector>

namespace velto::sandbox {

// A path as the profile quotes it: converted to text lossily, then "\" written as "\\" and
// '"' as '\"'.
std::string profile_path_text(const std::filesystem::path& path);

// The profile text. The workspace is read-only when `read_only`; read-write extras that are
// existing regular files and read-only extras that are not existing directories get literal
// rules, the others subpath rules.
std::string build_sbpl_profile(const std::filesystem::path& workspace,
                               const std::vector<std::filesystem::path>& rw_paths,
                               const std::vector<std::filesystem::path>& ro_paths, bool read_only);

// The workspace in canonical form, or as given when it cannot be canonicalised.
std::filesystem::path canonical_or_given(const std::filesystem::path& path);

}  // namespace velto::sandbox
