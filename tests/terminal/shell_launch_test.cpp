/*
 * Checks that admin_copy keeps only the shell of a ShellSettings and resets every sandbox field,
 * each auth bridge included, to its default.
 */
#include "terminal/shell_launch.hpp"

#include <gtest/gtest.h>

using velto::sandbox::debug_text;
using velto::sandbox::SandboxMode;
using velto::terminal::ShellSettings;

TEST(ShellSettings, AdminCopyDropsEverySandboxSetting) {
  const ShellSettings full{
      .shell = "/bin/zsh",
      .sandbox = "/work/project",
      .sandbox_ro = true,
      .sandbox_mode = SandboxMode::Trusted,
      .sandbox_auth = {.claude = true, .codex = true, .opencode = true},
  };
  const ShellSettings admin = velto::terminal::admin_copy(full);
  // Equality with a value that sets only the shell proves all other fields are default; the debug
  // text spells out each bridge.
  EXPECT_EQ(admin, ShellSettings{.shell = "/bin/zsh"});
  EXPECT_EQ(debug_text(admin.sandbox_auth),
            "SandboxAuthBridges { claude: false, codex: false, opencode: false }");
}
