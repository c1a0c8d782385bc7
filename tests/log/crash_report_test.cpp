/*
 * Tests of the crash-report client: how it scrubs secrets from text, the limits on breadcrumbs and
 * on stored reports, the files it writes into the options' folder, the crash files that a fatal
 * signal or std::terminate leaves and that the next start turns into reports, and the sending of
 * reports through a post function that the caller supplies. Reports are JSON files in the folder,
 * so most tests check what happened by listing that folder. The child-process tests fork, so that
 * the fatal end reaches only the child and the parent can then inspect the folder.
 */
#include "log/crash_report.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "util/safe_file.hpp"
#include "velto_core/constants.hpp"

namespace velto::log::crash_report {
namespace {

namespace fs = std::filesystem;

// The caller has just listed the file, so it is expected to exist; a file that is not valid JSON
// makes parse throw and fails the test.
nlohmann::json read_json(const fs::path& file) {
  return nlohmann::json::parse(*util::read_file_if_exists(file));
}

// Lists entries of every kind, so a stray file or a leftover crash file is counted too.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

Options options_for(const testing::TempDir& dir) {
  return Options{.release = release_name(), .folder = dir.path()};
}

// The release name is the program name and the version joined by '@'.
TEST(CrashReport, ReleaseName) {
  EXPECT_EQ(release_name(),
            std::string(velto_core::program_name) + "@" + std::string(velto_core::version));
  EXPECT_EQ(release_name(), "velto@0.4.3");
}

// Each pair is an input and its expected scrub result. The text after a URL fragment '#', the
// values of device_code, key and api_key, and the token headers become [Filtered]; for
// Authorization the scheme goes as well. Plain text and "shell #3" stay as they are.
TEST(CrashReport, ScrubsSecrets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"open https://velto.dev/s/name#k3y-s3cret now",
       "open https://velto.dev/s/name#[Filtered] now"},
      {"GET /api/auth/device/status?device_code=ABCD-1234&x=1",
       "GET /api/auth/device/status?device_code=[Filtered]&x=1"},
      {"url http://h/?key=abc123 done", "url http://h/?key=[Filtered] done"},
      {"api_key=sk_live_1", "api_key=[Filtered]"},
      {"X-Velto-Token: abcdef", "X-Velto-Token: [Filtered]"},
      {"X-Velto-Device-Token:xyz, next", "X-Velto-Device-Token:[Filtered], next"},
      {"Authorization: Bearer abc.def", "Authorization: [Filtered]"},
      {R"({"session_token":"s3"})", R"({"session_token":"[Filtered]"})"},
      {"shell #3 closed", "shell #3 closed"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(scrub(in), out) << in;
}

// 101 info records against a limit of max_breadcrumbs drop the oldest, so crumb 1 through crumb
// 100 remain. The debug record is not kept, and breadcrumbs alone write no file.
TEST(CrashReport, KeepsTheNewestHundredBreadcrumbs) {
  testing::TempDir dir;
  Client client(options_for(dir));
  for (int i = 0; i < 101; ++i)
    client.record_log(Level::info, "velto::test", "crumb " + std::to_string(i));
  client.record_log(Level::debug, "velto::test", "ignored");
  const auto crumbs = client.breadcrumbs();
  ASSERT_EQ(crumbs.size(), max_breadcrumbs);
  EXPECT_EQ(crumbs.front().message, "crumb 1");
  EXPECT_EQ(crumbs.back().message, "crumb 100");
  EXPECT_TRUE(files_in(dir.path()).empty());
}

// A record at error level becomes a report at once, written owner-only (mode 0600). Its
// breadcrumbs are the two earlier records, scrubbed as well.
TEST(CrashReport, ErrorEventBecomesOneScrubbedReport) {
  testing::TempDir dir;
  Client client(options_for(dir));
  client.set_tag("os", velto_core::target_os);
  client.set_tag("app_version", velto_core::version);
  client.record_log(Level::info, "velto::controller", "session at https://velto.dev/s/x#secret");
  client.record_log(Level::warning, "velto::heartbeat", "heartbeat failed");
  client.record_log(Level::error, "velto::login",
                    "polling /status?device_code=DC-42 with key=hunter2 failed");

  const auto files = files_in(dir.path());
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto report = read_json(files[0]);
  EXPECT_EQ(report["release"], "velto@0.4.3");
  EXPECT_EQ(report["level"], "error");
  EXPECT_EQ(report["logger"], "velto::login");
  EXPECT_EQ(report["message"]["formatted"],
            "polling /status?device_code=[Filtered] with key=[Filtered] failed");
  EXPECT_EQ(report["tags"]["os"], std::string(velto_core::target_os));
  EXPECT_EQ(report["tags"]["app_version"], "0.4.3");
  const auto& crumbs = report["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0]["message"], "session at https://velto.dev/s/x#[Filtered]");
  EXPECT_EQ(crumbs[0]["category"], "velto::controller");
  EXPECT_EQ(crumbs[1]["level"], "warning");
  EXPECT_EQ(report.dump().find("secret"), std::string::npos);
  EXPECT_EQ(report.dump().find("hunter2"), std::string::npos);
  // The error is context for later reports.
  EXPECT_EQ(client.breadcrumbs().size(), 3u);
}

// With 25 captures and room for max_stored_reports, the oldest reports are removed. stored_reports
// lists them oldest first, so the last one is "failure 24".
TEST(CrashReport, KeepsAtMostTwentyReports) {
  testing::TempDir dir;
  Client client(options_for(dir));
  for (int i = 0; i < 25; ++i)
    client.capture(Level::error, "velto", "failure " + std::to_string(i));
  const auto reports = client.stored_reports();
  ASSERT_EQ(reports.size(), max_stored_reports);
  EXPECT_EQ(read_json(reports.back())["message"]["formatted"], "failure 24");
  EXPECT_EQ(files_in(dir.path()).size(), max_stored_reports);
}

// Without a folder, capture returns nullopt and open_crash_file returns -1, yet breadcrumbs are
// still recorded in memory.
TEST(CrashReport, WithoutFolderNothingIsKept) {
  Client client(Options{.release = release_name()});
  EXPECT_EQ(client.capture(Level::error, "velto", "lost"), std::nullopt);
  EXPECT_EQ(client.open_crash_file(), -1);
  client.record_log(Level::info, "velto", "still a breadcrumb");
  EXPECT_EQ(client.breadcrumbs().size(), 1u);
}

// Runs `body` in a child that must end by the signal `expected`.
void in_child_ending_by(int expected, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A core limit of zero keeps the child's fatal signal from writing a core dump.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    body();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), expected);
}

TEST(CrashReport, FatalSignalLeavesACrashFileTheNextStartPicksUp) {
  testing::TempDir dir;
  in_child_ending_by(SIGSEGV, [&] {
    // init, inside the child, sets up the crash file and the signal handling. The tag set before
    // the crash must show up in the report made from it later.
    const Guard guard = init(options_for(dir));
    set_tag("os", "testos");
    ::raise(SIGSEGV);
  });
  ASSERT_EQ(files_in(dir.path()).size(), 1u);  // the crash file, not yet a report

  // A fresh client, standing for the next start, turns the crash file into a fatal report and
  // removes the crash file, so one file remains.
  Client next(options_for(dir));
  next.pick_up_crash_files();
  const auto files = files_in(dir.path());
  ASSERT_EQ(files.size(), 1u);
  const auto report = read_json(files[0]);
  EXPECT_EQ(report["level"], "fatal");
  EXPECT_EQ(report["message"]["formatted"], fmt::format("fatal signal {} (SIGSEGV)", SIGSEGV));
  EXPECT_EQ(report["release"], "velto@0.4.3");
  EXPECT_EQ(report["tags"]["os"], "testos");
}

TEST(CrashReport, TerminateIsReported) {
  testing::TempDir dir;
  in_child_ending_by(SIGABRT, [&] {
    const Guard guard = init(options_for(dir));
    try {
      throw std::runtime_error("invariant broken");
    } catch (...) {
      // std::terminate runs while an exception is being handled, so the report's message must
      // carry that exception's text. The report is written before the child dies by SIGABRT.
      std::terminate();
    }
  });
  const auto files = files_in(dir.path());
  ASSERT_EQ(files.size(), 1u);  // the report; the crash file went with it
  const auto report = read_json(files[0]);
  EXPECT_EQ(report["level"], "fatal");
  EXPECT_NE(report["message"]["formatted"].get<std::string>().find("invariant broken"),
            std::string::npos);
}

TEST(CrashReport, LiveProcessCrashFileAndCleanEndAreNotCrashes) {
  testing::TempDir dir;
  Client running(options_for(dir));
  // An open crash file belongs to a live process and stays locked, so another client's pick-up
  // leaves it alone. close_crash_file removes it, so a clean end leaves nothing behind.
  ASSERT_GE(running.open_crash_file(), 0);
  Client other(options_for(dir));
  other.pick_up_crash_files();
  EXPECT_EQ(files_in(dir.path()).size(), 1u);  // still there, still locked
  EXPECT_TRUE(other.stored_reports().empty());

  running.close_crash_file();
  EXPECT_TRUE(files_in(dir.path()).empty());
}

// Every start picks crash files up, so one that cannot be read must not hold the start.
TEST(CrashReport, AFifoNamedLikeACrashFileNeitherHoldsTheStartNorBecomesAReport) {
  testing::TempDir dir;
  // The name matches the crash-file pattern. Opening a FIFO for reading blocks until a writer
  // appears, so pick-up must not open it that way.
  const fs::path fifo = dir.path() / "crash-1-abcd.pending";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Client client(options_for(dir));
  // Runs on another thread with a 30-second limit, so that a hang fails the test instead of
  // stalling it.
  auto picked_up = std::async(std::launch::async, [&] { client.pick_up_crash_files(); });
  const bool returned = picked_up.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!returned) {
    // A writer lets the stuck open return, so that the test can end.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  // Waits in every case, so the async task ends before client and dir are destroyed.
  picked_up.wait();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(client.stored_reports().empty());
}

TEST(CrashReport, GuardRemovesItsCrashFile) {
  testing::TempDir dir;
  {
    // While the Guard lives, is_active is true and exactly one crash file exists; destroying the
    // Guard removes that file.
    const Guard guard = init(options_for(dir));
    EXPECT_TRUE(is_active());
    EXPECT_EQ(files_in(dir.path()).size(), 1u);
  }
  EXPECT_FALSE(is_active());
  EXPECT_TRUE(files_in(dir.path()).empty());
}

// Reports go out only through the Post the caller supplies: each one accepted leaves the
// folder, one refused stays there for the next flush.
TEST(CrashReport, FlushPostsTheStoredReportsThroughTheSuppliedPost) {
  testing::TempDir dir;
  struct Posted {
    std::string url, header, message;
  };
  std::mutex mutex;
  std::vector<Posted> posted;
  bool accept = true;
  auto options = options_for(dir);
  // The endpoint has the form key@host/project; the mutex guards posted against flush calling post
  // from a thread of its own.
  options.endpoint = "https://k3y@reports.example.test/42";
  options.post = [&](const Destination& to, const std::string& body, std::chrono::milliseconds) {
    std::lock_guard lock(mutex);
    const auto report = nlohmann::json::parse(body);
    posted.push_back({to.url, to.auth_header, report["message"]["formatted"]});
    return accept;
  };
  Client client(options);
  client.capture(Level::error, "velto::test", "first");
  client.flush(std::chrono::seconds(30));
  EXPECT_TRUE(files_in(dir.path()).empty());
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].url, "https://reports.example.test/api/42/store/");
    EXPECT_NE(posted[0].header.find("sentry_key=k3y"), std::string::npos) << posted[0].header;
    EXPECT_EQ(posted[0].message, "first");
    // From now on post refuses, so the second report must stay in the folder.
    accept = false;
  }
  client.capture(Level::error, "velto::test", "second");
  client.flush(std::chrono::seconds(30));
  EXPECT_EQ(files_in(dir.path()).size(), 1u);
  std::lock_guard lock(mutex);
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().message, "second");
}

// The part before '@' becomes the key in the auth header, and the path becomes the project in
// /api/<project>/store/. An empty endpoint, plain http, or a missing key, project or path makes
// destination return nullopt.
TEST(CrashReport, EndpointDestination) {
  const auto dest = destination(
      "https://0123456789abcdef0123456789abcdef@o1.ingest.example.test/1234567890123456");
  ASSERT_TRUE(dest);
  EXPECT_EQ(dest->url, "https://o1.ingest.example.test/api/1234567890123456/store/");
  EXPECT_EQ(dest->auth_header,
            "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=velto/0.4.3, "
            "sentry_key=0123456789abcdef0123456789abcdef");
  for (const std::string bad :
       {"", "http://k@h/1", "https://h/1", "https://k@h", "https://k@h/", "https://@h/1"}) {
    EXPECT_EQ(destination(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace velto::log::crash_report
