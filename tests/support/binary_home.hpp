#pragma once
// A private home for a run of the real velto binary: its own HOME and XDG directories, and
// recording stand-ins for every program the session may start on the desktop (browser,
// clipboard, device name), first on PATH.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_commands.hpp"
#include "support/temp_dir.hpp"

namespace velto::testing {

// Where a home like a user's can lie: outside the temporary directory, which bubblewrap replaces
// with a sandboxed shell's own, and outside the system directories that every sandboxed shell
// may read. Beside the built program when that is such a place, else (for root) a directory of
// the tests' own in /srv; nothing when neither is.
std::optional<std::filesystem::path> outside_home_parent();

struct BinaryHome {
  BinaryHome();
  // With the home in `home_parent`.
  explicit BinaryHome(const std::filesystem::path& home_parent);

  // The binary's environment: the home, the fakes' PATH, /bin/sh and a dumb terminal; each
  // "NAME=value" of `extra` is set on top.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;

  TempDir home;
  FakeCommands fakes;
};

}  // namespace velto::testing
