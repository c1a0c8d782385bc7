#pragma once
// The user's persistent sandbox allow-list: extra paths that sandboxed shells may read, or read
// and write, beyond their workspace. Every sandboxed shell reads it when it starts.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::sandbox {

// True when both paths have the same components: repeated separators, a trailing separator
// and "." components inside the path do not count ("/p", "/p/" and "/./p//" are one path).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

struct SandboxConfig {
  std::vector<std::filesystem::path> allowed_ro;  // readable
  std::vector<std::filesystem::path> allowed_rw;  // readable and writable

  // "$HOME/.config/velto/sandbox_paths.json"; nothing when HOME does not count
  // (platform::usable_home: unset, empty, relative or not UTF-8).
  static std::optional<std::filesystem::path> path();

  // For readers: a missing, unreadable or malformed file reads as two empty lists.
  static SandboxConfig load();
  static SandboxConfig load_from_path(const std::filesystem::path& file);

  // For writers, which save the whole list afterwards: no file is two empty lists, but a file
  // that exists and cannot be read or parsed throws velto::Error, so that it is never replaced
  // by a list without its former entries.
  static SandboxConfig load_strict();
  static SandboxConfig load_strict_from_path(const std::filesystem::path& file);

  // Appends to allowed_ro unless an equal path is in either list.
  void add_ro(std::filesystem::path p);
  // Removes equal entries from allowed_ro, then appends to allowed_rw unless already there.
  void add_rw(std::filesystem::path p);
  // Removes every entry equal to p from allowed_ro, then from allowed_rw.
  void deny(const std::filesystem::path& p);

  // Replaces the file whole (temp file + rename); nothing on success, else the error text
  // (also for a list too large for its readers, which is never written).
  std::optional<std::string> save() const;

  friend bool operator==(const SandboxConfig&, const SandboxConfig&) = default;
};

// The file's text: two-space indent, both keys in order, no newline at the end. Throws
// velto::Error "path contains invalid UTF-8 characters" when a path is not UTF-8.
std::string to_json(const SandboxConfig& config);

}  // namespace velto::sandbox
