#include "platform/opener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

#include "support/fake_commands.hpp"
#include "velto_core/process.hpp"

namespace {

using ::testing::ElementsAre;
using velto::testing::FakeCommands;

std::vector<std::string> env() { return velto_core::current_environment(); }

#if !defined(__APPLE__)

// A guard against an opener that never runs, not a timing assertion.
constexpr std::chrono::seconds patience{30};

TEST(Opener, BrowserIsXdgOpenAndLeavesNoZombie) {
  FakeCommands fakes;
  fakes.add("xdg-open");
  fakes.add("open");  // Debian's `open` is another program and must not be used
  fakes.use_as_path();
  EXPECT_TRUE(velto::platform::open_in_browser("https://velto.example/s/a b#k", env()));
  EXPECT_THAT(fakes.wait_for_call("xdg-open https://velto.example/s/a b#k", patience),
              ElementsAre("xdg-open https://velto.example/s/a b#k"));
  // The opener ran in a grandchild adopted by init; the child in between was reaped already.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Opener, BrowserFailuresAreReported) {
  FakeCommands fakes;
  fakes.use_as_path();
  EXPECT_FALSE(velto::platform::open_in_browser("https://velto.example", env()));  // no opener
  fakes.add("xdg-open");
  EXPECT_FALSE(velto::platform::open_in_browser("--help", env()));  // would be read as an option
  EXPECT_TRUE(velto::platform::open_in_browser("sentinel", env()));
  EXPECT_THAT(fakes.wait_for_call("xdg-open sentinel", patience), ElementsAre("xdg-open sentinel"));
}

TEST(Opener, NoDesktopApplicationHere) {
  FakeCommands fakes;
  fakes.add("open");
  fakes.use_as_path();
  EXPECT_FALSE(velto::platform::launch_desktop_app("https://velto.example"));
  EXPECT_TRUE(fakes.calls().empty());
}

TEST(Opener, ClipboardUsesTheFirstCommandPresent) {
  struct Case {
    std::vector<std::string> present;
    std::string expected_call;
  } cases[] = {
      {{"wl-copy", "xclip", "xsel"}, "wl-copy"},
      {{"xclip", "xsel"}, "xclip -selection clipboard"},
      {{"xsel"}, "xsel --clipboard --input"},
  };
  for (const auto& c : cases) {
    FakeCommands fakes;
    for (const auto& name : c.present) fakes.add(name, 0, true);
    fakes.use_as_path();
    const std::string text = "https://velto.example/s/x#k=\xc3\xa9\n";
    EXPECT_TRUE(velto::platform::copy_to_clipboard(text, velto_core::current_environment()));
    EXPECT_THAT(fakes.calls(), ElementsAre(c.expected_call));
    const std::string name = c.expected_call.substr(0, c.expected_call.find(' '));
    EXPECT_EQ(fakes.saved_stdin(name), text);
  }
}

TEST(Opener, ClipboardFailuresAreReported) {
  FakeCommands fakes;
  fakes.use_as_path();
  EXPECT_FALSE(velto::platform::copy_to_clipboard(
      "x", velto_core::current_environment()));  // no clipboard command
  fakes.add("xclip", 1, true);
  EXPECT_FALSE(velto::platform::copy_to_clipboard("x", velto_core::current_environment()));
  // A command that exits without reading: the write fails without killing us.
  fakes.add("xclip", 0, false);
  EXPECT_FALSE(velto::platform::copy_to_clipboard(std::string(4 << 20, 'x'),
                                                  velto_core::current_environment()));
}

#endif

}  // namespace
