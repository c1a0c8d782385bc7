// The viewers' requests on their own, with nobody taking the outgoing channel: where each family
// reaches, its limit of tasks, and the budgets of what its answers hold while they wait.
#include "controller/viewer_requests.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "controller/outbox.hpp"
#include "files/read.hpp"
#include "files/reply.hpp"
#include "files/turns.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

using namespace velto::controller;
using velto::rt::Runtime;

namespace {

// What a session gives its requests.
struct SessionGives {
  std::vector<std::uint16_t> ports;  // approved at the start
  bool open_tunnel = false;
  std::optional<std::filesystem::path> workspace;
};

// A session's requests with no stream: nobody takes the outgoing channel. One worker and one
// blocking thread keep the order of the tasks and of their answers fixed.
struct Undrained {
  Runtime rt{velto::rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::optional<ViewerRequests> requests;  // made with the channel below
  velto::rt::Receiver<pb::ClientUpdate> outgoing;

  explicit Undrained(SessionGives setup = {}) : outgoing(make(std::move(setup))) {}

  velto::rt::Receiver<pb::ClientUpdate> make(SessionGives setup) {
    auto [tx, rx] = velto::rt::make_channel<pb::ClientUpdate>(output_channel_capacity);
    requests.emplace(std::move(setup.ports), setup.open_tunnel,
                     RequestReach{.origin = "http://127.0.0.1:9",
                                  .session_name = "session",
                                  .workspace = std::move(setup.workspace)},
                     TaskPlace{.executor = rt.executor(), .output = std::move(tx)});
    return std::move(rx);
  }

  // Returns once each file task started so far has taken its answer to the channel: a job
  // that waits for its turn behind them all, then runs behind the last on the blocking thread.
  void settle_file_tasks() {
    rt.block_on([](velto::files::FileTurns turns) -> boost::asio::awaitable<void> {
      const auto turn =
          co_await velto::files::take_turn(std::move(turns), velto::files::JobPace::quick);
      co_await velto::rt::run_blocking([] {});
    }(requests->file_turns()));
  }
};

}  // namespace

namespace {

// An answer as the rows write it: "list 1 ok a b", "list 1 error <text>", "read 2 ok <data>",
// "read 2 error <text>", "port 9000 approved|refused", "error 3 <text>" (a TunnelError).
std::string text_of(const pb::ClientUpdate& u) {
  std::string out;
  if (u.has_file_list_response()) {
    const auto& l = u.file_list_response();
    out = "list " + std::to_string(l.request_id());
    if (!l.error().empty()) return out + " error " + l.error();
    std::vector<std::string> names;
    for (const auto& e : l.entries()) names.push_back(e.name());
    std::sort(names.begin(), names.end());
    out += " ok";
    for (const auto& n : names) out += " " + n;
    return out;
  }
  if (u.has_file_read_response()) {
    const auto& r = u.file_read_response();
    out = "read " + std::to_string(r.request_id());
    return r.error().empty() ? out + " ok " + r.data() : out + " error " + r.error();
  }
  if (u.has_tunnel_port_response()) {
    const auto& p = u.tunnel_port_response();
    return "port " + std::to_string(p.port()) + (p.approved() ? " approved" : " refused");
  }
  if (u.has_tunnel_error()) {
    return "error " + std::to_string(u.tunnel_error().request_id()) + " " +
           u.tunnel_error().message();
  }
  return "other";
}

// Starts the request a row names: "list <id> <path>", "read <id> <path>", "port <port>
// [authorized]", "forward <id> <port>"; "$ws" and "$out" in a path stand for the workspace and a
// folder outside it.
void ask(ViewerRequests& requests, const std::string& row, const std::filesystem::path& ws,
         const std::filesystem::path& out) {
  std::istringstream in(row);
  std::string verb, path;
  std::uint64_t n = 0;
  in >> verb >> n >> path;
  for (const auto& [name, place] : {std::pair{"$ws", ws}, std::pair{"$out", out}}) {
    if (path.starts_with(name)) path = place.string() + path.substr(std::string_view(name).size());
  }
  if (verb == "list") {
    pb::FileListRequest r;
    r.set_request_id(n);
    r.set_path(path);
    requests.list_dir(std::move(r));
  } else if (verb == "read") {
    pb::FileReadRequest r;
    r.set_request_id(n);
    r.set_path(path);
    requests.read_file(std::move(r));
  } else if (verb == "port") {
    pb::TunnelPortRequest r;
    r.set_port(static_cast<std::uint32_t>(n));
    r.set_requester_name("Ann");
    r.set_authorized(path == "authorized");
    requests.approve_port(std::move(r));
  } else if (verb == "forward") {
    pb::TunnelRequest r;
    r.set_request_id(n);
    r.set_port(static_cast<std::uint32_t>(std::stoul(path)));
    r.set_method("GET");
    r.set_uri("/");
    requests.forward(std::move(r));
  }
}

}  // namespace

// Each family of requests reaches what the session gives it at the start: the workspace bounds
// listings and reads, and tunnelled requests go only to approved ports.
TEST(ViewerRequests, ReachWhatTheSessionGivesThem) {
  struct Case {
    const char* label;
    SessionGives setup;
    std::vector<std::pair<std::string, std::string>> rows;  // request, its answer
    std::string ports;                                      // approved in the end
  };
  velto::testing::TempDir ws, out;
  std::ofstream(ws / "w.txt") << "inside";
  std::ofstream(out / "o.txt") << "outside";
  const Case cases[] = {
      {"without a sandbox, files anywhere",
       {},
       {{"list 1 $out", "list 1 ok o.txt"},
        {"read 2 $out/o.txt", "read 2 ok outside"},
        {"read 3 $ws/w.txt", "read 3 ok inside"}},
       ""},
      {"a sandboxed session's files stay in its workspace",
       {.workspace = ws.path()},
       {{"list 1 $ws", "list 1 ok w.txt"},
        {"read 2 $ws/w.txt", "read 2 ok inside"},
        {"list 3 $out",
         "list 3 error Failed to list directory: outside the sandbox's workspace and allowed "
         "paths"},
        {"read 4 $out/o.txt",
         "read 4 error Cannot access file: outside the sandbox's workspace and allowed paths"}},
       ""},
      {"ports: the first given, later ones by an admin",
       {.ports = {8080}},
       {{"port 9000", "port 9000 refused"},
        {"forward 5 9000", "error 5 port 9000 is not approved"},
        {"port 9001 authorized", "port 9001 approved"},
        {"port 0 authorized", "port 0 refused"}},
       "8080 9001"},
      {"ports: all approved with an open tunnel",
       {.ports = {}, .open_tunnel = true},
       {{"port 9000", "port 9000 approved"}},
       "9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Undrained u(c.setup);
    for (const auto& [request, answer] : c.rows) {
      SCOPED_TRACE(request);
      ask(*u.requests, request, ws.path(), out.path());
      const auto next = velto::testing::next_within(u.rt, u.outgoing);
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(text_of(*next), answer);
    }
    std::string ports;
    for (const auto p : u.requests->tunnel_ports())
      ports += (ports.empty() ? "" : " ") + std::to_string(p);
    EXPECT_EQ(ports, c.ports);
  }
}

// Reads wait for room in the budget before they are read, so what waits holds no more than it;
// each is served once the answers before it are written, and a small listing still fits beside
// them.
TEST(ViewerRequests, FileAnswersWaitingForRoomHoldNoMoreThanTheirBudget) {
  velto::testing::TempDir dir;
  const std::filesystem::path big = dir / "big";
  std::ofstream(big).close();
  std::filesystem::resize_file(big, velto::files::read_limit);  // sparse: no disk used

  Undrained u;
  auto& [rt, requests, outgoing] = u;
  constexpr std::uint64_t reads = 12;
  for (std::uint64_t id = 1; id <= reads; ++id) {
    pb::FileReadRequest request;
    request.set_request_id(id);
    request.set_path(big.string());
    requests->read_file(std::move(request));
  }
  pb::FileListRequest list;
  list.set_request_id(100);
  list.set_path(dir.path().string());
  requests->list_dir(std::move(list));
  // A job that waits for its turn behind every read and then runs behind the last of them on
  // the blocking thread: once it is done, each read has been admitted or waits for room.
  u.settle_file_tasks();
  EXPECT_LE(requests->file_answers().held(), velto::files::waiting_answers_budget);
  EXPECT_GE(requests->file_answers().waiting(), 1u);

  // What the stream does: take each answer and give its bytes back once written.
  auto answers = requests->file_answers();
  std::uint64_t whole = 0;
  std::optional<pb::FileListResponse> listed;
  for (std::uint64_t i = 0; i <= reads; ++i) {
    auto next = rt.block_on(outgoing.recv());
    ASSERT_TRUE(next.has_value());
    velto::files::answer_written(answers, *next);
    if (next->has_file_list_response()) {
      listed = next->file_list_response();
      continue;
    }
    ASSERT_TRUE(next->has_file_read_response());
    const auto& read = next->file_read_response();
    EXPECT_EQ(read.error(), "") << read.request_id();
    EXPECT_EQ(read.data().size(), velto::files::read_limit);
    ++whole;
  }
  EXPECT_EQ(whole, reads);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->error(), "");
  EXPECT_EQ(listed->entries_size(), 1);
}

// A listing's answer weighs its names: in the outgoing channel as beside it.
TEST(ViewerRequests, DirectoryListingsWaitingForRoomHoldNoMoreThanTheirBudget) {
  velto::testing::TempDir dir;
  const std::string long_name(250, 'n');
  constexpr int names = 4000;  // about 1 MiB of answer
  for (int i = 0; i < names; ++i) {
    std::ofstream(dir / fmt::format("{}{:04}", long_name, i)).close();
  }
  Undrained u;
  auto& [rt, requests, outgoing] = u;
  constexpr std::uint64_t listings = 40;
  for (std::uint64_t id = 1; id <= listings; ++id) {
    pb::FileListRequest list;
    list.set_request_id(id);
    list.set_path(dir.path().string());
    requests->list_dir(std::move(list));
  }
  u.settle_file_tasks();

  std::uint64_t whole = 0;
  for (std::uint64_t i = 0; i < listings; ++i) {
    auto next = rt.block_on(outgoing.recv());
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->has_file_list_response());
    const auto& listed = next->file_list_response();
    if (listed.error().empty()) {
      EXPECT_EQ(listed.entries_size(), names);
      ++whole;
    } else {
      EXPECT_EQ(listed.error(), "Failed to list directory: too many file requests at once");
    }
  }
  // One in the channel, the others that waited within the budget.
  EXPECT_GE(whole, 1u);
  EXPECT_LE((whole - 1) * names * long_name.size(), velto::files::waiting_answers_budget);
}

namespace {

// Standard error written into a string while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : previous_(std::cerr.rdbuf(&text_)) {}
  ~CapturedStderr() { std::cerr.rdbuf(previous_); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  std::string text() const { return text_.str(); }

 private:
  std::stringbuf text_;
  std::streambuf* previous_;
};

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// A server that floods file and tunnel requests and reads no answer: each family keeps at most
// its limit of tasks waiting with their answers, the rest are refused at once, and nothing is
// printed for a refused port. Every admitted request still gets its answer.
// A folder dropped into the file panel: hundreds of uploads wait for their turns, and a
// listing asked meanwhile is still answered, as is every upload.
TEST(ViewerRequests, UploadsWaitingForTheirTurnsLeaveRoomForListings) {
  velto::testing::TempDir dir;
  Undrained u;
  auto& [rt, requests, outgoing] = u;
  // Every slow turn is taken: the uploads wait for one.
  std::vector<velto::rt::Semaphore::Permit> held;
  for (std::size_t i = 0; i < velto::files::concurrent_slow_file_jobs; ++i) {
    auto permit = requests->file_turns().slow.try_acquire();
    ASSERT_TRUE(permit);
    held.push_back(std::move(*permit));
  }
  constexpr std::uint64_t uploads = 300;
  for (std::uint64_t id = 1; id <= uploads; ++id) {
    pb::FileUpload upload;
    upload.set_request_id(id);
    requests->upload(std::move(upload));
  }
  pb::FileListRequest list;
  list.set_request_id(1000);
  list.set_path(dir.path().string());
  requests->list_dir(std::move(list));
  u.settle_file_tasks();
  auto next = outgoing.try_recv();
  ASSERT_EQ(next.status, velto::rt::TryRecvStatus::ok);
  ASSERT_TRUE(next.value->has_file_list_response());
  EXPECT_EQ(next.value->file_list_response().error(), "");
  EXPECT_EQ(outgoing.try_recv().status, velto::rt::TryRecvStatus::empty) << "no upload was refused";

  // The session ends: the uploads take their turns and go without downloading anything.
  outgoing.close();
  held.clear();
  for (int i = 0; i < 10000 && requests->uploads_running() > 0; ++i) u.settle_file_tasks();
  EXPECT_EQ(requests->uploads_running(), 0u);
}

TEST(ViewerRequests, RequestsPastTheTaskLimitAreRefusedWhileNobodyTakesTheAnswers) {
  velto::testing::TempDir dir;
  std::ofstream(dir / "one").close();
  CapturedStderr terminal;  // outlives the runtime, whose tasks print there

  Undrained u;
  auto& [rt, requests, outgoing] = u;
  const std::size_t ports_before = requests->tunnel_ports().size();
  constexpr std::uint32_t asked = 2000;
  constexpr std::uint32_t first_port = 10000;
  for (std::uint32_t i = 1; i <= asked; ++i) {
    pb::FileListRequest list;
    list.set_request_id(i);
    list.set_path(dir.path().string());
    requests->list_dir(std::move(list));
    pb::TunnelPortRequest port;
    port.set_port(first_port + i);
    port.set_requester_name("Ann");
    port.set_authorized(true);
    requests->approve_port(std::move(port));
  }
  // Once a job behind every listing has run, each admitted task waits with its answer (the
  // port tasks, started earlier on the one worker, do so sooner).
  u.settle_file_tasks();

  // Draining the channel lets every waiting answer in behind what it takes.
  std::set<std::uint64_t> listed;
  std::set<std::uint32_t> approved;
  std::size_t answers = 0;
  for (auto next = outgoing.try_recv(); next.status == velto::rt::TryRecvStatus::ok;
       next = outgoing.try_recv()) {
    ++answers;
    if (next.value->has_file_list_response()) {
      const auto& list = next.value->file_list_response();
      if (list.error().empty()) {
        EXPECT_EQ(list.entries_size(), 1);
        EXPECT_TRUE(listed.insert(list.request_id()).second) << list.request_id();
      } else {
        EXPECT_EQ(list.error(), "Failed to list directory: too many file requests at once");
      }
      continue;
    }
    ASSERT_TRUE(next.value->has_tunnel_port_response());
    const auto& port = next.value->tunnel_port_response();
    if (port.approved()) {
      EXPECT_TRUE(approved.insert(port.port()).second) << port.port();
    }
  }
  EXPECT_LE(answers, 2 * asked);

  // Each family's first `limit` requests were let in; more only as tasks ended, and a task
  // ends only once its answer is inside the channel, which no one emptied before.
  for (const std::size_t admitted : {listed.size(), approved.size()}) {
    EXPECT_GE(admitted, request_task_limit);
  }
  EXPECT_LE(listed.size() + approved.size(), 2 * request_task_limit + output_channel_capacity);
  // The local user saw the approved ports, and those alone.
  const std::string printed = terminal.text();
  EXPECT_EQ(occurrences(printed, "[tunnel]"), approved.size());
  EXPECT_EQ(occurrences(printed, "Approved by tunnel admin."), approved.size());
  EXPECT_EQ(requests->tunnel_ports().size(), ports_before + approved.size());
}
