// The places the tracker takes for writable by sandboxed shells, as the session's settings and
// the allow-list give them.
#include "app/agent_tracker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "sandbox/allow_list.hpp"
#include "shell/runtime_dir.hpp"
#include "support/isolated_home.hpp"
#include "support/scoped_env.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

TEST(AgentTracker, ShellWritablePlacesAreThoseTheSessionsSandboxedShellsGet) {
  testing::IsolatedHome isolated(testing::IsolatedHome::Dirs::created);
  const fs::path tmp = isolated.dir / "tmp";
  fs::create_directory(tmp);
  testing::ScopedEnv tmpdir("TMPDIR", tmp.string());
  const fs::path home = fs::canonical(isolated.dir / "home");
  for (const char* dir : {".claude", ".codex", "shared", "ws"}) fs::create_directory(home / dir);
  sandbox::SandboxConfig allowed;
  allowed.add_rw(home / "shared");
  ASSERT_FALSE(allowed.save());
  const fs::path runtime = shell::velto_runtime_dir();
  const fs::path sidecars = home / "sidecars";

  struct Case {
    const char* name;
    terminal::ShellSettings settings;
    bool agents_writable;
  } cases[] = {
      {"unsandboxed", {.shell = "/bin/sh"}, false},
      {"isolated, no bridges",
       {.shell = "/bin/sh", .sandbox = home / "ws", .sandbox_mode = sandbox::SandboxMode::Isolated},
       false},
      {"isolated with the claude and codex bridges",
       {.shell = "/bin/sh",
        .sandbox = home / "ws",
        .sandbox_mode = sandbox::SandboxMode::Isolated,
        .sandbox_auth = {.claude = true, .codex = true}},
       true},
      {"trusted",
       {.shell = "/bin/sh", .sandbox = home / "ws", .sandbox_mode = sandbox::SandboxMode::Trusted},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto places = shell_writable_places(c.settings, sidecars);
    EXPECT_THAT(places, Contains(runtime));
    EXPECT_THAT(places, Contains(sidecars));
    EXPECT_THAT(places, Contains(home / "shared"));  // any session's sandboxed shells write it
    const fs::path own_runtime = shell::sandbox_runtime_dir_in(tmp, ::getpid());
    if (c.settings.sandbox) {
      EXPECT_THAT(places, Contains(home / "ws"));
      EXPECT_THAT(places, Contains(own_runtime));
    } else {
      EXPECT_THAT(places, Not(Contains(home / "ws")));
      EXPECT_THAT(places, Not(Contains(own_runtime)));
    }
    for (const char* agent : {".claude", ".codex"}) {
      if (c.agents_writable) {
        EXPECT_THAT(places, Contains(home / agent)) << agent;
      } else {
        EXPECT_THAT(places, Not(Contains(home / agent))) << agent;
      }
    }
    EXPECT_THAT(places, Not(Contains(home)));
  }
}

}  // namespace
}  // namespace velto
