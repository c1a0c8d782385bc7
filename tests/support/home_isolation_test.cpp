// Every test runs with a home and XDG directories of its own, so code that falls back to the
// user's directories (a warm-up started by a stream, a default path) never reaches the real
// ones. Tests that need particular directories still set their own on top.
#include <stdlib.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace {

struct IsolatedHome {
  velto::testing::TempDir dir;

  IsolatedHome() {
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      const auto path = dir / name;
      std::filesystem::create_directory(path);
      ::setenv(name, path.c_str(), 1);
    }
    ::unsetenv("VELTO_CONFIG_DIR");
    ::unsetenv("VELTO_DATA_DIR");
  }
};

const IsolatedHome isolated_home;

}  // namespace
