// Which layer a session's sandboxed shells get on this system, found from a PATH value.
#include "sandbox/bwrap.hpp"

#include <gtest/gtest.h>

#include "platform/bwrap.hpp"
#include "platform/fs_confinement.hpp"
#include "support/fake_commands.hpp"

namespace velto::sandbox {
namespace {

constexpr std::string_view lacks =
    "): they can still change permissions, owners, timestamps and extended attributes of "
    "files outside the workspace, and see other processes and terminals\n";

TEST(SandboxLayer, BubblewrapThatCannotRunFallsBackToLandlockWithAWarning) {
  if (platform::fs_confinement_unavailable()) GTEST_SKIP() << "no Landlock here";
  testing::FakeCommands none;
  testing::FakeCommands failing;
  failing.add("bwrap", 1);  // as bwrap does where it may not make namespaces
  struct Case {
    std::string path;
    std::string why;
  };
  const Case cases[] = {
      {none.bin().string(), "bwrap not found on PATH"},
      {failing.bin().string(), "bwrap cannot create namespaces here (exit status 1)"},
  };
  for (const Case& c : cases) {
    const SandboxLayer layer = choose_sandbox_layer(c.path);
    EXPECT_EQ(layer.bwrap, std::nullopt) << c.path;
    EXPECT_EQ(layer.warning, "warning: sandboxed shells are confined by Landlock only (" + c.why +
                                 std::string(lacks))
        << c.path;
  }
}

TEST(SandboxLayer, UsableBubblewrapIsChosenByItsPath) {
  const auto found = platform::find_usable_bwrap("/usr/bin:/bin");
  if (!found.path) GTEST_SKIP() << "bubblewrap cannot run here: " << found.why_not;
  const SandboxLayer layer = choose_sandbox_layer("/nonexistent:/usr/bin:/bin");
  EXPECT_EQ(layer.bwrap, found.path);
  EXPECT_EQ(layer.warning, std::nullopt);
}

}  // namespace
}  // namespace velto::sandbox
