/*
 * Tests startup code in two ways: in process, for the coroutine runner and argv token masking, and
 * by running the built program as a child process. run_on_runtime takes a coroutine returning
 * MainResult and gives back its value, or rethrows its Error with the full cause chain. The
 * StartupBinary fixture runs the binary in a private home with a 60-second timeout. The tests then
 * check the exit code, stderr lines, colour escapes, the diagnostic database and the crash-report
 * files left under the config directory.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "diagnostic/store.hpp"
#include "support/binary_home.hpp"
#include "velto_core/process.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

TEST(RunOnRuntime, ReturnsTheFlowsResult) {
  EXPECT_EQ(
      startup::run_on_runtime([]() -> asio::awaitable<MainResult> { co_return std::nullopt; }),
      std::nullopt);
  EXPECT_EQ(
      startup::run_on_runtime([]() -> asio::awaitable<MainResult> { co_return ExitRequest{3}; }),
      MainResult(ExitRequest{3}));
}

TEST(RunOnRuntime, RethrowsTheFlowsErrorWithItsCauses) {
  try {
    startup::run_on_runtime([]() -> asio::awaitable<MainResult> {
      // with_context wraps the thrown error, so chain() joins the messages outermost first, each
      // separated by ": ".
      with_context("closing session",
                   [] { throw Error("connecting to server", Error("refused")); });
      co_return std::nullopt;
    });
    // Reached only if run_on_runtime returns instead of rethrowing.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "closing session: connecting to server: refused");
  }
}

// Detached tasks still running when the flow returns end with the runtime.
TEST(RunOnRuntime, DropsTasksStillRunning) {
  const auto result = startup::run_on_runtime([]() -> asio::awaitable<MainResult> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [ex]() -> asio::awaitable<void> {
          // A 24-hour timer never fires during the test, so the result can only arrive if the
          // runtime stops without waiting for this detached task.
          asio::steady_timer forever(ex, std::chrono::hours(24));
          co_await forever.async_wait(asio::use_awaitable);
        },
        asio::detached);
    co_return ExitRequest{0};
  });
  EXPECT_EQ(result, MainResult(ExitRequest{0}));
}

// The built program in its private home, with TMPDIR inside it.
class StartupBinary : public ::testing::Test {
 protected:
  velto_core::ProcessResult run(std::vector<std::string> args,
                                std::vector<std::string> extra_env = {}) const {
    // argv[0] becomes the built binary's path, ahead of the caller's arguments.
    args.insert(args.begin(), VELTO_BINARY);
    // TMPDIR goes first and points into the private home, so temporary files stay inside it; the
    // caller's entries follow it.
    extra_env.insert(extra_env.begin(), "TMPDIR=" + home_.string());
    return velto_core::run_process({.argv = args,
                                    .env = binary_.env(extra_env),
                                    .cwd = home_,
                                    .timeout = std::chrono::seconds(60)});
  }
  fs::path config() const { return home_ / ".config" / "velto"; }

  testing::BinaryHome binary_;
  // This is a reference into binary_, so binary_ must stay declared above it to be constructed
  // before the reference binds.
  const fs::path& home_ = binary_.home.path();
};

// Splits on '\n' without keeping a trailing empty piece: "a\n" gives {"a"}, "a\n\nb" gives
// {"a","","b"}, and "" gives {}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    out.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return out;
}

TEST_F(StartupBinary, RecordsStartingInTheDiagnosticLog) {
  // Without a login, "bystand" fails with exit code 1, yet the start is still logged as exactly
  // one event.
  const auto result = run({"bystand"});
  EXPECT_EQ(result.exit_code, 1) << result.status_text();
  auto log = diagnostic::DiagnosticLog::open(config() / "diagnostic.db");
  const auto events = log.recent(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "info");
  EXPECT_EQ(events[0].category, "cli");
  EXPECT_EQ(events[0].message, "velto starting");
}

TEST_F(StartupBinary, MainFlowErrorIsOneErrorLineAndExitOne) {
  const auto result = run({"bystand"}, {"NO_COLOR=1"});
  EXPECT_EQ(result.exit_code, 1) << result.status_text();
  EXPECT_EQ(result.out, "");
  const auto err = lines(result.err);
  ASSERT_EQ(err.size(), 1u) << result.err;
  EXPECT_NE(err[0].find(" ERROR velto: Not logged in. Run `velto login` first."), std::string::npos)
      << err[0];
  // With NO_COLOR=1, stderr must contain no escape byte at all.
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
  // ... and a crash report of it, kept locally.
  ASSERT_TRUE(fs::is_directory(config() / "crash-reports"));
  std::size_t reports = 0;
  // The bool adds 1 for each .json entry and 0 for anything else.
  for (const auto& e : fs::directory_iterator(config() / "crash-reports"))
    reports += e.path().extension() == ".json";
  EXPECT_EQ(reports, 1u);
}

TEST_F(StartupBinary, ColoursUnlessNoColorIsNonEmpty) {
  // An empty NO_COLOR value still colours, and so does setting SPDLOG_LEVEL alone.
  for (const std::string env : {"NO_COLOR=", "SPDLOG_LEVEL=error"}) {
    const auto result = run({"bystand"}, {env});
    EXPECT_EQ(result.exit_code, 1) << env << result.status_text();
    EXPECT_NE(result.err.find("\x1b["), std::string::npos) << env << ": " << result.err;
  }
}

TEST_F(StartupBinary, ConsoleFilterHidesTheErrorButNotTheStatus) {
  // SPDLOG_LEVEL=off silences stderr completely, but the exit code still reports the failure.
  const auto result = run({"bystand"}, {"SPDLOG_LEVEL=off"});
  EXPECT_EQ(result.exit_code, 1) << result.status_text();
  EXPECT_EQ(result.err, "");
  // --quiet still shows errors.
  const auto quiet = run({"--quiet", "bystand"});
  // Unlike the off filter, --quiet leaves the single error line.
  EXPECT_EQ(lines(quiet.err).size(), 1u) << quiet.err;
}

TEST_F(StartupBinary, RunsWithoutAConfigDirectory) {
  // The configuration directory would be below a plain file: it cannot be made. (A HOME that is
  // a plain file counts as no HOME, and the account's own home would be used instead.)
  const fs::path file = home_ / "not-a-dir";
  { std::ofstream(file) << "x"; }
  const auto result =
      run({"bystand"}, {"XDG_CONFIG_HOME=" + (file / ".config").string(), "NO_COLOR=1"});
  EXPECT_EQ(result.exit_code, 1) << result.status_text();
  const auto err = lines(result.err);
  ASSERT_EQ(err.size(), 1u) << result.err;
  EXPECT_NE(err[0].find("Not logged in."), std::string::npos) << err[0];
}

TEST(HideTokenArguments, OverwritesEveryTokenValueInPlace) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> after;
  };
  // Each token value is overwritten with as many 'x' characters as it has, in both the "--token v"
  // and "--token=v" forms. "--tokens", a trailing "--token" with no value, and anything after "--"
  // are left unchanged.
  const Case cases[] = {
      {{"velto", "--token", "k1", "-q"}, {"velto", "--token", "xx", "-q"}},
      {{"velto", "--token=key", "--token", "k"}, {"velto", "--token=xxx", "--token", "x"}},
      {{"velto", "login", "--token", "abc"}, {"velto", "login", "--token", "xxx"}},
      {{"velto", "--tokens", "k", "--token"}, {"velto", "--tokens", "k", "--token"}},
      {{"velto", "func", "--", "--token", "k"}, {"velto", "func", "--", "--token", "k"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts = c.args;
    std::vector<char*> argv;
    // The argv entries point into texts' buffers, so in-place overwrites show up there; texts must
    // not be resized after this.
    for (auto& text : texts) argv.push_back(text.data());
    startup::hide_token_arguments(static_cast<int>(argv.size()), argv.data());
    // Rebuilds strings from the char pointers; c.args[1] labels the failing case.
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end()), c.after) << c.args[1];
  }
}

}  // namespace
}  // namespace velto
