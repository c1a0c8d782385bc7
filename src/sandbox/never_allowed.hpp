#pragma once
// What the allow-list may never open up to a sandboxed shell, whoever asks for it (a viewer's
// approval, the user's `sandbox allow`, an entry a shell wrote into the allow-list file itself):
// the home and every directory above it, velto's own directories (its configuration with the
// credentials and the allow-list itself, its data, its runtime and per-run directories), the
// user's keys and credentials, /proc, and for writing the shell start-up files, the
// configuration directory as a whole and the system directories. A path that holds one of these
// places is refused as the place itself would be. Everything is judged with links resolved, so
// that a link to a protected place counts as that place.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/allow_list.hpp"

namespace velto::sandbox {

struct ProtectedPlaces {
  std::vector<std::filesystem::path> homes;    // the home, as given and with links resolved
  std::vector<std::filesystem::path> own;      // velto's own directories
  std::vector<std::filesystem::path> secrets;  // keys and credentials
  std::vector<std::filesystem::path> never_writable;
  // Directories holding velto's per-run directories ("velto-hooks-*", "velto-runtime-*",
  // "velto-sidecars-*"), which are velto's own too.
  std::vector<std::filesystem::path> temp_dirs;
};

// The places of this process's user: HOME (when it counts, platform::home_from_env), velto's
// configuration directories (the platform's and ~/.config's, and $VELTO_CONFIG_DIR), its data
// directory, `runtime_dir`, and the system temporary directory and /tmp for the per-run
// directories. Blocking: resolves links.
ProtectedPlaces protected_places(const std::optional<std::filesystem::path>& runtime_dir);

// Why `path` may never be allowed, read-only or (`writable`) read-write; nothing when it may.
// Judged on the path as given and with its links resolved as far as it exists. Blocking.
std::optional<std::string> never_allowed(const std::filesystem::path& path, bool writable,
                                         const ProtectedPlaces& places);

// The form an allow-list entry is stored in: absolute, with its links resolved as far as the
// path exists, so that it keeps naming what was approved. Blocking.
std::filesystem::path stored_form(const std::filesystem::path& path);

// The allow-list's entries that a shell gets: those that exist, still resolve to themselves (an
// entry that now passes through a link leads elsewhere than what was allowed) and are not
// never_allowed. `skipped` says, for each other entry but the missing ones, why ("<path>: <why>").
struct UsableEntries {
  std::vector<std::filesystem::path> ro;
  std::vector<std::filesystem::path> rw;
  std::vector<std::string> skipped;
};
UsableEntries usable_entries(const SandboxConfig& list, const ProtectedPlaces& places);

}  // namespace velto::sandbox
