#include "sandbox/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <span>
#include <system_error>
#include <utility>

#include "platform/env.hpp"
#include "platform/no_links.hpp"
#include "platform/user_dirs.hpp"
#include "tools/dirs.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "velto_core/process.hpp"
#include "velto_core/utf8.hpp"

namespace velto::sandbox {

namespace fs = std::filesystem;
using util::OwnedFd;

namespace {

constexpr const char* workspace_variable = "VELTO_WORKSPACE";

constexpr std::string_view sensitive_names[] = {
    "VELTO_TOKEN",
    "GITHUB_TOKEN",
    "AZURE_API_KEY",
    "GEMINI_API_KEY",
    "GOOGLE_API_KEY",
    "OPENAI_API_KEY",
    "ANTHROPIC_API_KEY",
    "OPENROUTER_API_KEY",
    "AZURE_OPENAI_API_KEY",
    "GOOGLE_APPLICATION_CREDENTIALS",
    // Not a secret itself, but the way to the agent that signs with the user's keys.
    "SSH_AUTH_SOCK",
};
constexpr std::string_view sensitive_prefixes[] = {
    "ANTHROPIC_", "AWS_",    "AZURE_",  "GCP_",        "GEMINI_",
    "GITHUB_",    "GOOGLE_", "OPENAI_", "OPENROUTER_",
};
constexpr std::string_view secret_words[] = {"KEY", "TOKEN", "SECRET", "CREDENTIAL"};
// PGPASSWORD as well as DB_PASSWORD; MYSQL_PWD, but not OLDPWD.
constexpr std::string_view sensitive_suffixes[] = {
    "_API_KEY", "_ACCESS_KEY", "PASSWORD",       "_PWD",   "_PRIVATE_KEY",
    "_SECRET",  "_SECRET_KEY", "_SESSION_TOKEN", "_TOKEN",
};

// The user's shell start-up files a trusted shell reads from the real home.
constexpr std::string_view host_rc_files[] = {
    ".zshenv",     ".zshrc",   ".zprofile", ".bashrc", ".bash_profile",
    ".bash_login", ".profile", ".inputrc",  ".editrc",
};

// One piece of an agent's host state: where it lives under the host home, and where an
// isolated shell's private directories link to it.
struct BridgePath {
  std::string_view host;
  fs::path PrivateDirs::*base;
  std::string_view link;
};
constexpr BridgePath claude_paths[] = {
    {".claude", &PrivateDirs::home, ".claude"},
    {".claude.json", &PrivateDirs::home, ".claude.json"},
    {".claude.json.backup", &PrivateDirs::home, ".claude.json.backup"},
    {".config/claude", &PrivateDirs::config, "claude"},
    {"Library/Application Support/claude", &PrivateDirs::home,
     "Library/Application Support/claude"},
    {"Library/Application Support/Claude", &PrivateDirs::home,
     "Library/Application Support/Claude"},
};
constexpr BridgePath codex_paths[] = {{".codex", &PrivateDirs::home, ".codex"}};
constexpr BridgePath opencode_paths[] = {
    {".opencode", &PrivateDirs::home, ".opencode"},
    {".config/opencode", &PrivateDirs::config, "opencode"},
    {".local/share/opencode", &PrivateDirs::data, "opencode"},
};

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool listed(const std::vector<fs::path>& list, const fs::path& path) {
  return std::any_of(list.begin(), list.end(),
                     [&](const fs::path& entry) { return same_path(entry, path); });
}

void push_unique(std::vector<fs::path>& list, const fs::path& path) {
  if (!listed(list, path)) list.push_back(path);
}

fs::path canonical_or_plain(const fs::path& path) {
  std::error_code ignored;
  fs::path canonical = fs::canonical(path, ignored);
  return ignored ? path : canonical;
}

// A directory under the shared /tmp that another user could have put there first: kept only
// when it is a real directory of ours that nobody else may write.
std::optional<fs::path> own_tmp_dir(const fs::path& path, mode_t mode) {
  (void)::mkdir(path.c_str(), mode);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  return canonical_or_plain(path);
}

std::optional<fs::path> host_home(const std::vector<std::string>& env) {
  // A relative HOME would name one place here and another in the child, which runs in the
  // workspace.
  return platform::usable_home(velto_core::env_lookup(env, "HOME"));
}

// The path below the workspace, or nothing when `path` is not beneath it.
std::optional<fs::path> below_workspace(const fs::path& path, const fs::path& workspace) {
  fs::path relative = path.lexically_relative(workspace);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative;
}

std::optional<std::string> read_link_at(int dir, const char* name) {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlinkat(dir, name, buffer.data(), buffer.size());
  if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Makes `link.link` point at `link.host` unless something worth keeping is already there.
void make_link(int workspace_fd, const fs::path& workspace, const SandboxLink& link) {
  if (!path_exists(link.host)) return;
  const auto relative = below_workspace(link.link, workspace);
  if (!relative || !relative->has_filename()) return;
  OwnedFd dir = platform::open_dir_below(workspace_fd, relative->parent_path());
  if (!dir) return;
  const fs::path filename = relative->filename();
  const char* name = filename.c_str();
  const char* target = link.host.c_str();
  struct stat st {};
  if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) (void)::symlinkat(target, dir.get(), name);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    // Only an empty directory can be removed: one with entries stays.
    if (::unlinkat(dir.get(), name, AT_REMOVEDIR) != 0) return;
  } else if (S_ISLNK(st.st_mode)) {
    const auto current = read_link_at(dir.get(), name);
    if (current && same_path(*current, link.host)) return;
    if (::unlinkat(dir.get(), name, 0) != 0) return;
  } else if (S_ISREG(st.st_mode)) {
    if (st.st_size != 0 || ::unlinkat(dir.get(), name, 0) != 0) return;
  }
  (void)::symlinkat(target, dir.get(), name);
}

void set_variable(std::vector<std::string>& env, std::string_view name, const fs::path& value) {
  // A value with a NUL byte cannot reach the shell whole; leave it out.
  const std::string& text = value.native();
  velto_core::env_set(
      env, name,
      text.find('\0') == std::string::npos ? std::optional<std::string_view>(text) : std::nullopt);
}

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

bool contains_any(std::string_view text, std::span<const std::string_view> words,
                  bool (*match)(std::string_view, std::string_view)) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return match(text, word); });
}

}  // namespace

