#pragma once
// A private home for a run of the real velto binary: its own HOME and XDG directories, and
// recording stand-ins for every program the session may start on the desktop (browser,
// clipboard, device name), first on PATH.
#include <string>
#include <vector>

#include "support/fake_commands.hpp"
#include "support/temp_dir.hpp"

namespace velto::testing {

struct BinaryHome {
  BinaryHome();

  // The binary's environment: the home, the fakes' PATH, /bin/sh and a dumb terminal; each
  // "NAME=value" of `extra` is set on top.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;

  TempDir home;
  FakeCommands fakes;
};

}  // namespace velto::testing
