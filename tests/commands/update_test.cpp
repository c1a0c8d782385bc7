/*
 * Tests the update command against fake REST servers. It covers three paths: the background check
 * that reads or refreshes a cached latest version and prints a notice to an error stream,
 * run_update that fetches the manifest and then downloads, verifies and installs the platform's
 * archive over an executable, and the real binary replacing its own file. Manifests are built by
 * manifest(), and the Update fixture's publish serves an archive keyed by the running triple with
 * its SHA-256. Failure cases check that the executable, its mode, its directory and the cache file
 * are all left as they were.
 */
#include "commands/update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "crypto/sha256.hpp"
#include "support/archives.hpp"
#include "support/binary_home.hpp"
#include "support/error_of.hpp"
#include "support/fake_rest_server.hpp"
#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "support/loopback.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_dir.hpp"
#include "update/cache.hpp"
#include "update/manifest.hpp"
#include "velto_core/constants.hpp"
#include "velto_core/process.hpp"

namespace velto::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ArchiveEntry;
using testing::error_of;
using testing::FakeReply;
using testing::FakeRestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Taken from the build's constants, so expected notices follow whatever version and platform are
// compiled in.
const std::string running(velto_core::version);
const std::string triple(velto_core::target_triple);
const std::string download_path = "/dl/velto.tar.gz";

// cli is left out when null, so a test can serve a manifest with no artifacts.
std::string manifest(const std::string& version, const std::string& notes = "",
                     const nlohmann::json& cli = nullptr) {
  // The date is fixed and plays no part in any check.
  nlohmann::json doc = {{"version", version}, {"published_at", "2026-12-01"}, {"notes", notes}};
  if (!cli.is_null()) doc["cli"] = cli;
  return doc.dump();
}

// The notice the background check prints when a newer version is known.
std::string notice(const std::string& newer) {
  return "\n  \x1b[33m\u2b06\x1b[0m Update available: v" + running + " \u2192 v" + newer +
         " \u2014 run \x1b[36m`velto update`\x1b[0m\n";
}

// value() throws if no cache path can be determined, which the isolated home avoids.
std::string cache_text() { return testing::read_all(update::cache_path().value()); }

// Written through cache_json, so the text matches the format the command reads.
void write_cache(std::uint64_t checked_at, const std::string& version) {
  const fs::path file = update::cache_path().value();
  testing::write_file(file, update::cache_json({checked_at, version}));
}

std::uint64_t now() { return update::detail::now_seconds().value(); }

// A budget for the check's request that a busy machine keeps far from, where the test waits
// for an answer; the check's own two seconds are where the test is about a late answer.
constexpr std::chrono::milliseconds answered_check = 30s;

// A private config directory and a fake session server; the background check's lines go to
// err_.
class BackgroundCheck : public ::testing::Test {
 protected:
  std::string check(std::optional<std::string> server = std::nullopt) {
    // The server defaults to server_, and the request gets the long budget used by tests that wait
    // for an answer.
    check_for_update(server.value_or(server_.origin()), err_, answered_check);
    return err_.str();
  }

  testing::IsolatedHome home_;
  FakeRestServer server_;
  std::ostringstream err_;
};

