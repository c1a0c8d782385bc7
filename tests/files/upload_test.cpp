// Uploads stored from a local HTTP server standing in for the session server's downloads.
#include "files/upload.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "rt/runtime.hpp"
#include "support/fake_rest_server.hpp"
#include "support/files.hpp"
#include "support/streaming_http_server.hpp"
#include "support/temp_dir.hpp"

namespace velto::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeRestServer;
using testing::TempDir;

constexpr char token[] = "tok-S3cr3t";
constexpr char download_path[] = "/api/s/sess/download/tok-S3cr3t";

pb::FileUpload upload(std::string filename, std::string download_token = token) {
  pb::FileUpload u;
  u.set_request_id(3);
  u.set_filename(std::move(filename));
  u.set_download_token(std::move(download_token));
  return u;
}

struct Uploads {
  TempDir tmp;
  fs::path dir = tmp / "velto-upload";
  UploadSettings settings{.dir = dir, .budget = std::make_shared<UploadBudget>(1 << 30)};

  pb::FileUploadResult run(const pb::FileUpload& u, const std::string& origin) {
    auto r = upload_file(u, origin, "sess", settings);
    EXPECT_EQ(r.request_id(), 3u);
    EXPECT_NE(r.success(), r.path().empty());
    EXPECT_EQ(r.success(), r.error().empty());
    EXPECT_EQ(r.error().find(token), std::string::npos) << "the token is shown: " << r.error();
    return r;
  }
  // The names in the upload directory: no temp file may be left behind.
  std::vector<std::string> stored() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

FakeReply reply(int status, std::string body) {
  return FakeReply{status, std::move(body), 0ms, {}, {}};
}

TEST(Upload, TheFileLandsUnderItsLastNameInAPrivateDirectory) {
  Uploads u;
  FakeRestServer server;
  server.script("GET", download_path, {reply(200, "first"), reply(200, "second"), reply(200, "")});
  struct Case {
    const char* filename;
    const char* stored_as;
    const char* content;
  };
  const Case cases[] = {
      {"../../etc/report.pdf", "report.pdf", "first"},
      {"C:\\Users\\ann\\report.pdf", "report.pdf", "second"},  // replaces the first
      {"dir/", "upload", ""},
      // Text beside the controls stays: é, and a no-break space (U+00A0, just past C1).
      {"caf\xc3\xa9\xc2\xa0menu.txt", "caf\xc3\xa9\xc2\xa0menu.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    const auto r = u.run(upload(c.filename), server.origin());
    ASSERT_TRUE(r.success()) << r.error();
    EXPECT_EQ(r.path(), (fs::canonical(u.dir) / c.stored_as).string());
    EXPECT_EQ(testing::read_all(r.path()), c.content);
  }
  EXPECT_EQ(u.stored(),
            (std::vector<std::string>{"caf\xc3\xa9\xc2\xa0menu.txt", "report.pdf", "upload"}));
  EXPECT_EQ(testing::mode_of(u.dir), 0700u);
  EXPECT_FALSE(fs::exists(u.tmp / "etc"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, download_path);
  EXPECT_EQ(requests[0].header("x-velto-token"), std::nullopt);
}

TEST(Upload, NamesThatNameNoFileAreRefusedBeforeAnyDownload) {
  Uploads u;
  FakeRestServer server;
  // Nothing to name, or control characters (C0, DEL, C1) and bytes that are no text, which
  // would reach the terminal of whoever lists the folder.
  for (const std::string& name :
       std::vector<std::string>{"..", ".", "a/..", "x\\.", std::string("a\0b", 3),
                                "evil\x1b]0;owned\x07.txt", "two\nlines", "tab\tname", "del\x7f",
                                "csi\xc2\x9b"
                                "2J",
                                "c1\xc2\x80",
                                "raw\x9b"
                                "2J",
                                "bad\xff", "dir/ok\x1b",
                                // Format characters that make `ls` show another extension
                                // or hide part of the name.
                                "evil\u202etxt.exe", "a\u202a.txt", "b\u2066.sh", "c\u2069",
                                "zero\u200bwidth", "mark\u200f.txt", "lrm\u200e"}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    EXPECT_EQ(u.run(upload(name), server.origin()).error(),
              "Failed to write file: not a usable file name");
  }
  for (const char* bad_token : {"", "a/b", "a?b", "a#b", "a b", "%2e"}) {
    SCOPED_TRACE(bad_token);
    EXPECT_EQ(u.run(upload("f", bad_token), server.origin()).error(),
              "Download request failed: the download token is not a URL path segment");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(u.stored().empty());
}

TEST(Upload, FailuresLeaveNoFileAndNeverShowTheToken) {
  FakeRestServer server;
  server.script("GET", "/api/s/sess/download/tok-S3cr3t",
                {reply(404, "gone"), reply(500, "oops"), reply(299, "odd but fine")});
  Uploads u;
  EXPECT_EQ(u.run(upload("a"), server.origin()).error(), "Download failed: HTTP 404 Not Found");
  EXPECT_EQ(u.run(upload("a"), server.origin()).error(),
            "Download failed: HTTP 500 Internal Server Error");
  EXPECT_TRUE(u.stored().empty());
  EXPECT_TRUE(u.run(upload("a"), server.origin()).success());

  // Nothing listens on the port: no response at all.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const auto refused = u.run(upload("b"), closed);
  EXPECT_TRUE(refused.error().starts_with("Download request failed: GET " + closed +
                                          "/api/s/sess/download/***: "))
      << refused.error();
  EXPECT_EQ(u.stored(), std::vector<std::string>{"a"});
}

// Uploaded files are commonly served from elsewhere (object storage, a CDN) behind a redirect,
// which may also lead back to the session server; the token goes to the session server alone.
TEST(Upload, ADownloadBehindARedirectToAnotherServerLandsWhole) {
  Uploads u;
  FakeRestServer server;
  testing::StreamingHttpServer storage({.size = 3 << 20});
  server.script("GET", download_path,
                {FakeReply{302,
                           "<html>302 Found</html>",
                           0ms,
                           {{"Location", storage.origin() + "/api/s/sess/download/x"}},
                           {}},
                 FakeReply{307, "", 0ms, {{"Location", "/stored/report.pdf"}}, {}}});
  server.script("GET", "/stored/report.pdf", {reply(200, "from the same server")});
  const auto r = u.run(upload("big.bin"), server.origin());
  ASSERT_TRUE(r.success()) << r.error();
  EXPECT_EQ(fs::file_size(r.path()), std::uintmax_t{3} << 20);
  const auto again = u.run(upload("report.pdf"), server.origin());
  ASSERT_TRUE(again.success()) << again.error();
  EXPECT_EQ(testing::read_all(again.path()), "from the same server");
  EXPECT_EQ(u.stored(), (std::vector<std::string>{"big.bin", "report.pdf"}));
}

TEST(Upload, AStalledOrOversizedDownloadFailsAndLeavesNothing) {
  Uploads u;
  // Short, as what is under test; the body before the stall still comes well within it.
  u.settings.idle_timeout = 2s;
  testing::StreamingHttpServer stalls({.size = 1 << 20, .stall_after = 100000});
  const auto stalled = u.run(upload("big"), stalls.origin());
  EXPECT_EQ(stalled.error(),
            "Failed to read download: GET " + stalls.origin() +
                "/api/s/sess/download/***: nothing received for 2000 ms (idle time-out)");

  FakeRestServer silent;
  silent.script("GET", download_path, {FakeReply{200, "late", 5s, {}, {}}});
  EXPECT_TRUE(
      u.run(upload("big"), silent.origin()).error().starts_with("Download request failed: "));

  EXPECT_TRUE(u.stored().empty());
}

// What the uploads of a session take together is bounded: past the budget, or where less than
// the margin would stay free, an upload is refused with the reason, to the viewer and on the
// terminal, and leaves nothing; what failed takes nothing from the budget.
TEST(Upload, TheSessionsUploadsStayWithinTheirBudgetAndLeaveTheMarginFree) {
  Uploads u;
  u.settings.budget = std::make_shared<UploadBudget>(64 << 10);
  testing::StreamingHttpServer first({.size = 40000});
  // A declared length past what is left is refused before the body; an undeclared one once the
  // body (arriving in pieces of at most 16 KiB) passes it.
  testing::StreamingHttpServer declared({.size = 40000});
  testing::StreamingHttpServer undeclared({.size = 40000, .declare_length = false});
  testing::StreamingHttpServer small({.size = 20000});
  FakeRestServer missing;
  missing.script("GET", download_path, {reply(404, std::string(30000, 'x'))});

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(u.run(upload("first"), first.origin()).success());
  const std::string over = "Upload refused: the session's uploads may take 64 KiB in all";
  EXPECT_EQ(u.run(upload("declared"), declared.origin()).error(), over);
  EXPECT_EQ(u.run(upload("undeclared"), undeclared.origin()).error(), over);
  EXPECT_FALSE(u.run(upload("missing"), missing.origin()).success());
  EXPECT_TRUE(u.run(upload("small"), small.origin()).success());
  EXPECT_EQ(u.stored(), (std::vector<std::string>{"first", "small"}));
  EXPECT_EQ(u.settings.budget->left(), (64u << 10) - 60000);

  // Less room left on the disk than the margin: refused before anything is asked.
  u.settings.budget = std::make_shared<UploadBudget>(1 << 30);
  u.settings.free_space_margin = std::uint64_t{1} << 62;
  FakeRestServer server;
  server.script("GET", download_path, {reply(200, "x")});
  EXPECT_EQ(u.run(upload("huge"), server.origin()).error(),
            "Upload refused: it would leave less than 4294967296 GiB free on the disk that uploads "
            "land on");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(u.stored(), (std::vector<std::string>{"first", "small"}));

  const std::string terminal = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(terminal.find("refused declared from a viewer: the session's uploads may take 64 KiB "
                          "in all\n"),
            std::string::npos)
      << terminal;
  EXPECT_NE(terminal.find("refused undeclared from a viewer"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("refused huge from a viewer: it would leave less than"),
            std::string::npos)
      << terminal;
  EXPECT_EQ(terminal.find("first"), std::string::npos) << terminal;
}

TEST(Upload, TheFreeSpaceMarginIsAShareOfTheDiskUpToAFixedAmount) {
  EXPECT_EQ(upload_free_space_margin(std::uint64_t{1} << 30), (std::uint64_t{1} << 30) / 100 * 5);
  EXPECT_EQ(upload_free_space_margin(std::uint64_t{1} << 40), upload_free_space_cap_bytes);
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The downloads under way: each keeps a temporary file in `dir` until it ends.
std::size_t downloads_under_way(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.path().extension() == ".part";
  return n;
}

// As many uploads from `origin` as the blocking pool has threads; how many.
std::size_t start_uploads(rt::Runtime& rt, const std::string& origin,
                          const rt::Sender<pb::ClientUpdate>& tx, const FileTurns& turns,
                          const UploadSettings& settings) {
  const std::size_t uploads = rt::default_blocking_threads;
  for (std::size_t i = 0; i < uploads; ++i) {
    boost::asio::co_spawn(rt.executor(),
                          upload_task(upload("f"), origin, "sess", tx, turns, settings),
                          boost::asio::detached);
  }
  return uploads;
}

TEST(Upload, StalledDownloadsLeaveTheBlockingPoolToOtherWork) {
  // Each stalled download holds its pool thread until its idle time-out: as many as the pool
  // has threads would hold reconnecting and Close behind them. Here the time-out is far away,
  // so that a pool they held would run nothing else while the test waits.
  TempDir tmp;
  std::optional<testing::StreamingHttpServer> stalls(
      std::in_place, testing::StreamedBody{.size = 1 << 20, .stall_after = 1000});
  const UploadSettings settings{.dir = tmp / "velto-upload", .idle_timeout = 10min};
  const fs::path dir = *settings.dir;
  rt::Runtime rt;
  auto [tx, rx] = rt::make_channel<pb::ClientUpdate>(16);
  const FileTurns turns;
  const std::size_t uploads = start_uploads(rt, stalls->origin(), tx, turns, settings);
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       downloads_under_way(dir) < concurrent_slow_file_jobs &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(downloads_under_way(dir), concurrent_slow_file_jobs);

  auto other = boost::asio::co_spawn(rt.executor(),
                                     rt::run_blocking([dir] { return downloads_under_way(dir); }),
                                     boost::asio::use_future);
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready) << "the pool is held";
  EXPECT_EQ(other.get(), concurrent_slow_file_jobs) << "it ran while the downloads stalled";

  // The server goes: the stalled downloads fail, and the others find no server; every upload
  // is answered before the runtime goes.
  stalls.reset();
  for (std::size_t i = 0; i < uploads; ++i) {
    const auto answer = rt.block_on(rx.recv());
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->file_upload_result().success());
  }
}

TEST(Upload, StalledDownloadsEndAtTheirIdleTimeOutAndHandTheirTurnsOn) {
  TempDir tmp;
  testing::StreamingHttpServer stalls({.size = 1 << 20, .stall_after = 1000});
  // Short, as what is under test; the body before the stall still comes well within it.
  const UploadSettings settings{.dir = tmp / "velto-upload", .idle_timeout = 2s};
  rt::Runtime rt;
  auto [tx, rx] = rt::make_channel<pb::ClientUpdate>(16);
  const FileTurns turns;
  const std::size_t uploads = start_uploads(rt, stalls.origin(), tx, turns, settings);
  // Each has its turn: every upload is answered, each by its idle time-out.
  for (std::size_t i = 0; i < uploads; ++i) {
    const auto answer = rt.block_on(rx.recv());
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->file_upload_result().error().find("idle time-out"), std::string::npos)
        << answer->file_upload_result().error();
  }
}

TEST(Upload, FiftyMegabytesStreamToDiskWithoutGrowingMemory) {
  constexpr std::uint64_t size = 50'000'000;
  Uploads u;
  testing::StreamingHttpServer server({.size = size});
  const long before = peak_rss_kib();
  const auto r = u.run(upload("video.bin"), server.origin());
  const long growth_kib = peak_rss_kib() - before;
  ASSERT_TRUE(r.success()) << r.error();
  EXPECT_EQ(fs::file_size(r.path()), size);
  EXPECT_LT(growth_kib, 16 * 1024) << "the body was held in memory";
  EXPECT_EQ(u.stored(), std::vector<std::string>{"video.bin"});
}

TEST(Upload, TheDirectoryIsUsedOnlyWhenItIsPrivateAndOurs) {
  FakeRestServer server;
  server.script("GET", download_path, {reply(200, "x")});
  Uploads u;
  // One of ours opened up since is made private again.
  fs::create_directory(u.dir);
  ASSERT_EQ(::chmod(u.dir.c_str(), 0777), 0);
  EXPECT_TRUE(u.run(upload("a"), server.origin()).success());
  EXPECT_EQ(testing::mode_of(u.dir), 0700u);
  fs::remove_all(u.dir);
  const std::size_t downloads = server.requests().size();
  fs::create_directory(u.tmp / "elsewhere");
  fs::create_symlink(u.tmp / "elsewhere", u.dir);
  EXPECT_EQ(u.run(upload("a"), server.origin()).error(),
            "Failed to create upload dir: not a directory");
  EXPECT_TRUE(fs::is_empty(u.tmp / "elsewhere"));
  EXPECT_EQ(server.requests().size(), downloads);
  fs::remove(u.dir);
  u.dir = u.tmp / "missing" / "parents";
  u.settings.dir = u.dir;
  EXPECT_TRUE(u.run(upload("a"), server.origin()).success());
  EXPECT_EQ(testing::mode_of(u.dir), 0700u);
}

TEST(Upload, TheDownloadUrlTakesEachPartAsItIs) {
  EXPECT_EQ(download_url("https://s.example", "my-sess", "t0k"),
            "https://s.example/api/s/my-sess/download/t0k");
  EXPECT_EQ(download_url("https://s.example/", "s", "t"), "https://s.example//api/s/s/download/t");
  FakeRestServer server;
  server.script("GET", "//api/s/sess/download/tok-S3cr3t", {reply(200, "y")});
  Uploads u;
  EXPECT_TRUE(u.run(upload("a"), server.origin() + "/").success());
}

}  // namespace
}  // namespace velto::files
