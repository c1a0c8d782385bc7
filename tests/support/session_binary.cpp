/*
 * Runs the built program for the whole-session tests. env and args build its environment and argv.
 * run waits for the program to end within 30 seconds, and start spawns it, both with the private
 * home as working directory. open_shell and type drive the fake server: open_shell waits for a
 * stream first, and type keeps a running count of the bytes typed.
 */
#include "support/session_binary.hpp"

#include <unistd.h>

#include "support/viewer_side.hpp"

namespace velto::testing {

namespace pb = velto_core::proto;
using namespace std::chrono_literals;

std::vector<std::string> SessionBinaryTest::env(const std::vector<std::string>& extra) const {
  // NO_COLOR comes first, so an extra entry of the same name follows it.
  std::vector<std::string> all = {"NO_COLOR=1"};
  all.insert(all.end(), extra.begin(), extra.end());
  return binary_.env(all);
}

std::vector<std::string> SessionBinaryTest::args(std::vector<std::string> rest) const {
  // VELTO_BINARY becomes argv[0], ahead of the caller's arguments.
  rest.insert(rest.begin(), VELTO_BINARY);
  return rest;
}

velto_core::ProcessResult SessionBinaryTest::run(std::vector<std::string> rest,
                                                 const std::vector<std::string>& extra_env) const {
  return velto_core::run_process({.argv = args(std::move(rest)),
                                  .env = env(extra_env),
                                  .cwd = home_.path().string(),
                                  .timeout = 30s});
}

std::unique_ptr<SpawnedProcess> SessionBinaryTest::start(std::vector<std::string> rest,
                                                         const std::vector<std::string>& extra_env,
                                                         std::optional<RunAs> as) const {
  return std::make_unique<SpawnedProcess>(args(std::move(rest)), env(extra_env), home_.path(), as);
}

std::optional<RunAs> SessionBinaryTest::landlock_user() const {
  // Only a root process switches user; any other runs the session as itself, signalled by nullopt.
  if (::geteuid() != 0) return std::nullopt;
  // The home and the fakes' bin directory are given to that user, so it can use them.
  give_to(home_.path(), unprivileged_user);
  give_to(fakes_.bin(), unprivileged_user);
  return unprivileged_user;
}

void SessionBinaryTest::open_shell(SpawnedProcess& velto, std::uint32_t id) {
  // Any stream counts. On timeout the message adds what velto.wait and velto.err report.
  ASSERT_TRUE(server_.wait_until([](const auto& s) { return !s.empty(); }, 30s))
      << "no stream; velto: " << velto.wait(5s) << ' ' << velto.err();
  testing::open_shell(server_, id);
}

void SessionBinaryTest::type(const Viewer& viewer, std::string_view text) {
  // send_input gets the count from before this text, so "ab" then "c" pass 0 and then 2.
  send_input(server_, viewer, 1, typed_, text);
  typed_ += text.size();
}

}  // namespace velto::testing
