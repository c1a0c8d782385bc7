// How a session of the built program ends its shells and itself: many shells at once, a
// second signal while it ends, a signal while Open is under way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/session_binary.hpp"
#include "support/session_harness.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
namespace pb = velto_core::proto;
using namespace std::chrono_literals;
using testing::eventually;

class SessionEndings : public testing::SessionBinaryTest {
 protected:
  // A shell program that leaves a job beside the interactive shell, one that ignores the
  // hang-up: its ending takes the whole grace and then SIGKILL.
  fs::path shell_with_a_job() const {
    const fs::path shell = home_ / "shell-with-a-job";
    testing::write_file(shell,
                        "#!/bin/sh\ntrap '' HUP\n/bin/sleep 1000 &\ntrap - HUP\nexec /bin/sh\n");
    fs::permissions(shell, fs::perms::owner_all);
    return shell;
  }

  std::unique_ptr<testing::SpawnedProcess> start_session(const fs::path& shell) const {
    return start({"-q", "--no-app", "--no-browser", "--no-copy", "--shell", shell.string(),
                  "--server", server_.url(), "--token", "T"});
  }
};

// Whether stream 0 has answered the Ping numbered `number`.
bool ponged(const std::vector<testing::StreamRecord>& streams, std::uint64_t number) {
  for (const auto& got : streams.at(0).received) {
    if (got.update.has_pong() && got.update.pong() == number) return true;
  }
  return false;
}

// However many shells end at once, the session goes on answering, and nothing they started
// is left running. How soon is a benchmark's figure (session_bench: "Ping behind 200
// CloseShell"); the limits here only hold a stalled session to account: ending the shells one
// after another, each with its grace, would take minutes.
TEST_F(SessionEndings, TwoHundredShellsClosedAtOnceNeitherStallTheSessionNorLeaveAProcess) {
  constexpr std::uint32_t shells = 200;
  auto velto = start_session(shell_with_a_job());
  ASSERT_TRUE(velto->read_line(30s)) << velto->err();
  ASSERT_TRUE(server_.wait_until([](const auto& s) { return !s.empty(); }, 30s));
  for (std::uint32_t id = 1; id <= shells; ++id) {
    pb::ServerUpdate open;
    open.mutable_new_shell()->set_id(id);
    server_.send(0, open);
  }
  ASSERT_TRUE(testing::wait_for_received(server_, pb::ClientUpdate::kShellCreated, shells, 120s));
  std::set<pid_t> sessions;
  ASSERT_TRUE(eventually(
      [&] {
        sessions = testing::session_leaders_under(velto->pid());
        // Each shell and its job.
        return sessions.size() == shells &&
               testing::running_in_sessions(sessions).size() >= 2 * shells;
      },
      120s))
      << sessions.size() << " shells";

  for (std::uint32_t id = 1; id <= shells; ++id) {
    pb::ServerUpdate close;
    close.set_close_shell(id);
    server_.send(0, close);
  }
  server_.send(0, testing::ping(7));
  EXPECT_TRUE(server_.wait_until([](const auto& s) { return ponged(s, 7); }, 60s));
  EXPECT_TRUE(eventually([&] { return testing::running_in_sessions(sessions).empty(); }, 60s))
      << testing::running_in_sessions(sessions).size() << " processes left";

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
}

// The directory where the program run `pid` keeps its shells' sidecar notes (TMPDIR is unset
// for the program).
fs::path sidecar_dir_of(pid_t pid) { return "/tmp/velto-sidecars-" + std::to_string(pid); }

struct SecondSignalCase {
  const char* name;
  int first;
  int second;
  bool after_close;  // the second once the server has the Close; else 200 ms after the first
};

class SecondSignal : public SessionEndings,
                     public ::testing::WithParamInterface<SecondSignalCase> {};

// A second signal while the session ends (a double Ctrl-C, or SIGTERM again just after Close)
// neither kills the program nor skips its clean-up: the shell's job, which ignores the
// hang-up, is ended, the sidecar directory goes, and the exit status is the session's.
TEST_P(SecondSignal, NeitherKillsTheProgramNorSkipsItsCleanUp) {
  const SecondSignalCase& c = GetParam();
  auto velto = start_session(shell_with_a_job());
  ASSERT_TRUE(velto->read_line(30s)) << velto->err();
  open_shell(*velto);
  ASSERT_TRUE(testing::wait_for_received(server_, pb::ClientUpdate::kShellCreated, 1, 30s));
  std::set<pid_t> sessions;
  ASSERT_TRUE(eventually([&] {
    sessions = testing::session_leaders_under(velto->pid());
    return sessions.size() == 1 && testing::running_in_sessions(sessions).size() >= 2;
  }));
  const fs::path sidecars = sidecar_dir_of(velto->pid());
  ASSERT_TRUE(eventually([&] { return fs::exists(sidecars); })) << sidecars;

  velto->send_signal(c.first);
  if (c.after_close) {
    ASSERT_TRUE(eventually([&] { return !server_.close_requests().empty(); }));
  } else {
    std::this_thread::sleep_for(200ms);
  }
  velto->send_signal(c.second);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  EXPECT_EQ(server_.close_requests().size(), 1u);
  EXPECT_TRUE(testing::running_in_sessions(sessions).empty());
  EXPECT_FALSE(fs::exists(sidecars));
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondSignal,
                         ::testing::Values(SecondSignalCase{"double_ctrl_c", SIGINT, SIGINT, false},
                                           SecondSignalCase{"sigterm_again_after_close", SIGTERM,
                                                            SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SignalsDuringOpenCase {
  const char* name;
  int first;
  int second;
};

class SignalsDuringOpen : public SessionEndings,
                          public ::testing::WithParamInterface<SignalsDuringOpenCase> {};

// Signals while Open is under way wait for its answer (up to the Close deadline), however many
// come, and then close the session it made.
TEST_P(SignalsDuringOpen, WaitForTheAnswerAndCloseTheSession) {
  const SignalsDuringOpenCase& c = GetParam();
  server_.hold_open();
  auto velto =
      start({"-q", "--no-browser", "--no-copy", "--server", server_.url(), "--token", "T"});
  ASSERT_TRUE(eventually([&] { return !server_.open_requests().empty(); }))
      << "no Open; velto: " << velto->wait(5s) << ' ' << velto->err();
  velto->send_signal(c.first);
  std::this_thread::sleep_for(100ms);
  velto->send_signal(c.second);
  std::this_thread::sleep_for(300ms);
  server_.release_open();
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  const auto closes = server_.close_requests();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].name(), "test-session");
  EXPECT_FALSE(fs::exists(config() / "active-session"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalsDuringOpen,
                         ::testing::Values(SignalsDuringOpenCase{"double_ctrl_c", SIGINT, SIGINT},
                                           SignalsDuringOpenCase{"sigterm_then_sighup", SIGTERM,
                                                                 SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto
