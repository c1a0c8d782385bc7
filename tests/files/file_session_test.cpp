// File requests in a running session: the controller's dispatch starts the file tasks and
// their answers reach the fake session server; a sandboxed session keeps its viewers inside.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "controller/controller.hpp"
#include "files/turns.hpp"
#include "sandbox/allow_list.hpp"
#include "support/fake_commands.hpp"
#include "support/fake_session_server.hpp"
#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "support/scoped_env.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "util/shell_quote.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
namespace pb = velto_core::proto;
using namespace std::chrono_literals;
using Kind = pb::ClientUpdate::ClientMessageCase;
using testing::write_file;

// A guard against a session that never answers, not a timing assertion.
constexpr auto patience = 30s;

struct FileSession {
  testing::IsolatedHome home{testing::IsolatedHome::Dirs::created};
  testing::TempDir dir;
  // Where uploads go: the system temporary directory of this test.
  testing::ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").string()};
  testing::FakeSessionServer server;
  rt::Runtime rt;
  std::optional<controller::Controller> c;
  std::optional<testing::RunningSession> running;

  explicit FileSession(std::optional<fs::path> sandbox,
                       controller::Timings timings = testing::fast_timings()) {
    fs::create_directory(dir / "tmp");
    auto options = testing::session_options(server);
    options.timings = timings;
    if (sandbox)
      options.shell_settings = terminal::ShellSettings{.shell = "/bin/sh", .sandbox = sandbox};
    c.emplace(rt.block_on(controller::Controller::create(std::move(options))));
    running.emplace(rt, *c);
    EXPECT_TRUE(testing::wait_for_received(server, Kind::CLIENT_MESSAGE_NOT_SET, 1, patience));
  }
  ~FileSession() { running.reset(); }

  // Sends `message` and waits for the n-th (from 1) answer of `kind`.
  pb::ClientUpdate ask(pb::ServerUpdate message, Kind kind) {
    const auto before = testing::received_of_all(server, kind).size();
    server.send(0, std::move(message));
    EXPECT_TRUE(testing::wait_for_received(server, kind, before + 1, patience));
    return testing::received_of_all(server, kind).at(before);
  }

  pb::FileReadResponse read(const fs::path& path, bool listing = false) {
    pb::ServerUpdate u;
    u.mutable_file_read_request()->set_request_id(11);
    u.mutable_file_read_request()->set_path(path.string());
    u.mutable_file_read_request()->set_listing(listing);
    return ask(std::move(u), Kind::kFileReadResponse).file_read_response();
  }

  pb::FileListResponse list(const fs::path& path) {
    pb::ServerUpdate u;
    u.mutable_file_list_request()->set_request_id(12);
    u.mutable_file_list_request()->set_path(path.string());
    return ask(std::move(u), Kind::kFileListResponse).file_list_response();
  }
};

TEST(FileSession, ReadListAndUploadRequestsAreAnsweredByRequestId) {
  FileSession s(std::nullopt);
  write_file(s.dir / "files" / "a.txt", "hello");
  const auto read = s.read(s.dir / "files" / "a.txt");
  EXPECT_EQ(read.request_id(), 11u);
  EXPECT_EQ(read.data(), "hello");
  const auto listed = s.list(s.dir / "files");
  EXPECT_EQ(listed.request_id(), 12u);
  ASSERT_EQ(listed.entries_size(), 1);
  EXPECT_EQ(listed.entries(0).name(), "a.txt");

  // The session server here speaks only gRPC: the download fails, in the viewer's answer.
  pb::ServerUpdate u;
  u.mutable_file_upload()->set_request_id(13);
  u.mutable_file_upload()->set_filename("x.bin");
  u.mutable_file_upload()->set_download_token("tok");
  const auto uploaded = s.ask(std::move(u), Kind::kFileUploadResult).file_upload_result();
  EXPECT_EQ(uploaded.request_id(), 13u);
  EXPECT_FALSE(uploaded.success());
  EXPECT_TRUE(uploaded.error().starts_with("Download")) << uploaded.error();
  EXPECT_EQ(uploaded.error().find("tok"), std::string::npos) << uploaded.error();
  const auto uploads = testing::entries_starting_with(
      s.dir / "tmp", "velto-upload-" + std::to_string(::getpid()) + "-");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(testing::mode_of(uploads[0]), 0700u);
}

TEST(FileSession, ASandboxedSessionServesNothingOutsideItsWorkspace) {
  testing::TempDir trees;
  const fs::path ws = trees / "ws";
  write_file(ws / "in.txt", "in");
  write_file(trees / "outside" / "secret.txt", "secret");
  FileSession s(ws);
  EXPECT_EQ(s.read(ws / "in.txt").data(), "in");
  EXPECT_EQ(s.read(trees / "outside" / "secret.txt").error(),
            "Cannot access file: outside the sandbox's workspace and allowed paths");
  EXPECT_EQ(s.list(trees / "outside").error(),
            "Failed to list directory: outside the sandbox's workspace and allowed paths");
  EXPECT_EQ(s.list(ws).entries_size(), 1);

  // A path the user allows during the session counts at once.
  sandbox::SandboxConfig config;
  config.add_ro(trees / "outside");
  ASSERT_EQ(config.save(), std::nullopt);
  EXPECT_EQ(s.read(trees / "outside" / "secret.txt").data(), "secret");
}

// The answers of kind FileReadResponse the streams together received with `request_id`.
std::size_t read_answers(const std::vector<testing::StreamRecord>& streams,
                         std::uint64_t request_id) {
  std::size_t n = 0;
  for (const auto& stream : streams) {
    for (const auto& r : stream.received) {
      if (r.update.has_file_read_response() &&
          r.update.file_read_response().request_id() == request_id) {
        ++n;
      }
    }
  }
  return n;
}

TEST(FileSession, SlowArchiveListingsLeaveThePoolToRenewalReadsAndClose) {
  // Each listing's tool holds a blocking-pool thread while it runs; as many listings as the
  // pool has threads would hold the stream's renewal, a read and Close behind them.
  testing::FakeCommands tools;
  testing::TempDir work;
  const fs::path release = work / "release";
  // Runs until the test lets it end (or, long after the test's waits, five minutes have passed).
  tools.add_script("tar", fmt::format("i=0; while [ ! -e {} ] && [ $i -lt 3000 ]; do "
                                      "sleep 0.1; i=$((i+1)); done",
                                      util::shell_quote(release.string())));
  const char* path = std::getenv("PATH");
  testing::ScopedEnv first_on_path("PATH", tools.bin().string() + ":" + (path ? path : ""));
  write_file(work / "a.tar.gz", "");
  write_file(work / "small.txt", "small");

  controller::Timings timings = testing::fast_timings();
  timings.lifetime = 2s;
  FileSession s(std::nullopt, timings);
  // Lets the tools end before the session's runtime waits for them.
  const struct Release {
    fs::path file;
    ~Release() { write_file(file, ""); }
  } let_go{release};

  constexpr std::uint64_t listings = rt::default_blocking_threads;
  for (std::uint64_t id = 1; id <= listings; ++id) {
    pb::ServerUpdate u;
    u.mutable_file_read_request()->set_request_id(id);
    u.mutable_file_read_request()->set_path((work / "a.tar.gz").string());
    u.mutable_file_read_request()->set_listing(true);
    s.server.send(0, std::move(u));
  }
  constexpr std::uint64_t read_id = 100;
  pb::ServerUpdate u;
  u.mutable_file_read_request()->set_request_id(read_id);
  u.mutable_file_read_request()->set_path((work / "small.txt").string());
  s.server.send(0, std::move(u));
  const auto calls = tools.wait_for_call("tar -tzf " + (work / "a.tar.gz").string(), patience);
  ASSERT_FALSE(calls.empty()) << "a listing has started";

  EXPECT_TRUE(s.server.wait_until(
      [](const auto& streams) { return read_answers(streams, read_id) == 1; }, patience))
      << "the read is answered while the listings run";
  for (const auto& answer : testing::received_of_all(s.server, Kind::kFileReadResponse)) {
    EXPECT_EQ(answer.file_read_response().data(), "small") << "only the read is answered";
  }
  EXPECT_TRUE(s.server.wait_until(
      [](const auto& streams) { return streams.size() >= 2 && !streams[1].received.empty(); },
      patience))
      << "the stream is renewed while the listings run";

  s.running.reset();
  EXPECT_NO_THROW(s.rt.block_on(s.c->close()));
  EXPECT_EQ(s.server.close_requests().size(), 1u);
  EXPECT_EQ(testing::received_of_all(s.server, Kind::kFileReadResponse).size(), 1u)
      << "all along, the listings ran or waited";

  // The listings end, and those still waiting for a turn find the session gone, before the
  // runtime goes (a task that waits for a turn when its runtime ends is never resumed): all
  // turns taken back here means every task before them has had its own.
  write_file(release, "");
  s.rt.block_on([](files::FileTurns turns) -> boost::asio::awaitable<void> {
    std::vector<rt::Semaphore::Permit> held;
    for (std::size_t i = 0; i < files::concurrent_slow_file_jobs; ++i) {
      held.push_back(co_await turns.slow.acquire());
    }
    for (std::size_t i = 0; i < files::concurrent_file_jobs; ++i) {
      held.push_back(co_await turns.any.acquire());
    }
  }(s.c->requests.file_turns()));
}

}  // namespace
}  // namespace velto
