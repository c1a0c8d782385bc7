/*
 * Exercises the utility layer through its public calls: error chains built from nested context,
 * lossy UTF-8 repair, escaping of control characters for a terminal, running child processes, and
 * searching PATH. Most tests walk a table of cases and compare exact strings. The process tests
 * start real `sh` children, so they rely on a POSIX shell, `/bin/sh` and `/tmp` being present. The
 * last test runs the built binary named by `VELTO_BINARY`.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "velto_core/process.hpp"
#include "velto_core/utf8.hpp"

using namespace std::chrono_literals;
using velto_core::ProcessSpec;
using velto_core::run_process;

// `what()` gives only the outermost context, while `chain()` joins every layer with ": " from
// outermost to innermost, ending with the original exception's message.
TEST(Error, ChainsContext) {
  try {
    velto::with_context("opening diagnostic db at /x", [] {
      try {
        throw std::runtime_error("disk I/O error");
      } catch (...) {
        // Only valid inside a catch block, since it wraps the exception currently in flight.
        velto::rethrow_with_context("reading header");
      }
    });
    FAIL();
  } catch (const velto::Error& e) {
    EXPECT_STREQ(e.what(), "opening diagnostic db at /x");
    EXPECT_EQ(e.chain(), "opening diagnostic db at /x: reading header: disk I/O error");
    EXPECT_EQ(velto::error_chain(std::current_exception()), e.chain());
  }
}

// Each bad sequence becomes U+FFFD. A lead byte cut short by the end or by an ASCII byte is
// replaced once, as a whole. Bytes that can never start a valid sequence, such as an overlong lead
// or a surrogate, are replaced one by one.
TEST(Utf8, LossyTable) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"h\xC3\xA9!", "h\xC3\xA9!"},
      {"\xC3\x28", fffd + "("},
      {"a\xE2\x82", "a" + fffd},  // cut off at the end: one replacement
      {"\xE2\x82"
       "A",
       fffd + "A"},                          // maximal subpart
      {"\xF0\x80\x80", fffd + fffd + fffd},  // overlong lead: each byte on its own
      {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velto_core::lossy_utf8(c.in), c.out) << c.in;
    // Input is valid exactly when lossy repair leaves it unchanged.
    EXPECT_EQ(velto_core::is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Console, EscapeControl) {
  EXPECT_EQ(velto::console::escape_control("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(velto::console::escape_control("a\x1b[31mb\n"), "a\\x1b[31mb\\n");
  EXPECT_EQ(velto::console::escape_control("\xC2\x9B"
                                           "2J"),
            "\\u{009b}2J");
  EXPECT_EQ(velto::console::escape_control("\x7f"), "\\x7f");
}

// The cap counts input bytes. In "\x1b[2Jrest" with cap 4, ESC, '[', '2' and 'J' fill it, so
// "rest" is reported as 4 more bytes. In "a€z" with cap 3, the cap falls inside the three-byte
// euro sign, so the cut moves back to "a" and 4 bytes remain.
TEST(Console, EscapeControlCapsAndKeepsLines) {
  using velto::console::EscapeOptions;
  struct Case {
    const char* label;
    std::string in;
    EscapeOptions options;
    std::string out;
  } cases[] = {
      {"within the cap", "abc", {.max_bytes = 3}, "abc"},
      {"past the cap", "abcdef", {.max_bytes = 4}, "abcd... (2 more bytes)"},
      {"cap inside a character", "a\xE2\x82\xACz", {.max_bytes = 3}, "a... (4 more bytes)"},
      {"escape inside the cap", "\x1b[2Jrest", {.max_bytes = 4}, "\\x1b[2J... (4 more bytes)"},
      {"line feeds kept", "a\nb\x1b\r\n", {.keep_line_feeds = true}, "a\nb\\x1b\\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velto::console::escape_control(c.in, c.options), c.out) << c.label;
  }

  // What a hostile server may send: sixty megabytes of escape sequences.
  std::string flood;
  // Grows the string until it holds at least 60 MiB, that is 60 << 20 = 62914560 bytes.
  for (std::size_t i = 0; flood.size() < (std::size_t{60} << 20); ++i) flood += "\x1b[31m\xC2\x9B";
  const std::string shown = velto::console::escape_control(flood, velto::console::remote_text);
  // The bound leaves room for escapes that turn one byte into four characters, as `\x1b` does, and
  // for the trailing count.
  EXPECT_LT(shown.size(), 4 * velto::console::remote_text_cap);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown.find("\xC2\x9B"), std::string::npos);
  EXPECT_TRUE(shown.ends_with(" more bytes)")) << shown.substr(shown.size() - 40);
}

TEST(Process, CapturesOutputAndStatus) {
  auto r = run_process(ProcessSpec{.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.status_text(), "exit status 3");
}

// Merging sends both streams through one pipe, so lines arrive in the order written and `err`
// stays empty.
TEST(Process, MergedErrorOutputKeepsTheOrderWrittenAndTheCap) {
  auto r = run_process(
      ProcessSpec{.argv = {"sh", "-c", "echo one; echo two >&2; echo three; echo four >&2; exit 2"},
                  .merge_stderr = true});
  EXPECT_EQ(r.out, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 2);

  // Output past `max_output` is dropped without turning a clean exit into a failure.
  r = run_process(ProcessSpec{.argv = {"sh", "-c", "head -c 100000 /dev/zero >&2"},
                              .max_output = 1000,
                              .merge_stderr = true});
  EXPECT_EQ(r.out, std::string(1000, '\0'));
  EXPECT_TRUE(r.success());
}

// An explicit `env` replaces the whole environment, so `$HOME` expands to nothing. `cat` sees
// empty input and ends at once.
TEST(Process, ExplicitEnvironmentEmptyInputAndCwd) {
  auto r = run_process(ProcessSpec{
      .argv = {"sh", "-c", "echo \"$ONLY:$HOME\"; cat; pwd"},
      .env = std::vector<std::string>{"ONLY=yes", "PATH=/usr/bin:/bin"},
      .cwd = "/tmp",
  });
  EXPECT_EQ(r.out, "yes:\n/tmp\n");
  EXPECT_TRUE(r.success());
}

// A child killed by a signal reports that signal and has no exit code.
TEST(Process, SignalAndTimeout) {
  auto r = run_process(ProcessSpec{.argv = {"sh", "-c", "kill -TERM $$"}});
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.exit_code.has_value());

  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the pipe open; the time-out must still end the wait, long before the
  // grandchild would (however late a loaded machine ends it).
  r = run_process(ProcessSpec{.argv = {"sh", "-c", "sleep 120 & sleep 120"}, .timeout = 200ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status_text(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

// "-" restores the default TERM action. "''" ignores TERM, so only the SIGKILL sent after
// `stop_grace` ends the child.
TEST(Process, AStopEndsTheWholeGroupAndAStopThatCameFirstStartsNothing) {
  // The program starts a grandchild that holds the pipe, says which it is, and waits.
  struct Case {
    std::string name;
    bool stop_first;
    std::string on_term;  // the trap both of them get
    std::optional<int> ended_by;
  } cases[] = {{"stopped before the start", true, "-", std::nullopt},
               {"ends at SIGTERM", false, "-", SIGTERM},
               {"ignores SIGTERM", false, "''", SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velto::testing::TempDir dir;
    const std::string ready = (dir.path() / "ready").string();
    std::stop_source stop;
    // Waits up to 3000 × 10 ms = 30 s for the ready file before stopping. When `stop_first` is
    // set, it stops at once.
    std::thread stopper([&] {
      for (int i = 0; i < 3000 && !c.stop_first && !std::filesystem::exists(ready); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      stop.request_stop();
    });
    // Joining here makes sure the token is already stopped before `run_process` is called.
    if (c.stop_first) stopper.join();
    const auto r = run_process(
        ProcessSpec{.argv = {"sh", "-c",
                             "trap " + c.on_term + " TERM; sleep 30 & echo $! > '" + ready +
                                 ".part'; mv '" + ready + ".part' '" + ready + "'; wait"},
                    .stop = stop.get_token(),
                    .stop_grace = 200ms});
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.status_text(), "stopped");
    EXPECT_EQ(r.signal, c.ended_by);
    if (c.stop_first) {
      // No ready file means the shell never ran.
      EXPECT_FALSE(std::filesystem::exists(ready));
      continue;
    }
    // The grandchild must end as well, which shows the signal reached the whole process group.
    const pid_t grandchild = std::stoi(velto::testing::read_all(ready));
    for (int i = 0; i < 3000 && !velto::testing::process_ended(grandchild); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(velto::testing::process_ended(grandchild));
  }
}

TEST(Process, MissingProgramThrowsWithContext) {
  try {
    run_process(ProcessSpec{.argv = {"velto-no-such-program"}});
    FAIL();
  } catch (const velto::Error& e) {
    // The chain ends with the system's error text for the failed start.
    EXPECT_EQ(e.chain(), "starting velto-no-such-program: No such file or directory");
  }
  // Entries are tried in order; a missing directory is skipped.
  EXPECT_EQ(velto_core::find_in_path("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(velto_core::find_in_path("sh", "/nonexistent"), std::nullopt);
}

// The one PATH walker: execvp's reading by default, the tool manager's (empty entries skipped,
// any regular file) on request.
TEST(Process, PathSearchReadsEntriesByItsPolicy) {
  velto::testing::TempDir dir;
  const std::filesystem::path plain = dir / "plain";
  const std::filesystem::path runnable = dir / "runnable";
  velto::testing::write_file(plain / "tool", "", 0644);
  velto::testing::write_file(runnable / "tool", "", 0755);
  // The working directory is process-wide, so it is restored at the end for the tests that follow.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(runnable);
  const velto_core::PathSearch any_file{.empty_is_current_directory = false, .executable = false};
  struct Case {
    std::string path;
    velto_core::PathSearch search;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {plain.string() + ":" + runnable.string(), {}, (runnable / "tool").string()},
      {plain.string() + ":" + runnable.string(), any_file, (plain / "tool").string()},
      {":" + plain.string(), {}, "./tool"},
      {":" + plain.string(), any_file, (plain / "tool").string()},
      {"/nonexistent", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(velto_core::find_in_path("tool", c.path, c.search), c.found);
  }
  std::filesystem::current_path(previous);
}

TEST(Binary, PrintsVersion) {
  // Checks the exact version line printed by the built binary.
  auto r = run_process(ProcessSpec{.argv = {VELTO_BINARY, "--version"}});
  EXPECT_EQ(r.out, "velto 0.4.3\n");
  EXPECT_TRUE(r.success());
}
