#pragma once
// A sandboxed shell's workspace: the host paths the shell may still read or write, the private
// home of an isolated shell with its links to the agents' host state, and the environment
// changes. All of it is decided and created in the parent before fork, from plain inputs
// (terminal/ fills them from its child configuration); the forked child then only enters the
// workspace and applies the prepared confinement (sandbox/apply).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/allow_list.hpp"
#include "sandbox/mode.hpp"
#include "sandbox/never_allowed.hpp"

namespace velto::sandbox {

// What the workspace of one shell is made from, besides the host.
struct WorkspaceRequest {
  std::filesystem::path workspace;
  bool read_only = false;
  SandboxMode mode = SandboxMode::Isolated;
  SandboxAuthBridges auth;                 // the agents an isolated shell may reach
  std::optional<std::string> hooks_dir;    // the shell's hooks, kept writable
  std::optional<std::string> sidecar_dir;  // the shell's own sidecar directory, kept writable
  // The per-user runtime directory, shared with the shell's wrappers; absent: none usable.
  std::optional<std::filesystem::path> runtime_dir;
  // Where viewers' uploads land, readable so the shell can take them; absent: none.
  std::optional<std::filesystem::path> upload_dir;
};

// A symbolic link to make inside the workspace: `link` points at `host`.
struct SandboxLink {
  std::filesystem::path host;
  std::filesystem::path link;
  friend bool operator==(const SandboxLink&, const SandboxLink&) = default;
};

// True for names that look like they hold a credential (API keys, tokens, secrets, passwords,
// the ssh agent's socket).
bool is_sensitive_env_var(std::string_view name);

// True for a value that holds a URL with a password in it ("postgres://user:pass@host/db").
bool url_with_password(std::string_view value);

// `env` ("NAME=value" entries) without the variables is_sensitive_env_var names and those
// whose value url_with_password finds a password in: what isolated sandboxed shells, the
// browser and the clipboard's keeper get.
std::vector<std::string> without_credentials(std::vector<std::string> env);

// Appends `path` when it exists (links followed) and no equal path is listed yet.
void push_existing_path(std::vector<std::filesystem::path>& list,
                        const std::filesystem::path& path);

// Appends the pair when the host path exists and the same pair is not listed yet.
void add_sandbox_link(std::vector<SandboxLink>& links, const std::filesystem::path& host,
                      const std::filesystem::path& link);

// The isolated shell's own directories, all under <workspace>/.velto.
struct PrivateDirs {
  std::filesystem::path home, config, cache, state, data, tmp;
};
PrivateDirs private_dirs(const std::filesystem::path& workspace);

// What the confinement depends on outside the shell's configuration.
struct SandboxHost {
  std::optional<std::filesystem::path> home;         // absent: unknown
  std::optional<std::filesystem::path> runtime_dir;  // shared coordination files
  std::optional<std::filesystem::path> data_dir;     // the tool manager's data
  std::optional<std::filesystem::path> claude_tmp;   // "/tmp/claude-<uid>", checked as ours
  SandboxConfig allow_list;
  std::optional<std::string> allow_list_error;  // why the allow-list file could not be read
  ProtectedPlaces protected_places;             // what the allow-list may never open up
};

// Reads the host facts for a shell whose environment (before confinement) is `env`: its HOME
// when absolute and valid UTF-8, the allow-list of that home (a file that cannot be read is
// none, and says why), what it may never open up, and, when the claude bridge can be on,
// "/tmp/claude-<uid>", created 0700 and kept only when it is a real directory of ours that
// nobody else may write.
SandboxHost read_sandbox_host(const WorkspaceRequest& request, const std::vector<std::string>& env);

struct ConfinementPlan {
  std::filesystem::path workspace;
  bool isolated = true;
  bool read_only = false;
  std::vector<std::filesystem::path> rw_paths;  // outside the workspace, read-write
  std::vector<std::filesystem::path> ro_paths;  // outside the workspace, read-only
  std::vector<SandboxLink> links;               // isolated shells only
  // The never-readable places a view of the host leaves out (see places_to_hide).
  std::vector<std::filesystem::path> hidden;
  // What the user should hear about this shell's sandbox: allow-list entries it does not get
  // and why, an allow-list that could not be read.
  std::vector<std::string> notices;
};

// The path lists and links for the shell's workspace. Of the allow-list only the usable entries
// count (see usable_entries).
ConfinementPlan plan_confinement(const WorkspaceRequest& request, const SandboxHost& host);

// Creates the private directories and the links of an isolated plan. Below the workspace no
// symbolic link is ever followed: a component of a private directory that is not a real one is
// moved aside (with a warning) and made anew, so a shell that replaced one can neither make
// this write outside nor keep the next shells from their homes; a link's directory that is no
// real one skips that link. Errors only skip.
void make_private_home(const ConfinementPlan& plan);

// Whether this process runs in a sandboxed shell: its environment names the workspace as
// confined_environment sets it.
bool in_sandboxed_shell();

// Makes the private temporary directory (<workspace>/.velto/tmp) as make_private_home makes
// it, for a shell of any mode: its path, or nothing when it cannot be made.
std::optional<std::filesystem::path> make_private_tmp(const ConfinementPlan& plan);

// The shell's environment once confined: VELTO_WORKSPACE, and for an isolated shell HOME, the
// XDG directories and TMPDIR inside the workspace, without any credential-like variable.
std::vector<std::string> confined_environment(std::vector<std::string> env,
                                              const ConfinementPlan& plan);

}  // namespace velto::sandbox
