#pragma once
// How the session's shells are launched.
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace velto::terminal
