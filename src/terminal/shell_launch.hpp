#pragma once
// One shell's launch as one record, from the server's request to the fork: the controller makes
// it from a NewShell and the session's settings, the runner adds what it sets up just before the
// fork (the hooks and sidecar directories, the sandbox layer), and the child is planned from it.
// A value of the request (the directory, the history scope) is named where the record is made
// and where the value is used, never handed from one argument list to the next on the way.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/bwrap.hpp"
#include "sandbox/mode.hpp"

namespace velto::terminal {

// How the session's shells start: the program and what confines it. Made once by the main flow;
// each shell gets a copy of its own.
struct ShellSettings {
  std::string shell;                             // the program text
  std::optional<std::filesystem::path> sandbox;  // workspace; absent: unconfined
  bool sandbox_ro = false;
  sandbox::SandboxMode sandbox_mode = sandbox::SandboxMode::Isolated;
  sandbox::SandboxAuthBridges sandbox_auth;
  friend bool operator==(const ShellSettings&, const ShellSettings&) = default;
};

// The copy a shell created for an admin gets: same shell, no sandbox of any kind.
ShellSettings admin_copy(const ShellSettings& settings);

// Changes to the program's environment that every shell inherits (the session variables of
// the run loop): a value sets the name, no value removes it.
using EnvOverlay = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ShellLaunch {
  ShellSettings settings;
  // The shell's id in the session; without one the shell gets none of the session's variables
  // and no hooks (a plain shell).
  std::optional<std::uint32_t> shell_id;
  // The directory asked for; a sandboxed shell starts there only within its workspace.
  std::optional<std::string> cwd;
  // The viewer's history scope, for the shell's history and directory tools.
  std::optional<std::string> history_scope;
  // The token of the shell's escape sequences (VELTO_OSC_AUTH).
  std::optional<std::string> osc_auth;
  // The session's server, for the shell's velto wrapper.
  std::string server;
  // The session variables (set for every shell by the run loop).
  EnvOverlay session_env;

  // Set up by the runner just before the fork.
  std::optional<std::string> hooks_dir;
  // The shell's own sidecar directory (VELTO_SIDECAR_DIR), kept writable when sandboxed.
  std::optional<std::string> sidecar_dir;
  // Where the shell's wrappers coordinate (VELTO_RUNTIME_DIR): the user's shared runtime
  // directory, or for a sandboxed shell the one of its run's sandboxed shells alone, kept
  // writable. None: the directory could not be made.
  std::optional<std::string> runtime_dir;
  // How a sandboxed shell is confined, fixed when the session started: inside bubblewrap when
  // it names bwrap, else the process confines itself (Seatbelt, or Landlock on Linux).
  sandbox::SandboxLayer sandbox_layer;
};

}  // namespace velto::terminal
