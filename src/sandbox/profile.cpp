/*
 * Builds the Seatbelt profile text for a sandboxed shell. It starts from a fixed base that denies
 * by default and grants non-file operations, reads of system directories, and read-write on
 * terminal devices and per-user temporary directories. Rules for the workspace and extra paths are
 * appended after it. Each rule goes through append_rule, which escapes its path with
 * profile_path_text.
 */
#include "sandbox/profile.hpp"

#include <fmt/format.h>

#include <string_view>
#include <system_error>

#include "velto_core/utf8.hpp"

namespace velto::sandbox {

namespace fs = std::filesystem;

namespace {

// Under (deny default), any file access these rules and the appended ones do not match is refused.
constexpr std::string_view fixed_profile = R"((version 1)
(deny default)

;; Allow all non-file operations (we only restrict filesystem)
;; MUST use wildcards — specific sub-ops miss undocumented operations
(allow process*)
(allow signal)
(allow sysctl*)
(allow mach*)
(allow ipc*)
(allow system*)

;; Allow network access
(allow network*)

;; Allow file metadata globally (stat, lstat, etc.)
(allow file-read-metadata)

;; Allow reading system directories (for binary execution)
(allow file-read*
    (subpath "/usr")
    (subpath "/bin")
    (subpath "/sbin")
    (subpath "/lib")
    (subpath "/etc")
    (subpath "/dev")
    (subpath "/private/etc")
    (subpath "/private/var/db")
    (subpath "/System")
    (subpath "/Library")
    (subpath "/Applications")
    (subpath "/var")
    (subpath "/private/var")
    (literal "/")
    (subpath "/usr/local")
    (subpath "/opt/homebrew")
    (subpath "/opt/local")
    (subpath "/nix")
)

;; Allow dlopen() of native modules (.node addons in ~/.claude, etc.).
;; file-map-executable is NOT covered by file-read* — it's a separate
;; macOS sandbox operation required for mmap(PROT_EXEC).
(allow file-map-executable)

;; Allow ioctl globally (terminal size, etc.)
(allow file-ioctl)

;; Allow pty/tty access
(allow file-read* file-write*
    (regex #"/dev/tty.*")
    (regex #"/dev/pty.*")
    (literal "/dev/ptmx")
    (literal "/dev/null")
    (literal "/dev/zero")
    (literal "/dev/urandom")
    (literal "/dev/random")
)

;; Allow read-write to macOS per-user temp/cache dirs (/var/folders/...).
;; Many tools (codex, curl, etc.) use NSTemporaryDirectory() which
;; resolves to /private/var/folders/<hash>/T/ regardless of TMPDIR.
(allow file-read* file-write*
    (subpath "/var/folders")
    (subpath "/private/var/folders")
)
)";

// `operations` is an allow form left open; the format adds the filter and the closing parenthesis.
// For example, "(allow file-read*", "literal" and /a/f give "(allow file-read*\n    (literal
// \"/a/f\")\n)\n".
void append_rule(std::string& out, std::string_view operations, std::string_view kind,
                 const fs::path& path) {
  out += fmt::format("{}\n    ({} \"{}\")\n)\n", operations, kind, profile_path_text(path));
}

}  // namespace

std::string profile_path_text(const fs::path& path) {
  std::string out;
  // Escaping keeps a quote in a path from ending the profile's string early. For example, a\b"c
  // becomes a\\b\"c.
  for (const char c : velto_core::lossy_utf8(path.native())) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Any failure, such as a missing path or a denied lookup, returns the path unchanged, so the
// workspace still gets a rule.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code error;
  auto canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

std::string build_sbpl_profile(const fs::path& workspace, const std::vector<fs::path>& rw_paths,
                               const std::vector<fs::path>& ro_paths, bool read_only) {
  std::string out(fixed_profile);
  // Left open on purpose; append_rule closes it.
  const std::string_view workspace_operations =
      read_only ? "(allow file-read*" : "(allow file-read* file-write*";

  const fs::path canonical = canonical_or_given(workspace);
  out += "\n;; Workspace access\n";
  append_rule(out, workspace_operations, "subpath", canonical);
  // Seatbelt matches resolved paths; the given form covers lookups that keep it (on macOS
  // /tmp/w is /private/tmp/w).
  if (velto_core::lossy_utf8(workspace.native()) != velto_core::lossy_utf8(canonical.native())) {
    append_rule(out, workspace_operations, "subpath", workspace);
  }

  // Only a path that is known to be a regular file gets a literal rule. With the error_code
  // overload, a failed check reads as false, so a missing path gets a subpath rule.
  for (const auto& path : rw_paths) {
    std::error_code error;
    const bool file = fs::is_regular_file(path, error);
    out += "\n;; Extra rw path\n";
    append_rule(out, "(allow file-read* file-write*", file ? "literal" : "subpath", path);
  }
  // Here a failed check also reads as not a directory, so a missing read-only path gets a literal
  // rule.
  for (const auto& path : ro_paths) {
    std::error_code error;
    const bool dir = fs::is_directory(path, error);
    out += dir ? "\n;; Config dir (ro)\n" : "\n;; Config file (ro)\n";
    append_rule(out, "(allow file-read*", dir ? "subpath" : "literal", path);
  }
  return out;
}

}  // namespace velto::sandbox