bool url_with_password(std::string_view value) {
  for (auto at = value.find("://"); at != std::string_view::npos; at = value.find("://", at + 3)) {
    std::string_view authority = value.substr(at + 3);
    authority = authority.substr(0, authority.find_first_of("/?# \t\n"));
    const auto user_end = authority.rfind('@');
    if (user_end != std::string_view::npos &&
        authority.substr(0, user_end).find(':') != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool is_sensitive_env_var(std::string_view name) {
  if (name.size() <= 3 || !velto_core::is_valid_utf8(name)) return false;
  const std::string upper = ascii_upper(name);
  const std::string_view text = upper;
  if (contains_any(text, sensitive_names,
                   [](std::string_view t, std::string_view w) { return t == w; })) {
    return true;
  }
  if (contains_any(text, sensitive_prefixes,
                   [](std::string_view t, std::string_view w) { return t.starts_with(w); }) &&
      contains_any(text, secret_words, [](std::string_view t, std::string_view w) {
        return t.find(w) != std::string_view::npos;
      })) {
    return true;
  }
  return contains_any(text, sensitive_suffixes,
                      [](std::string_view t, std::string_view w) { return t.ends_with(w); });
}

void push_existing_path(std::vector<fs::path>& list, const fs::path& path) {
  if (path_exists(path)) push_unique(list, path);
}

void add_sandbox_link(std::vector<SandboxLink>& links, const fs::path& host, const fs::path& link) {
  if (!path_exists(host)) return;
  SandboxLink pair{host, link};
  if (std::find(links.begin(), links.end(), pair) == links.end()) links.push_back(pair);
}

PrivateDirs private_dirs(const fs::path& workspace) {
  const fs::path base = workspace / ".velto";
  return {base / "home",  base / "config", base / "cache",
          base / "state", base / "data",   base / "tmp"};
}

SandboxHost read_sandbox_host(const WorkspaceRequest& request,
                              const std::vector<std::string>& env) {
  SandboxHost host;
  host.home = host_home(env);
  host.runtime_dir = request.runtime_dir;
  try {
    host.data_dir = tools::velto_data_dir();
  } catch (const std::exception&) {
    // No data directory: nothing of the tool manager to show the shell.
  }
  const bool claude = request.mode == SandboxMode::Trusted || request.auth.claude;
  std::optional<fs::path> file = SandboxConfig::path();
  if (host.home) {
    if (claude) host.claude_tmp = own_tmp_dir("/tmp/claude-" + std::to_string(::getuid()), 0700);
    file = *host.home / ".config" / "velto" / "sandbox_paths.json";
  }
  if (file) {
    try {
      host.allow_list = SandboxConfig::load_strict_from_path(*file);
    } catch (const std::exception& e) {
      host.allow_list_error = error_chain(e);
    }
  }
  host.protected_places = protected_places(host.runtime_dir);
  return host;
}

ConfinementPlan plan_confinement(const WorkspaceRequest& request, const SandboxHost& host) {
  ConfinementPlan plan;
  plan.workspace = request.workspace;
  plan.isolated = request.mode == SandboxMode::Isolated;
  plan.read_only = request.read_only;
  const PrivateDirs dirs = private_dirs(plan.workspace);

  if (request.hooks_dir) push_unique(plan.rw_paths, *request.hooks_dir);
  if (request.sidecar_dir) push_unique(plan.rw_paths, *request.sidecar_dir);
  if (host.runtime_dir) push_unique(plan.rw_paths, *host.runtime_dir);

  if (host.home) {
    const fs::path& home = *host.home;
    SandboxAuthBridges bridges{true, true, true};
    if (plan.isolated) {
      bridges = request.auth;
    } else {
      for (std::string_view rc : host_rc_files) push_existing_path(plan.ro_paths, home / rc);
    }
    push_existing_path(plan.ro_paths, home / ".oh-my-zsh");
    if (plan.isolated) add_sandbox_link(plan.links, home / ".oh-my-zsh", dirs.home / ".oh-my-zsh");

    const auto bridge = [&](std::span<const BridgePath> paths, const fs::path* extra) {
      for (const auto& path : paths) push_existing_path(plan.rw_paths, home / path.host);
      if (extra) push_existing_path(plan.rw_paths, *extra);
      if (!plan.isolated) return;
      for (const auto& path : paths) {
        add_sandbox_link(plan.links, home / path.host, dirs.*path.base / path.link);
      }
    };
    if (bridges.claude) bridge(claude_paths, host.claude_tmp ? &*host.claude_tmp : nullptr);
    if (bridges.codex) bridge(codex_paths, nullptr);
    if (bridges.opencode) bridge(opencode_paths, nullptr);
  }

  if (host.data_dir) push_existing_path(plan.ro_paths, *host.data_dir);
  if (request.upload_dir) push_existing_path(plan.ro_paths, *request.upload_dir);
  if (host.allow_list_error) {
    plan.notices.push_back("the allow-list cannot be read, so none of its paths is allowed: " +
                           *host.allow_list_error);
  }
  UsableEntries allowed = usable_entries(host.allow_list, host.protected_places);
  for (const auto& path : allowed.ro) push_unique(plan.ro_paths, path);
  for (const auto& path : allowed.rw) push_unique(plan.rw_paths, path);
  for (const auto& skipped : allowed.skipped) {
    plan.notices.push_back("allowed path skipped: " + skipped.path.string() + ": " + skipped.why);
  }
  std::vector<fs::path> given = {plan.workspace};
  given.insert(given.end(), plan.rw_paths.begin(), plan.rw_paths.end());
  given.insert(given.end(), plan.ro_paths.begin(), plan.ro_paths.end());
  plan.hidden = places_to_hide(host.protected_places, given);
  return plan;
}

namespace {

// The workspace, opened to make directories below it; empty when it cannot be. The workspace
// itself is the user's choice and may be reached through a link; nothing below it is.
OwnedFd open_workspace(const fs::path& workspace) {
  if (workspace.native().find('\0') != std::string::npos) return OwnedFd();
  return OwnedFd(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Makes each of `dirs` below the workspace, moving aside what a shell put in their way; true
// when all of them are there.
bool make_dirs_below(int workspace_fd, const fs::path& workspace,
                     std::initializer_list<const fs::path*> dirs) {
  std::vector<fs::path> moved;
  bool made = true;
  for (const fs::path* dir : dirs) {
    const auto relative = below_workspace(*dir, workspace);
    made = relative && platform::replace_dir_below(workspace_fd, *relative, moved) && made;
  }
  for (const fs::path& aside : moved) {
    console::warn_user("sandbox", "not a directory, moved aside: " +
                                      console::escape_control((workspace / aside).string()));
  }
  return made;
}

}  // namespace

void make_private_home(const ConfinementPlan& plan) {
  if (!plan.isolated) return;
  const OwnedFd workspace = open_workspace(plan.workspace);
  if (!workspace) return;
  const PrivateDirs dirs = private_dirs(plan.workspace);
  (void)make_dirs_below(
      workspace.get(), plan.workspace,
      {&dirs.home, &dirs.config, &dirs.cache, &dirs.state, &dirs.data, &dirs.tmp});
  for (const auto& link : plan.links) make_link(workspace.get(), plan.workspace, link);
}

std::optional<fs::path> make_private_tmp(const ConfinementPlan& plan) {
  const OwnedFd workspace = open_workspace(plan.workspace);
  if (!workspace) return std::nullopt;
  const fs::path tmp = private_dirs(plan.workspace).tmp;
  if (!make_dirs_below(workspace.get(), plan.workspace, {&tmp})) return std::nullopt;
  return tmp;
}

bool in_sandboxed_shell() { return platform::env_text(workspace_variable).has_value(); }

std::vector<std::string> confined_environment(std::vector<std::string> env,
                                              const ConfinementPlan& plan) {
  set_variable(env, workspace_variable, plan.workspace);
  if (!plan.isolated) return env;
  const PrivateDirs dirs = private_dirs(plan.workspace);
  set_variable(env, "HOME", dirs.home);
  set_variable(env, "XDG_CONFIG_HOME", dirs.config);
  set_variable(env, "XDG_CACHE_HOME", dirs.cache);
  set_variable(env, "XDG_STATE_HOME", dirs.state);
  set_variable(env, "XDG_DATA_HOME", dirs.data);
  set_variable(env, "TMPDIR", dirs.tmp);
  return without_credentials(std::move(env));
}

std::vector<std::string> without_credentials(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& entry) {
    const auto eq = entry.find('=');
    const std::string_view whole = entry;
    return is_sensitive_env_var(whole.substr(0, eq)) ||
           (eq != std::string_view::npos && url_with_password(whole.substr(eq + 1)));
  });
  return env;
}

}  // namespace velto::sandbox
