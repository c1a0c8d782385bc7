#include "sandbox/never_allowed.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "platform/user_dirs.hpp"
#include "sandbox/apply.hpp"
#include "tools/dirs.hpp"

namespace velto::sandbox {

namespace fs = std::filesystem;

namespace {

// The shell start-up files in a home: what a shell outside the sandbox runs later.
constexpr std::string_view startup_files[] = {
    ".zshenv",       ".zshrc",      ".zprofile",    ".zlogin",  ".zlogout", ".bashrc",
    ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".inputrc", ".editrc",
};
constexpr std::string_view secret_dirs[] = {".ssh", ".gnupg", ".aws"};
// velto's per-run directories in the temporary directories.
constexpr std::string_view per_run_prefixes[] = {"velto-hooks-", "velto-runtime-",
                                                 "velto-sidecars-"};
// Beneath the system directories, the temporary ones a shell may be allowed to write.
constexpr std::string_view writable_system_places[] = {"/var/tmp", "/var/folders",
                                                       "/private/var/folders"};

// True for `path` itself and everything beneath `top`, compared by components.
bool within(const fs::path& path, const fs::path& top) {
  const fs::path relative = path.lexically_normal().lexically_relative(top.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

// The path and, where it differs, the path with its links resolved as far as it exists.
std::vector<fs::path> forms_of(const fs::path& path) {
  std::vector<fs::path> forms{path.lexically_normal()};
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (!ec && !same_path(resolved, forms.front())) forms.push_back(resolved.lexically_normal());
  return forms;
}

void add_forms(std::vector<fs::path>& list, const fs::path& path) {
  for (fs::path& form : forms_of(path)) list.push_back(std::move(form));
}

template <class F>
void add_if_known(std::vector<fs::path>& list, F&& find) {
  try {
    add_forms(list, find());
  } catch (const std::exception&) {
    // Unknown here: nothing of it to protect.
  }
}

// Whether `path` is one of velto's per-run directories in a temporary directory, or lies in one.
bool in_per_run_dir(const fs::path& path, const std::vector<fs::path>& temp_dirs) {
  for (const fs::path& temp : temp_dirs) {
    if (!within(path, temp)) continue;
    const fs::path relative = path.lexically_normal().lexically_relative(temp.lexically_normal());
    if (relative == ".") continue;
    const std::string first = relative.begin()->string();
    if (std::any_of(std::begin(per_run_prefixes), std::end(per_run_prefixes),
                    [&](std::string_view prefix) { return first.starts_with(prefix); })) {
      return true;
    }
  }
  return false;
}

bool in_system_directory(const fs::path& path) {
  for (const std::string_view place : writable_system_places) {
    if (within(path, fs::path(place))) return false;
  }
  if (within(path, "/boot")) return true;
  const auto rules = system_rules();
  return std::any_of(rules.begin(), rules.end(), [&](const platform::FsRule& rule) {
    return rule.access != platform::FsAccess::Full && within(path, rule.path);
  });
}

std::optional<std::string> refusal_of(const fs::path& path, bool writable,
                                      const ProtectedPlaces& places) {
  if (path == "/") return "the root directory is never allowed";
  if (within(path, "/proc")) return "/proc is never allowed";
  // Both ways: a place itself, what lies in it, and what holds it.
  const auto touches = [&](const std::vector<fs::path>& list) {
    return std::any_of(list.begin(), list.end(), [&](const fs::path& place) {
      return within(path, place) || within(place, path);
    });
  };
  if (std::any_of(places.homes.begin(), places.homes.end(),
                  [&](const fs::path& home) { return within(home, path); })) {
    return "the home directory and the directories above it are never allowed";
  }
  // A temporary directory holds velto's per-run directories, whether or not it holds the
  // runtime directory.
  if (touches(places.own) || in_per_run_dir(path, places.temp_dirs) ||
      std::any_of(places.temp_dirs.begin(), places.temp_dirs.end(),
                  [&](const fs::path& temp) { return within(temp, path); })) {
    return "velto's own files are never allowed";
  }
  if (touches(places.secrets)) return "keys and credentials are never allowed";
  if (!writable) return std::nullopt;
  if (std::any_of(places.never_writable.begin(), places.never_writable.end(),
                  [&](const fs::path& place) { return within(place, path); })) {
    return "shell start-up files and the configuration directory are never writable";
  }
  if (in_system_directory(path)) return "system directories are never writable";
  return std::nullopt;
}

}  // namespace

ProtectedPlaces protected_places(const std::optional<fs::path>& runtime_dir) {
  ProtectedPlaces places;
  if (const auto found = platform::home_from_env()) {
    const fs::path& home = *found;
    add_forms(places.homes, home);
    add_forms(places.own, home / ".config" / "velto");
    for (std::string_view dir : secret_dirs) add_forms(places.secrets, home / dir);
    for (std::string_view file : startup_files) add_forms(places.never_writable, home / file);
    add_forms(places.never_writable, home / ".config");
  }
  if (const auto config = platform::config_dir()) {
    add_forms(places.own, *config / "velto");
    // The stored key, also where a link of a dotfile manager keeps it.
    add_forms(places.secrets, *config / "velto" / "credentials");
    add_forms(places.never_writable, *config);
  }
  add_if_known(places.own, [] { return tools::tool_config_path().parent_path(); });
  add_if_known(places.own, [] { return tools::velto_data_dir(); });
  if (runtime_dir) add_forms(places.own, *runtime_dir);
  add_forms(places.temp_dirs, platform::system_temp_dir());
  add_forms(places.temp_dirs, "/tmp");
  return places;
}

std::optional<std::string> never_allowed(const fs::path& path, bool writable,
                                         const ProtectedPlaces& places) {
  for (const fs::path& form : forms_of(path)) {
    if (auto why = refusal_of(form, writable, places)) return why;
  }
  return std::nullopt;
}

fs::path stored_form(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : resolved;
}

UsableEntries usable_entries(const SandboxConfig& list, const ProtectedPlaces& places) {
  UsableEntries usable;
  const auto take = [&](const std::vector<fs::path>& entries, bool writable,
                        std::vector<fs::path>& into) {
    for (const fs::path& entry : entries) {
      std::error_code ec;
      const fs::path canonical = fs::canonical(entry, ec);
      if (ec) continue;  // missing: nothing to open up
      if (!same_path(canonical, entry)) {
        usable.skipped.push_back(entry.string() + ": it now resolves to " + canonical.string());
      } else if (auto why = never_allowed(entry, writable, places)) {
        usable.skipped.push_back(entry.string() + ": " + *why);
      } else {
        into.push_back(entry);
      }
    }
  };
  take(list.allowed_ro, false, usable.ro);
  take(list.allowed_rw, true, usable.rw);
  return usable;
}

}  // namespace velto::sandbox
