// velto-test-server with a real session: what a newcomer types reaches the session's shell and
// the shell's answer comes back.
#include <gtest/gtest.h>

#include <thread>

#include "support/binary_home.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_dir.hpp"
#include "util/safe_file.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TestServer, RelaysTypedCommandsToTheSessionShellAndEndsWithIt) {
  const testing::BinaryHome binary;
  const testing::TempDir& home = binary.home;
  const std::vector<std::string> env =
      binary.env({"NO_COLOR=1", "VELTO_DESKTOP_URL_FILE=" + (home / "link").string()});
  testing::SpawnedProcess server({VELTO_TEST_SERVER_BINARY, "--url-file", (home / "url").string(),
                                  "--link-file", (home / "link").string()},
                                 env, home.path());
  std::optional<std::string> url;
  // Written once the server listens; the limit is a guard against a server that never does.
  for (int i = 0; i < 600 && !url; ++i) {
    url = util::read_file_if_exists(home / "url");
    if (!url) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(url) << server.err();

  testing::SpawnedProcess velto({VELTO_BINARY, "-q", "--no-app", "--no-browser", "--no-copy",
                                 "--server", *url, "--token", "dev"},
                                env, home.path());
  server.write_input("echo answer-$((6*7))\r");
  EXPECT_TRUE(server.wait_for_output("answer-42", 30s)) << server.out() << server.err();
  server.write_input("exit\r");

  EXPECT_EQ(server.wait(30s), 0) << server.err();
  EXPECT_EQ(velto.wait(30s), 0) << velto.err();
  EXPECT_NE(server.err().find("the shell ended; ending the session"), std::string::npos)
      << server.err();
}

}  // namespace
}  // namespace velto