TEST_F(BackgroundCheck, AFreshCacheAnswersWithoutARequest) {
  // The server offers 9.9.9, but the notice shows the hour-old cache's 0.5.0, which shows no
  // request was made.
  server_.script("GET", "/api/updates", {{200, manifest("9.9.9")}});
  write_cache(now() - 3600, "0.5.0");
  EXPECT_EQ(check(), notice("0.5.0"));

  err_.str("");
  // A cached version equal to the running one prints nothing.
  write_cache(now() - 3600, running);
  EXPECT_EQ(check(), "");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(BackgroundCheck, AStaleOrBrokenCacheLeadsToOneRequestAndIsRewritten) {
  // Checked just over a day ago, so the cache is stale.
  const std::string stale = update::cache_json({now() - 86401, "0.5.0"});
  // No file, invalid JSON, a negative time, and a missing version: each must be treated as no
  // cache.
  const char* const caches[] = {"", "{not json", R"({"checked_at":-5,"latest_version":"0.5.0"})",
                                R"({"checked_at":1})"};
  std::vector<std::string> cases(std::begin(caches), std::end(caches));
  cases.push_back(stale);
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    FakeRestServer server;
    // Any status will do when the body is a manifest.
    server.script("GET", "/api/updates", {{404, manifest("0.6.0")}});
    // An empty text means no cache file is written at all.
    if (!text.empty()) testing::write_file(update::cache_path().value(), text);
    std::ostringstream err;
    check_for_update(server.origin(), err, answered_check);
    EXPECT_EQ(err.str(), notice("0.6.0"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/updates");
    // The background check sends no token header.
    EXPECT_EQ(requests[0].header("x-velto-token"), std::nullopt);
    const update::UpdateCache cache = update::parse_cache(cache_text());
    EXPECT_EQ(cache.latest_version, "0.6.0");
    // checked_at was set to the current time, give or take a minute.
    EXPECT_GE(cache.checked_at + 60, now());
    // Removed so the next case starts with no cache.
    fs::remove(update::cache_path().value());
  }
}

TEST_F(BackgroundCheck, ANewestVersionNotNewerIsRecordedQuietly) {
  // A release-candidate tail below the running version is cached without a notice.
  server_.script("GET", "/api/updates", {{200, manifest("0.4.4-rc1")}});
  EXPECT_EQ(check(), "");
  EXPECT_EQ(update::parse_cache(cache_text()).latest_version, "0.4.4-rc1");
  // Quiet for the rest of the day, without asking again.
  EXPECT_EQ(check(), "");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(BackgroundCheck, FailuresAreSilentAndLeaveTheCacheAsItWas) {
  // A URL that accepts no connection, for the case with no server.
  const testing::RefusingPort nobody;
  const std::string closed_origin = nobody.url();
  struct Case {
    const char* label;
    FakeReply reply;
    bool closed = false;
  };
  const Case cases[] = {
      // The reply would come long after the check's two seconds; were the check waiting for
      // it, the notice would show.
      {"a server that answers too late", {200, manifest("0.6.0"), 30s, {}, {}}},
      {"a body that is not a manifest", {200, "<html>busy</html>"}},
      {"a version given twice", {200, R"({"version":"1.0.0","version":"2.0.0"})"}},
      {"nobody listening", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRestServer server;
    server.script("GET", "/api/updates", {c.reply});
    // Stale, so each case makes a request that then fails.
    write_cache(now() - 90000, "0.5.0");
    const std::string before = cache_text();
    std::ostringstream err;
    // No budget argument is given, so the check's own limit applies, which the late reply
    // outlasts.
    check_for_update(c.closed ? closed_origin : server.origin(), err);
    EXPECT_EQ(err.str(), "");
    // A failure leaves the cache byte for byte as it was.
    EXPECT_EQ(cache_text(), before);
  }
}

TEST_F(BackgroundCheck, TheServerAddressIsUsedAsGiven) {
  // A trailing slash in the origin yields //api/updates: the path is appended to the origin
  // without normalising.
  server_.script("GET", "//api/updates", {{200, manifest("0.4.3")}});
  check(server_.origin() + "/");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "//api/updates");
}

TEST_F(BackgroundCheck, TheNewVersionIsPrintedEscaped) {
  // A version carrying an escape sequence and a BEL byte is printed with both escaped.
  server_.script("GET", "/api/updates", {{200, manifest("9.0.0\x1b]0;owned\x07")}});
  EXPECT_EQ(check(), notice("9.0.0\\x1b]0;owned\\x07"));
}

TEST_F(BackgroundCheck, RunsBesideTheSessionWithoutHoldingItsThreads) {
  // The manifest comes only once the session has gone on.
  std::promise<void> release;
  // Shared so the copyable reply lambda can hold it and wait on it.
  std::shared_future<void> released = release.get_future().share();
  FakeReply held;
  // The raw reply writes nothing until the test releases it.
  held.raw = [released](const std::function<bool(std::string_view)>& write) {
    released.wait();
    const std::string body = manifest(running);
    write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body);
  };
  server_.script("GET", "/api/updates", {held});
  // One worker thread, so a check that occupied it would stall the session step below.
  rt::Runtime runtime({.worker_threads = 1, .blocking_threads = 2});
  start_background_update_check(runtime.executor(), server_.origin());
  // The request has arrived, so the check is in flight and waiting.
  ASSERT_EQ(server_.wait_for_requests(1).size(), 1u);

  // The runtime's only worker still runs the session while the check waits on the server.
  auto session_step = []() -> boost::asio::awaitable<int> {
    // The step reposts itself on the runtime's executor, so it finishes only if the single worker
    // is free.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    co_return 7;
  };
  EXPECT_EQ(runtime.block_on(session_step()), 7);

  // And the check, still waiting, takes the late reply.
  release.set_value();
  const fs::path cache = update::cache_path().value();
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // The check finishes on its own, so the test polls for the cache for up to 30 seconds.
  while (!fs::exists(cache) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(update::parse_cache(cache_text()).latest_version, running);
}

// The running program stands in as a temp copy of /bin/true; the release holds /bin/echo.
class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept to prove that failures leave the file's bytes unchanged.
    original_ = testing::read_all("/bin/true");
    // Mode 0755, which a successful update must keep.
    testing::write_file(exe_, original_, 0755);
    program_ = testing::read_all("/bin/echo");
  }

  // The manifest is always served with 200; status applies to the download only. The digest
  // defaults to the archive's real SHA-256.
  void publish(const std::string& archive, std::optional<std::string> digest = std::nullopt,
               std::string key = triple, const std::string& notes = "", int status = 200) {
    const nlohmann::json artifact = {{"url", server_.origin() + download_path},
                                     {"sha256", digest.value_or(crypto::sha256_hex(archive))}};
    server_.script("GET", "/api/updates", {{200, manifest("0.5.0", notes, {{key, artifact}})}});
    server_.script("GET", download_path, {{status, archive}});
  }

  std::string update(bool check = false) {
    // check true only reports what is available.
    run_update(server_.origin(), check, out_, options_);
    return out_.str();
  }

  // Counts only requests for download_path, so redirect hops and the manifest are not counted.
  std::size_t downloads() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == download_path ? 1 : 0;
    return n;
  }

  testing::IsolatedHome home_;
  FakeRestServer server_;
  testing::TempDir dir_;
  fs::path exe_ = dir_ / "velto";
  std::string original_;
  std::string program_;
  // Makes run_update replace exe_ rather than the test binary.
  UpdateOptions options_{.executable = [this] { return exe_; }};
  std::ostringstream out_;
};

