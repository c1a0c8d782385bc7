#pragma once
// The one admission rule of the sandbox: what a sandboxed shell, and the file panel of a
// sandboxed session, may be given beyond the workspace, whoever asks (a viewer's approval, the
// user's `sandbox allow` or `--sandbox-allow`, an entry found in the allow-list file at a shell's
// start, a file request) and what may be the workspace itself.
//
// Writing is allowed only where nothing that runs later outside the sandbox reads: never the
// home's hidden entries (start-up files, settings, autostart entries, user units) or anything
// below them, never the directories on the user's PATH in the home, never a system directory.
// Reading is allowed except for keys and credential stores and velto's own places. Never at all:
// the root directory, the home and what holds it, /proc. A path that holds a place refused to
// it is refused as the place would be; a few system files (the password hashes, the host keys)
// are refused only as themselves, so that /etc stays readable. Everything is judged with links
// resolved as well, so that a link to a protected place counts as that place.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/allow_list.hpp"

namespace velto::sandbox {

// A protected place and what the refusal says about it.
struct ProtectedPlace {
  std::filesystem::path path;
  std::string why;
};

// The places the rule protects, as data (protected_places fills them for this user).
struct ProtectedPlaces {
  std::vector<std::filesystem::path> homes;  // the home, as given and with links resolved
  std::vector<std::filesystem::path> own;    // velto's own directories
  // Directories holding velto's per-run directories ("velto-hooks-*", "velto-runtime-*",
  // "velto-sidecars-*", "velto-upload-*"), which are velto's own too.
  std::vector<std::filesystem::path> temp_dirs;
  // Keys and credential stores: never readable, nor what holds them.
  std::vector<ProtectedPlace> secrets;
  // Files of the system never read, though what holds them may be ("/etc"). A last component
  // ending in "*" names every entry of its directory that starts with what precedes the "*".
  std::vector<ProtectedPlace> system_secrets;
  // Never writable, nor what holds them (besides the home's hidden entries).
  std::vector<ProtectedPlace> never_writable;
  // Beneath a never-writable place, what may still be written (/var/tmp).
  std::vector<std::filesystem::path> writable_exceptions;
};

// The places of this process's user: HOME (when it counts, platform::home_from_env) with the
// credential stores in it, velto's configuration directories (the platform's, ~/.config's and
// $VELTO_CONFIG_DIR) with the stored key, its data directory, `runtime_dir`, the system
// temporary directory, /tmp and $XDG_RUNTIME_DIR for the per-run directories, and the system's
// directories and secret files. Blocking: resolves links.
ProtectedPlaces protected_places(const std::optional<std::filesystem::path>& runtime_dir);

// Why `path` may never be given, read-only or (`writable`) read-write; nothing when it may.
// Judged on the path as given and with its links resolved as far as it exists. Blocking.
std::optional<std::string> never_allowed(const std::filesystem::path& path, bool writable,
                                         const ProtectedPlaces& places);

// The places that exist of those never readable (keys, credential stores, velto's
// configuration, the system's secret files), with their links resolved, except those holding
// one of `given` and, but for the system's files, those at or beneath one (granted on purpose,
// as an agent's login is with its bridge): what a view of the host can leave out entirely.
// Blocking.
std::vector<std::filesystem::path> places_to_hide(const ProtectedPlaces& places,
                                                  const std::vector<std::filesystem::path>& given);

// The form an allow-list entry is stored in: absolute, with its links resolved as far as the
// path exists, so that it keeps naming what was approved. Blocking.
std::filesystem::path stored_form(const std::filesystem::path& path);

// The allow-list's entries that a shell gets: those that exist, still resolve to themselves (an
// entry that now passes through a link leads elsewhere than what was allowed) and are not
// never_allowed. `skipped` says, for each other entry but the missing ones, why.
struct SkippedEntry {
  std::filesystem::path path;
  bool writable = false;  // which of the lists holds it
  std::string why;
};
struct UsableEntries {
  std::vector<std::filesystem::path> ro;
  std::vector<std::filesystem::path> rw;
  std::vector<SkippedEntry> skipped;
};
UsableEntries usable_entries(const SandboxConfig& list, const ProtectedPlaces& places);

}  // namespace velto::sandbox
