#pragma once
// A home of its own: HOME and the XDG directories point into a fresh temporary directory and
// velto's own directory overrides and XDG_RUNTIME_DIR are unset, so code that falls back to the
// user's directories never reaches the real ones. Every variable is put back when it goes away.
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velto::testing {

class IsolatedHome {
 public:
  // `absent`: the XDG directories are only named, so a test sees what the code creates. The
  // home is always there: a HOME that is not is no home at all, and the code would turn to the
  // account's real one.
  enum class Dirs { absent, created };

  explicit IsolatedHome(Dirs dirs = Dirs::absent) {
    constexpr std::pair<const char*, const char*> variables[] = {{"HOME", "home"},
                                                                 {"XDG_CONFIG_HOME", "config"},
                                                                 {"XDG_DATA_HOME", "data"},
                                                                 {"XDG_CACHE_HOME", "cache"},
                                                                 {"XDG_STATE_HOME", "state"}};
    for (const auto& [name, sub] : variables) {
      if (dirs == Dirs::created || std::string_view(name) == "HOME") {
        std::filesystem::create_directory(dir / sub);
      }
      env_.emplace_back(name, (dir / sub).string());
    }
    env_.emplace_back("VELTO_CONFIG_DIR", std::nullopt);
    env_.emplace_back("VELTO_DATA_DIR", std::nullopt);
    // The user's runtime directory is the real one: places made there would outlive the test.
    env_.emplace_back("XDG_RUNTIME_DIR", std::nullopt);
  }

  TempDir dir;  // home/, config/, data/, cache/ and state/ below it

 private:
  std::deque<ScopedEnv> env_;
};

}  // namespace velto::testing