// The first line of every run_update that finds 0.5.0.
const std::string available = "  Update available: v" + running + " \u2192 v0.5.0\n";

TEST_F(Update, ReplacesTheProgramAndTheNewOneRuns) {
  // The program sits under dist/ beside another file, so it is found by name inside a
  // subdirectory.
  publish(testing::tar_gz({{"dist/README", "x"}, {"dist/velto", program_}}), std::nullopt, triple,
          "Faster start.\nFewer bugs.");
  // The notes as given, after two spaces.
  EXPECT_EQ(update(), available + "  Faster start.\nFewer bugs.\n" + "  Downloading...\n" +
                          "  Updated to v0.5.0. Restart to use the new version.\n");
  // The file now holds the new program and keeps mode 0755.
  EXPECT_EQ(testing::read_all(exe_), program_);
  EXPECT_EQ(testing::mode_of(exe_), 0755u);
  EXPECT_EQ(update::parse_cache(cache_text()).latest_version, "0.5.0");
  // Nothing but the program is left in its directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

  // The installed file runs: echo prints its argument.
  const auto ran = velto_core::run_process({.argv = {exe_.string(), "hello"}, .timeout = 30s});
  EXPECT_EQ(ran.out, "hello\n");
}

TEST_F(Update, EveryFailureLeavesTheProgramAndTheCacheAlone) {
  const std::string good = testing::tar_gz({{"velto", program_}});
  const std::string digest = crypto::sha256_hex(good);
  std::string upper = digest;
  // An uppercase copy of the real digest, which must still be refused as a mismatch.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // 64 zeros: a well-formed digest that matches nothing.
  const std::string wrong(64, '0');
  // The only artifact is for another platform, so nothing is downloaded.
  const std::string mac_only = "x86_64-apple-darwin";
  struct Case {
    const char* label;
    std::string archive;
    std::optional<std::string> digest;
    std::string key = triple;
    std::string error;
    bool downloaded = true;
    int status = 200;  // the download's
  };
  const std::vector<Case> cases = {
      {"a digest that differs", good, wrong, triple,
       "SHA256 mismatch: expected " + wrong + ", got " + digest},
      {"an uppercase digest", good, upper, triple,
       "SHA256 mismatch: expected " + upper + ", got " + digest},
      {"no program in the archive", testing::tar_gz({{"velto-bin", program_}}), std::nullopt,
       triple, "velto binary not found in archive"},
      {"a symbolic link named velto",
       testing::tar_gz({{"velto", "", ArchiveEntry::Kind::symlink, "/bin/echo"}}), std::nullopt,
       triple, "archive entry velto is a symbolic link, not a regular file"},
      {"an empty program", testing::tar_gz({{"velto", ""}}), std::nullopt, triple,
       "velto binary in archive is empty"},
      {"a script instead of a program", testing::tar_gz({{"velto", "#!/bin/sh\necho owned\n"}}),
       std::nullopt, triple,
       "velto binary in archive is not an executable for " + triple + ": not an ELF file"},
      {"only another platform's archive", good, std::nullopt, mac_only,
       "no artifact for platform " + triple, false},
      // Its digest would differ too, and read like tampering: the status says what happened.
      {"an archive that is not there", "<html>Not Found</html>", digest, triple,
       "download failed: HTTP client error (404 Not Found) for url (" + server_.origin() +
           download_path + ")",
       true, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case republishes over the same fixture server.
    publish(c.archive, c.digest, c.key, "", c.status);
    out_.str("");
    // Counted from the current total, since requests pile up across cases.
    const std::size_t before = downloads();
    EXPECT_EQ(error_of([&] { update(); }), c.error);
    // Downloading... is printed only when the download was attempted.
    EXPECT_EQ(out_.str(), available + (c.downloaded ? "  Downloading...\n" : ""));
    EXPECT_EQ(downloads() - before, c.downloaded ? 1u : 0u);
    EXPECT_EQ(testing::read_all(exe_), original_);
    EXPECT_EQ(testing::mode_of(exe_), 0755u);
    // A failed update never writes the cache.
    EXPECT_FALSE(fs::exists(update::cache_path().value()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
  }
}

TEST_F(Update, TheDownloadIsCappedAndOnlyOverHttpsOrToThisMachine) {
  const std::string archive = testing::tar_gz({{"velto", program_}});
  publish(archive);
  // One byte under the archive's size, so the download fails on the cap.
  options_.archive_limit = archive.size() - 1;
  EXPECT_THAT(error_of([&] { update(); }),
              StartsWith("download failed: GET " + server_.origin() + download_path + ": "));

  // An artifact URL over plain http to a host that is not this machine is refused before
  // connecting.
  const nlohmann::json artifact = {{"url", "http://example.invalid/velto.tar.gz"},
                                   {"sha256", crypto::sha256_hex(archive)}};
  server_.script("GET", "/api/updates", {{200, manifest("0.5.0", "", {{triple, artifact}})}});
  EXPECT_EQ(error_of([&] { update(); }),
            "download failed: GET http://example.invalid/velto.tar.gz: refusing plain http to "
            "example.invalid, which is not a loopback host");
  // The same rule applies to the manifest request itself.
  EXPECT_EQ(error_of([] {
              std::ostringstream out;
              run_update("http://example.invalid", false, out);
            }),
            "failed to reach update server: GET http://example.invalid/api/updates: refusing "
            "plain http to example.invalid, which is not a loopback host");
  // Neither refusal touched the executable.
  EXPECT_EQ(testing::read_all(exe_), original_);
}

TEST_F(Update, ADownloadBehindARedirectInstallsTheArchiveItLeadsTo) {
  const std::string archive = testing::tar_gz({{"velto", program_}});
  publish(archive);
  // The artifact URL answers with a 302 to download_path.
  const nlohmann::json artifact = {{"url", server_.origin() + "/dl/latest"},
                                   {"sha256", crypto::sha256_hex(archive)}};
  server_.script("GET", "/api/updates", {{200, manifest("0.5.0", "", {{triple, artifact}})}});
  server_.script("GET", "/dl/latest",
                 {{302, "<html>302 Found</html>", {}, {{"Location", download_path}}}});
  EXPECT_EQ(update(), available + "  Downloading...\n" +
                          "  Updated to v0.5.0. Restart to use the new version.\n");
  EXPECT_EQ(testing::read_all(exe_), program_);
  // downloads() counts only the redirect's target, which was fetched once.
  EXPECT_EQ(downloads(), 1u);
}

// Release archives are commonly served from another host (a CDN, object storage) behind a
// redirect: what is installed rests on the manifest's digest, wherever the bytes came from.
TEST_F(Update, AnArchiveServedFromAnotherServerIsInstalledOnlyWhenItsDigestMatches) {
  FakeRestServer storage;
  const std::string archive = testing::tar_gz({{"velto", program_}});
  publish(archive);
  // The download path now redirects to a second server.
  server_.script("GET", download_path,
                 {{302, "", {}, {{"Location", storage.origin() + "/objects/velto-0.5.0"}}}});
  const std::string tampered = testing::tar_gz({{"velto", "#!/bin/sh\necho owned\n"}});
  // The second server sends a tampered archive first and the real one on the next request.
  storage.script("GET", "/objects/velto-0.5.0", {{200, tampered}, {200, archive}});
  // The mismatch message gives the manifest's digest as expected and the tampered bytes' digest as
  // found.
  EXPECT_EQ(error_of([&] { update(); }), "SHA256 mismatch: expected " +
                                             crypto::sha256_hex(archive) + ", got " +
                                             crypto::sha256_hex(tampered));
  EXPECT_EQ(testing::read_all(exe_), original_);
  out_.str("");
  // The second attempt gets the real archive and installs it.
  EXPECT_EQ(update(), available + "  Downloading...\n" +
                          "  Updated to v0.5.0. Restart to use the new version.\n");
  EXPECT_EQ(testing::read_all(exe_), program_);
  EXPECT_EQ(storage.requests().size(), 2u);
}

TEST_F(Update, AnExecutablePathThatCannotBeFoundFailsBeforeAnythingIsWritten) {
  publish(testing::tar_gz({{"velto", program_}}));
  // The executable lookup throws, and its chain is kept under the step's message.
  options_.executable = []() -> fs::path { throw Error("reading /proc/self/exe", Error("gone")); };
  EXPECT_EQ(error_of([&] { update(); }),
            "cannot determine current executable: reading /proc/self/exe: gone");
  // Failing first means not even the cache is written.
  EXPECT_FALSE(fs::exists(update::cache_path().value()));
}

TEST_F(Update, CheckOnlySaysWhatIsAvailable) {
  // Notes with an escape sequence are printed escaped.
  publish(testing::tar_gz({{"velto", program_}}), std::nullopt, triple, "Notes \x1b[2J here.");
  EXPECT_EQ(update(true), available + "  Notes \\x1b[2J here.\n");
  EXPECT_EQ(downloads(), 0u);
  // A check-only run writes no cache and downloads nothing.
  EXPECT_FALSE(fs::exists(update::cache_path().value()));
  EXPECT_EQ(testing::read_all(exe_), original_);
}

TEST_F(Update, ReportsWhenThereIsNothingNewer) {
  // A pre-release tail reads as patch 0, and the status does not matter.
  server_.script("GET", "/api/updates", {{404, manifest("0.4.4-rc1")}});
  // Nothing is downloaded when the manifest's version is not newer.
  EXPECT_EQ(update(), "  Already up to date (v" + running + ").\n");
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(Update, AServerThatIsNotReachedOrSendsNoManifestFailsWithTheStep) {
  // A page instead of the manifest is told by its status and type, not by where a JSON reader
  // stopped.
  server_.script("GET", "/api/updates",
                 {{503, "<html>maintenance</html>", {}, {{"Content-Type", "text/html"}}}});
  EXPECT_EQ(error_of([&] { update(); }),
            "invalid update manifest: the server did not answer with JSON (status 503, text/html)");
  // A valid manifest followed by a stray {} is still refused.
  server_.script("GET", "/api/updates", {{200, manifest("0.5.0", "", nullptr) + "{}"}});
  EXPECT_THAT(error_of([&] { update(); }), StartsWith("invalid update manifest: "));
  const testing::RefusingPort nobody;
  const std::string closed_origin = nobody.url();
  EXPECT_THAT(error_of([&] {
                std::ostringstream out;
                // A closed port fails the first step, with the request's URL in the message.
                run_update(closed_origin, false, out);
              }),
              StartsWith("failed to reach update server: GET " + closed_origin + "/api/updates: "));
  // None of these runs printed anything to out_.
  EXPECT_EQ(out_.str(), "");
}

// `velto update` as a user runs it: a copy of the program replaces itself.
class UpdateBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of the real binary, so that replacing the file leaves the build's own binary
    // untouched.
    fs::copy_file(VELTO_BINARY, exe_);
    // The new release holds /bin/echo, so a successful run is easy to tell apart.
    archive_ = testing::tar_gz({{"velto", testing::read_all("/bin/echo")}});
    const nlohmann::json artifact = {{"url", server_.origin() + download_path},
                                     {"sha256", crypto::sha256_hex(archive_)}};
    server_.script("GET", "/api/updates", {{200, manifest("0.5.0", "", {{triple, artifact}})}});
  }

  std::vector<std::string> argv() const {
    // --server points the binary at the fake server.
    return {exe_.string(), "--server", server_.origin(), "update"};
  }

  testing::BinaryHome binary_;
  FakeRestServer server_;
  testing::TempDir dir_;
  fs::path exe_ = dir_ / "velto";
  std::string archive_;
};

TEST_F(UpdateBinary, ReplacesItsOwnFileAndTheNewProgramRuns) {
  server_.script("GET", download_path, {{200, archive_}});
  // The binary runs in BinaryHome's environment, with a 60-second limit.
  const auto result =
      velto_core::run_process({.argv = argv(), .env = binary_.env(), .timeout = 60s});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("  Updated to v0.5.0. Restart to use the new version.\n"));
  EXPECT_EQ(testing::mode_of(exe_), 0755u);
  // The replaced file now behaves as echo.
  const auto ran = velto_core::run_process({.argv = {exe_.string(), "hello"}, .timeout = 30s});
  EXPECT_EQ(ran.out, "hello\n");  // echo now
  // The cache is written under the binary's home config directory.
  const auto cache = testing::read_all(binary_.home / ".config" / "velto" / "update-check.json");
  EXPECT_EQ(update::parse_cache(cache).latest_version, "0.5.0");
}

TEST_F(UpdateBinary, AProgramFileDeletedWhileItRunsIsNotRecreated) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeReply held;
  // The archive is copied into the lambda, and its reply is held until release.
  held.raw = [released, archive = archive_](const std::function<bool(std::string_view)>& write) {
    released.wait();
    write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive.size()) +
          "\r\nConnection: close\r\n\r\n" + archive);
  };
  server_.script("GET", download_path, {held});
  testing::SpawnedProcess velto(argv(), binary_.env());
  // Two requests, the manifest and the download, so the binary is waiting on the archive.
  ASSERT_EQ(server_.wait_for_requests(2, std::chrono::seconds(60)).size(), 2u);
  // The program file is deleted while its download is still held.
  fs::remove(exe_);
  release.set_value();
  // The update fails with exit code 1, and the empty directory shows the file was not recreated.
  EXPECT_EQ(velto.wait(60s), 1);
  EXPECT_THAT(velto.err(), HasSubstr("cannot determine current executable"));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace
}  // namespace velto::commands
