// The one admission rule every road into a sandbox asks (approvals, `sandbox allow`,
// `--sandbox-allow`, allow-list entries at a shell's start, file requests, the workspace), for
// a user whose home, configuration and data lie in a directory of the test's own.
#include "sandbox/never_allowed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velto::sandbox {
namespace {

namespace fs = std::filesystem;

// The exact refusal texts never_allowed returns, compared whole.
constexpr const char* root = "the root directory is never allowed";
constexpr const char* home_or_above =
    "the home directory and the directories above it are never allowed";
constexpr const char* own = "velto's own files are never allowed";
// Returned only for read-write requests: the same places are allowed read-only below.
constexpr const char* hidden =
    "the home's hidden entries are never writable: programs outside the sandbox read them";
constexpr const char* user_programs =
    "the directories of the user's own programs are never writable";
constexpr const char* system = "system directories are never writable";

// Every key or credential refusal shares this prefix, followed by what the place holds.
std::string keys(std::string_view why) {
  return "keys and credentials are never allowed: " + std::string(why);
}

TEST(NeverAllowed, WritesOnlyWhereNothingRunsLaterAndReadsNoKeys) {
  testing::IsolatedHome isolated;
  // Resolved so that rows naming home compare with the resolved paths the refusals check, such as
  // the links below.
  const fs::path home = fs::canonical(isolated.dir / "home");
  const fs::path config = isolated.dir / "config";
  const fs::path runtime = isolated.dir / "runtime";
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / "projects" / "app" / ".git");
  fs::create_directories(home / ".local" / "bin");
  // Two links inside projects lead to .ssh and .local/bin, showing that a link is judged by the
  // place it leads to.
  fs::create_directory_symlink(home / ".ssh", home / "projects" / "keys-link");
  fs::create_directory_symlink(home / ".local" / "bin", home / "projects" / "bin-link");
  const testing::TempDir temp;
  // TMPDIR and XDG_RUNTIME_DIR point to fresh directories. The rows expect those directories and
  // the velto entries in them to count as velto's own.
  const testing::ScopedEnv tmpdir("TMPDIR", temp.path().string());
  const testing::TempDir user_runtime;
  const testing::ScopedEnv xdg_runtime("XDG_RUNTIME_DIR", user_runtime.path().string());
  // Built after both variables are set, with runtime passed in as velto's own runtime directory.
  const ProtectedPlaces places = protected_places(runtime);

