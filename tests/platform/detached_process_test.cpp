/*
 * Checks DetachedProcess. start runs a program with the given argv, environment and working
 * directory, in a session of its own, with standard input on /dev/null. poll returns the wait
 * status once the child has ended and reaps it, and signal reaches the child only while it is
 * unreaped. Start failures name the program and the directory and give the system's error text.
 * wait_end polls with a bound, so a hung child fails the test instead of hanging it.
 */
#include "platform/detached_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "velto_core/process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velto::platform::DetachedProcess;
using velto::testing::read_all;
using velto::testing::TempDir;
using velto::testing::write_file;

// Polls until the child has ended (a test failure after half a minute, a bound only a hung
// child reaches).
int wait_end(DetachedProcess& child) {
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < give_up;) {
    if (const auto status = child.poll()) return *status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last poll after the deadline, so a child that ended during the final sleep is not taken
  // for a hung one.
  if (const auto status = child.poll()) return *status;
  ADD_FAILURE() << "the child did not end";
  // Killed so that a hung child does not outlive the test.
  child.signal(SIGKILL);
  return -1;
}

TEST(DetachedProcess, RunsInItsDirectoryAndSessionWithoutOurInputAndIsReaped) {
  TempDir tmp;
  const fs::path work = tmp / "work dir";
  fs::create_directory(work);
  const fs::path script = tmp / "child.sh";
  // The script writes its arguments, its resolved working directory, what descriptor 0 points at
  // and the session field of its stat line under $OUT, then exits with 3.
  write_file(script,
             "#!/bin/sh\n"
             "printf '%s|' \"$@\" > \"$OUT/argv\"\n"
             "pwd -P > \"$OUT/cwd\"\n"
             "readlink /proc/$$/fd/0 > \"$OUT/stdin\"\n"
             "awk '{printf \"%s\", $6}' /proc/$$/stat > \"$OUT/sid\"\n"
             "exit 3\n",
             0755);
  auto env = velto_core::current_environment();
  velto_core::env_set(env, "OUT", tmp.path().string());

  DetachedProcess child = DetachedProcess::start(
      {.program = script.string(), .argv = {"child", "a b", ""}, .env = env, .cwd = work});
  const int status = wait_end(child);
  EXPECT_EQ(velto::platform::wait_status_text(status), "exit status 3");
  EXPECT_EQ(child.poll(), status);  // the same status again, from memory
  // Reaped: no zombie keeps the pid.
  EXPECT_EQ(::waitpid(child.pid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  EXPECT_EQ(read_all(tmp / "argv"), "a b||");
  // pwd -P resolves links, so the expected path is made canonical too.
  EXPECT_EQ(read_all(tmp / "cwd"), fs::canonical(work).string() + "\n");
  EXPECT_EQ(read_all(tmp / "stdin"), "/dev/null\n");
  // A session of its own: our terminal's signals do not reach it.
  EXPECT_EQ(read_all(tmp / "sid"), std::to_string(child.pid()));
}

// A missing working directory fails even for a program that exists. A missing file, or a bare name
// found nowhere, gives No such file or directory, and a directory as the program gives Permission
// denied.
TEST(DetachedProcess, WhatCannotStartFailsWithTheSystemsWords) {
  TempDir tmp;
  const auto env = velto_core::current_environment();
  struct Case {
    std::string program;
    fs::path cwd;
    std::string error;
  } cases[] = {
      {"/bin/true", tmp / "missing", "No such file or directory"},
      {(tmp / "missing-program").string(), tmp.path(), "No such file or directory"},
      {"no-such-program-anywhere", tmp.path(), "No such file or directory"},
      {tmp.path().string(), tmp.path(), "Permission denied"},
  };
  for (const auto& c : cases) {
    const std::string error = velto::testing::error_of([&] {
      DetachedProcess::start({.program = c.program, .argv = {"x"}, .env = env, .cwd = c.cwd});
    });
    EXPECT_THAT(error,
                HasSubstr("starting " + c.program + " in " + c.cwd.string() + ": " + c.error))
        << c.program;
  }
}

TEST(DetachedProcess, SignalReachesARunningChildOnly) {
  TempDir tmp;
  DetachedProcess child = DetachedProcess::start({.program = "/bin/sleep",
                                                  .argv = {"sleep", "30"},
                                                  .env = velto_core::current_environment(),
                                                  .cwd = tmp.path()});
  // Still running, so poll has no status yet.
  EXPECT_EQ(child.poll(), std::nullopt);
  child.signal(SIGTERM);
  EXPECT_EQ(velto::platform::wait_status_text(wait_end(child)), "signal 15");
  child.signal(SIGTERM);  // reaped: nothing is sent to whoever has the pid now
}

}  // namespace
