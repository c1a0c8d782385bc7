#include "sandbox/never_allowed.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "platform/env.hpp"
#include "platform/user_dirs.hpp"
#include "tools/dirs.hpp"

namespace velto::sandbox {

namespace fs = std::filesystem;

namespace {

struct PlaceRow {
  std::string_view path;  // relative to the home unless absolute
  std::string_view why;
};

// Keys and credential stores: never readable by a sandboxed shell or through the file panel,
// and left out of bubblewrap's view.
constexpr PlaceRow credential_stores[] = {
    {".ssh", "SSH keys"},
    {".gnupg", "GnuPG keys"},
    {".aws", "AWS credentials"},
    {".azure", "Azure CLI tokens"},
    {".config/gcloud", "Google Cloud credentials"},
    {".netrc", "passwords for remote hosts (curl, git, ftp)"},
    {".git-credentials", "git's stored passwords and tokens"},
    {".pgpass", "PostgreSQL passwords"},
    {".config/gh", "GitHub CLI tokens"},
    {".docker", "container registry logins"},
    {".kube", "Kubernetes cluster credentials"},
    {".local/share/keyrings", "the desktop keyring"},
    {"Library/Keychains", "the keychains"},
    {".mozilla", "Firefox profiles: saved passwords and cookies"},
    {"snap/firefox/common/.mozilla", "Firefox profiles: saved passwords and cookies"},
    {"Library/Application Support/Firefox", "Firefox profiles: saved passwords and cookies"},
    {".config/google-chrome", "Chrome profiles: saved passwords and cookies"},
    {"Library/Application Support/Google/Chrome", "Chrome profiles: saved passwords and cookies"},
    {".config/chromium", "Chromium profiles: saved passwords and cookies"},
    {"Library/Application Support/Chromium", "Chromium profiles: saved passwords and cookies"},
    // The agents' logins (granted only to a shell whose bridge to that agent is on).
    {".claude/.credentials.json", "Claude Code's login"},
    {".codex/auth.json", "Codex's login"},
    {".local/share/opencode/auth.json", "OpenCode's logins"},
    {".gemini/oauth_creds.json", "Gemini CLI's login"},
    // Passwords and tokens typed on command lines.
    {".bash_history", "a shell history"},
    {".zsh_history", "a shell history"},
    {".zhistory", "a shell history"},
    {".histfile", "a shell history"},
    {".sh_history", "a shell history"},
    {".local/share/fish/fish_history", "a shell history"},
    {".psql_history", "a database shell history"},
    {".mysql_history", "a database shell history"},
};

// Never read through the file panel nor by a sandboxed shell, though /etc is readable.
constexpr PlaceRow system_secret_files[] = {
    {"/etc/shadow", "password hashes"},
    {"/etc/gshadow", "group password hashes"},
    {"/etc/master.passwd", "password hashes"},
    {"/etc/ssh/ssh_host_*", "the host's SSH keys"},
};

constexpr std::string_view system_dirs_why = "system directories are never writable";
// What programs outside the sandbox run or read later.
constexpr PlaceRow never_writable_places[] = {
    {"bin", "the directories of the user's own programs are never writable"},
    {".local/bin", "the directories of the user's own programs are never writable"},
    // macOS keeps there what the hidden entries hold elsewhere (launch agents, settings).
    {"Library", "the home's Library is never writable: programs outside the sandbox read it"},
    {"/usr", system_dirs_why},
    {"/etc", system_dirs_why},
    {"/opt", system_dirs_why},
    {"/srv", system_dirs_why},
    {"/boot", system_dirs_why},
    {"/var", system_dirs_why},
    {"/lib", system_dirs_why},
    {"/lib32", system_dirs_why},
    {"/lib64", system_dirs_why},
    {"/libx32", system_dirs_why},
    {"/bin", system_dirs_why},
    {"/sbin", system_dirs_why},
    {"/dev", system_dirs_why},
    {"/sys", system_dirs_why},
    {"/run", system_dirs_why},
    {"/nix", system_dirs_why},
    {"/snap", system_dirs_why},
    {"/System", system_dirs_why},
    {"/Library", system_dirs_why},
    {"/Applications", system_dirs_why},
    {"/private/etc", system_dirs_why},
    {"/private/var", system_dirs_why},
};
// Beneath the system directories, the temporary ones a shell may be allowed to write.
constexpr std::string_view writable_system_places[] = {"/var/tmp", "/var/folders",
                                                       "/private/var/tmp", "/private/var/folders"};

constexpr std::string_view hidden_entries_why =
    "the home's hidden entries are never writable: programs outside the sandbox read them";
constexpr std::string_view config_dir_why =
    "the configuration directory is never writable: programs outside the sandbox read it";
constexpr std::string_view own_config_why = "velto's configuration and stored key";

// velto's per-run directories in the temporary directories.
constexpr std::string_view per_run_prefixes[] = {"velto-hooks-", "velto-runtime-",
                                                 "velto-sidecars-", "velto-upload-"};

// True for `path` itself and everything beneath `top`, compared by components.
bool within(const fs::path& path, const fs::path& top) {
  const fs::path relative = path.lexically_normal().lexically_relative(top.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

// The first component of `path` below `top`; nothing when `path` is not strictly beneath it.
std::optional<std::string> first_below(const fs::path& path, const fs::path& top) {
  if (!within(path, top)) return std::nullopt;
  const fs::path relative = path.lexically_normal().lexically_relative(top.lexically_normal());
  if (relative == ".") return std::nullopt;
  return relative.begin()->string();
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

void add_forms(std::vector<ProtectedPlace>& list, const fs::path& path, std::string_view why) {
  for (fs::path& form : forms_of(path)) list.push_back({std::move(form), std::string(why)});
}

template <class F>
void add_if_known(std::vector<ProtectedPlace>& list, std::string_view why, F&& find) {
  try {
    add_forms(list, find(), why);
  } catch (const std::exception&) {
    // Unknown here: nothing of it to protect.
  }
}

fs::path place_path(std::string_view path, const fs::path& home) {
  return path.starts_with('/') ? fs::path(path) : home / path;
}

// Whether `path` is `place` or beneath it; a last component "<prefix>*" of `place` stands for
// every entry of its directory whose name starts with <prefix>.
bool at_or_below_place(const fs::path& path, const fs::path& place) {
  const std::string name = place.filename().string();
  if (!name.ends_with('*')) return within(path, place);
  const auto first = first_below(path, place.parent_path());
  return first && first->starts_with(std::string_view(name).substr(0, name.size() - 1));
}

// Whether `path` is one of velto's per-run directories in a temporary directory, or lies in one.
bool in_per_run_dir(const fs::path& path, const std::vector<fs::path>& temp_dirs) {
  return std::any_of(temp_dirs.begin(), temp_dirs.end(), [&](const fs::path& temp) {
    const auto first = first_below(path, temp);
    return first &&
           std::any_of(std::begin(per_run_prefixes), std::end(per_run_prefixes),
                       [&](std::string_view prefix) { return first->starts_with(prefix); });
  });
}

std::optional<std::string> refusal_of(const fs::path& path, bool writable,
                                      const ProtectedPlaces& places) {
  if (path == "/") return "the root directory is never allowed";
  if (within(path, "/proc")) return "/proc is never allowed";
  // Both ways: a place itself, what lies in it, and what holds it.
  const auto touches = [&](const fs::path& place) {
    return within(path, place) || within(place, path);
  };
  if (std::any_of(places.homes.begin(), places.homes.end(),
                  [&](const fs::path& home) { return within(home, path); })) {
    return "the home directory and the directories above it are never allowed";
  }
  // A temporary directory holds velto's per-run directories, whether or not it holds the
  // runtime directory.
  if (std::any_of(places.own.begin(), places.own.end(), touches) ||
      in_per_run_dir(path, places.temp_dirs) ||
      std::any_of(places.temp_dirs.begin(), places.temp_dirs.end(),
                  [&](const fs::path& temp) { return within(temp, path); })) {
    return "velto's own files are never allowed";
  }
  for (const ProtectedPlace& secret : places.secrets) {
    if (touches(secret.path)) return "keys and credentials are never allowed: " + secret.why;
  }
  for (const ProtectedPlace& secret : places.system_secrets) {
    if (at_or_below_place(path, secret.path)) {
      return "keys and credentials are never allowed: " + secret.why;
    }
  }
  if (!writable) return std::nullopt;
  for (const fs::path& home : places.homes) {
    const auto first = first_below(path, home);
    if (first && first->starts_with('.')) return std::string(hidden_entries_why);
  }
  const bool excepted =
      std::any_of(places.writable_exceptions.begin(), places.writable_exceptions.end(),
                  [&](const fs::path& place) { return within(path, place); });
  for (const ProtectedPlace& place : places.never_writable) {
    if (within(place.path, path) || (!excepted && within(path, place.path))) return place.why;
  }
  return std::nullopt;
}

bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

ProtectedPlaces protected_places(const std::optional<fs::path>& runtime_dir) {
  ProtectedPlaces places;
  if (const auto found = platform::home_from_env()) {
    const fs::path& home = *found;
    add_forms(places.homes, home);
    add_forms(places.secrets, home / ".config" / "velto", own_config_why);
    for (const PlaceRow& row : credential_stores) {
      add_forms(places.secrets, place_path(row.path, home), row.why);
    }
    for (const PlaceRow& row : never_writable_places) {
      add_forms(places.never_writable, place_path(row.path, home), row.why);
    }
  } else {
    for (const PlaceRow& row : never_writable_places) {
      if (row.path.starts_with('/')) add_forms(places.never_writable, row.path, row.why);
    }
  }
  for (const PlaceRow& row : system_secret_files) {
    add_forms(places.system_secrets, row.path, row.why);
  }
  for (std::string_view place : writable_system_places) {
    add_forms(places.writable_exceptions, place);
  }
  if (const auto config = platform::config_dir()) {
    add_forms(places.secrets, *config / "velto", own_config_why);
    // Settings that programs outside the sandbox read, also where XDG_CONFIG_HOME moved them.
    add_forms(places.never_writable, *config, config_dir_why);
  }
  add_if_known(places.secrets, own_config_why,
               [] { return tools::tool_config_path().parent_path(); });
  try {
    add_forms(places.own, tools::velto_data_dir());
  } catch (const std::exception&) {
    // No data directory: nothing of it to protect.
  }
  if (runtime_dir) add_forms(places.own, *runtime_dir);
  add_forms(places.temp_dirs, platform::system_temp_dir());
  add_forms(places.temp_dirs, "/tmp");
  // The user's runtime directory holds the per-run directories when it is private; judged as
  // holding them whenever it is set, which protects at least as much.
  if (const auto runtime = platform::env_text("XDG_RUNTIME_DIR");
      runtime && fs::path(*runtime).is_absolute()) {
    add_forms(places.temp_dirs, *runtime);
  }
  return places;
}

std::optional<std::string> never_allowed(const fs::path& path, bool writable,
                                         const ProtectedPlaces& places) {
  for (const fs::path& form : forms_of(path)) {
    if (auto why = refusal_of(form, writable, places)) return why;
  }
  return std::nullopt;
}

std::vector<fs::path> places_to_hide(const ProtectedPlaces& places,
                                     const std::vector<fs::path>& given) {
  std::vector<fs::path> granted;
  for (const fs::path& path : given) add_forms(granted, path);
  std::vector<fs::path> hidden;
  // `inside_grant`: whether a place beneath a granted path counts as granted (an agent's login
  // in the state its bridge gives); the system's secret files never are.
  const auto consider = [&](const fs::path& place, bool inside_grant) {
    std::error_code ec;
    const fs::path real = fs::canonical(place, ec);
    if (ec || !exists_here(real)) return;
    const bool given_on_purpose =
        std::any_of(granted.begin(), granted.end(), [&](const fs::path& grant) {
          return within(grant, real) || within(grant, place) ||
                 (inside_grant && (within(real, grant) || within(place, grant)));
        });
    const bool listed = std::any_of(hidden.begin(), hidden.end(),
                                    [&](const fs::path& other) { return same_path(other, real); });
    if (!given_on_purpose && !listed) hidden.push_back(real);
  };
  for (const ProtectedPlace& secret : places.secrets) consider(secret.path, true);
  for (const ProtectedPlace& secret : places.system_secrets) {
    const std::string name = secret.path.filename().string();
    if (!name.ends_with('*')) {
      consider(secret.path, false);
      continue;
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(secret.path.parent_path(), ec)) {
      if (at_or_below_place(entry.path(), secret.path)) consider(entry.path(), false);
    }
  }
  return hidden;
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
        usable.skipped.push_back({entry, writable, "it now resolves to " + canonical.string()});
      } else if (auto why = never_allowed(entry, writable, places)) {
        usable.skipped.push_back({entry, writable, std::move(*why)});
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