  struct Row {
    fs::path path;
    bool writable;
    std::optional<std::string> refusal;  // nothing: allowed
  };
  // Each row is judged on its own. The same path can differ by mode: /etc and /opt are allowed
  // read-only but refused as system directories read-write. .local and .config are refused even
  // read-only because they hold the keyring and velto's stored key.
  const Row rows[] = {
      // Never at all.
      {"/", false, root},
      {home, false, home_or_above},
      {home.parent_path(), false, home_or_above},
      {"/proc/1/root", false, "/proc is never allowed"},
      {runtime, false, own},
      {isolated.dir / "data" / "velto", false, own},
      {temp.path(), true, own},  // holds every session's per-run directories
      {"/tmp/velto-hooks-1-x/tools-init.sh", false, own},
      {"/tmp/velto-upload-1-x", false, own},  // another session's uploads
      {user_runtime.path() / "velto-hooks-1-x", false, own},
      // Keys and credential stores, read-only too, and what holds them.
      {home / ".ssh", false, keys("SSH keys")},
      {home / ".ssh" / "id_ed25519", false, keys("SSH keys")},
      {home / "projects" / "keys-link", false, keys("SSH keys")},  // a link counts as its place
      {home / ".gnupg", false, keys("GnuPG keys")},
      {home / ".aws" / "credentials", false, keys("AWS credentials")},
      {home / ".netrc", false, keys("passwords for remote hosts (curl, git, ftp)")},
      {home / ".git-credentials", false, keys("git's stored passwords and tokens")},
      {home / ".pgpass", false, keys("PostgreSQL passwords")},
      {home / ".config" / "gh", false, keys("GitHub CLI tokens")},
      {home / ".docker", false, keys("container registry logins")},
      {home / ".kube" / "config", false, keys("Kubernetes cluster credentials")},
      {home / ".local" / "share" / "keyrings", false, keys("the desktop keyring")},
      {home / ".local", false, keys("the desktop keyring")},
      {home / ".mozilla" / "firefox", false, keys("Firefox profiles: saved passwords and cookies")},
      {home / ".config" / "google-chrome" / "Default", false,
       keys("Chrome profiles: saved passwords and cookies")},
      {home / ".config" / "chromium", false,
       keys("Chromium profiles: saved passwords and cookies")},
      {home / "Library" / "Application Support" / "Google" / "Chrome", false,
       keys("Chrome profiles: saved passwords and cookies")},
      {home / ".claude" / ".credentials.json", false, keys("Claude Code's login")},
      {home / ".claude", false, keys("Claude Code's login")},
      {home / ".codex" / "auth.json", false, keys("Codex's login")},
      {home / ".local" / "share" / "opencode" / "auth.json", false, keys("OpenCode's logins")},
      {home / ".bash_history", false, keys("a shell history")},
      {home / ".zsh_history", false, keys("a shell history")},
      {home / ".config" / "velto", false, keys("velto's configuration and stored key")},
      {home / ".config", false, keys("velto's configuration and stored key")},
      {config / "velto" / "credentials", false, keys("velto's configuration and stored key")},
      {"/etc/shadow", false, keys("password hashes")},
      {"/etc/gshadow", false, keys("group password hashes")},
      {"/etc/ssh/ssh_host_ed25519_key", false, keys("the host's SSH keys")},
      // Read-only, what holds none of them.
      {"/etc", false, std::nullopt},
      {"/etc/ssh", false, std::nullopt},
      {"/etc/ssh/sshd_config", false, std::nullopt},
      {"/opt", false, std::nullopt},
      {"/srv", false, std::nullopt},
      {home / ".bashrc", false, std::nullopt},
      {home / ".gitconfig", false, std::nullopt},
      {home / ".local" / "bin", false, std::nullopt},
      {home / "projects", false, std::nullopt},
      // Read-write: never what programs outside the sandbox run or read later.
      {home / ".local" / "bin", true, hidden},
      {home / ".local" / "bin" / "ls", true, hidden},
      {home / "projects" / "bin-link", true, hidden},
      {home / "bin", true, user_programs},
      {home / ".bash_aliases", true, hidden},
      {home / ".bashrc", true, hidden},
      {home / ".gitconfig", true, hidden},
      {home / ".vimrc", true, hidden},
      {home / ".config" / "autostart", true, hidden},
      {home / ".config" / "systemd" / "user", true, hidden},
      // XDG_CONFIG_HOME outside the home.
      {config / "autostart", true,
       "the configuration directory is never writable: programs outside the sandbox read it"},
      {home / "Library" / "LaunchAgents", true,
       "the home's Library is never writable: programs outside the sandbox read it"},
      {"/opt", true, system},
      {"/srv", true, system},
      {"/etc", true, system},
      {"/usr/local/bin", true, system},
      {"/var", true, system},
      {"/var/lib/x", true, system},
      {"/boot", true, system},
      {"/lib64", true, system},
      {"/bin", true, system},
      {"/sbin", true, system},
      {"/private/etc", true, system},
      {"/Library/LaunchAgents", true, system},
      // Read-write where nothing of the kind lies.
      {"/var/tmp", true, std::nullopt},
      {"/var/tmp/build", true, std::nullopt},
      {"/tmp/project", true, std::nullopt},
      {home / "projects", true, std::nullopt},
      {home / "projects" / "app", true, std::nullopt},
      {home / "projects" / "app" / ".git", true, std::nullopt},
  };
  // The trace names the path and the mode so a failing row can be found.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.string() + (row.writable ? " rw" : " ro"));
    EXPECT_EQ(never_allowed(row.path, row.writable, places), row.refusal);
  }
}

// What a view of the host leaves out: the never-readable places that exist, unless granted on
// purpose (an agent's login to its bridge) or holding what is granted.
TEST(NeverAllowed, PlacesToHideAreTheExistingNeverReadableOnesNotGrantedOnPurpose) {
  // The home holds some secret places and lacks others, such as .aws, so the test can tell
  // existing places from missing ones.
  testing::IsolatedHome isolated;
  const fs::path home = fs::canonical(isolated.dir / "home");
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / ".gnupg");
  testing::write_file(home / ".netrc", "machine x password y\n");
  testing::write_file(home / ".codex" / "auth.json", "{}");
  testing::write_file(home / ".claude" / ".credentials.json", "{}");
  fs::create_directories(home / "projects");
  // No runtime directory is given.
  const ProtectedPlaces places = protected_places(std::nullopt);
  // .claude is granted on purpose, so its credentials are not hidden. projects holds nothing
  // secret.
  const auto hide = places_to_hide(places, {home / "projects", home / ".claude"});
  const auto hidden_here = [&](const fs::path& path) {
    return std::find(hide.begin(), hide.end(), path) != hide.end();
  };
  EXPECT_TRUE(hidden_here(home / ".ssh"));
  EXPECT_TRUE(hidden_here(home / ".gnupg"));
  EXPECT_TRUE(hidden_here(home / ".netrc"));
  EXPECT_TRUE(hidden_here(home / ".codex" / "auth.json"));
  EXPECT_FALSE(hidden_here(home / ".claude" / ".credentials.json"));  // bridged
  EXPECT_FALSE(hidden_here(home / ".aws"));                           // not there
  // Every path returned exists. symlink_status is used so that a dangling link still counts.
  for (const fs::path& path : hide) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  // The system's password hashes stay hidden where /etc is allowed.
  if (fs::exists("/etc/shadow")) {
    const auto with_etc = places_to_hide(places, {"/etc"});
    EXPECT_NE(std::find(with_etc.begin(), with_etc.end(), "/etc/shadow"), with_etc.end());
  }
}

}  // namespace
}  // namespace velto::sandbox
