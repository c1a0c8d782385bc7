// Port tunnels in a running session: the controller's dispatch in-process, and the built
// program driven against the fake session server with a local HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "controller/controller.hpp"
#include "support/binary_home.hpp"
#include "support/fake_commands.hpp"
#include "support/fake_rest_server.hpp"
#include "support/fake_session_server.hpp"
#include "support/session_harness.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_dir.hpp"

namespace velto {
namespace {

namespace pb = velto_core::proto;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeRestServer;
using testing::FakeSessionServer;
using Kind = pb::ClientUpdate::ClientMessageCase;
using Write = std::function<bool(std::string_view)>;

// A server update asking the client to expose `port`. `authorized` carries the requester's
// standing, which the client weighs with its own --open-tunnel setting.
pb::ServerUpdate port_request(std::uint32_t port, std::string name, bool authorized) {
  pb::ServerUpdate u;
  auto* r = u.mutable_tunnel_port_request();
  r->set_port(port);
  r->set_requester_name(std::move(name));
  r->set_authorized(authorized);
  return u;
}

// Each tunnelled request here is a GET with no headers or body, addressed by `id` so its answers
// can be picked out later.
pb::ServerUpdate tunnel_request(std::uint64_t id, std::uint32_t port, std::string uri) {
  pb::ServerUpdate u;
  auto* r = u.mutable_tunnel_request();
  r->set_request_id(id);
  r->set_port(port);
  r->set_method("GET");
  r->set_uri(std::move(uri));
  return u;
}

// The answers to tunnel request `id`, in order: "head <status>", "data <bytes>", "end",
// "error <message>".
std::vector<std::string> answers_to(FakeSessionServer& server, std::uint64_t id) {
  // Every stream is scanned in order, so answers split across reconnected streams still come back
  // in sequence.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < server.stream_count(); ++i) {
    for (const auto& r : server.stream(i).received) {
      const auto& u = r.update;
      if (u.has_tunnel_response_head() && u.tunnel_response_head().request_id() == id) {
        out.push_back("head " + std::to_string(u.tunnel_response_head().status()));
      } else if (u.has_tunnel_response_chunk() && u.tunnel_response_chunk().request_id() == id) {
        const auto& c = u.tunnel_response_chunk();
        // A chunk marked end is reported as "end" alone, whatever data it carries.
        out.push_back(c.end() ? "end" : "data " + c.data());
      } else if (u.has_tunnel_error() && u.tunnel_error().request_id() == id) {
        out.push_back("error " + u.tunnel_error().message());
      }
    }
  }
  return out;
}

bool finished(const std::vector<std::string>& answers) {
  return !answers.empty() && (answers.back() == "end" || answers.back().starts_with("error"));
}

// Waits for request `id`'s last answer. The limit is a guard against a hung session, not a
// timing: a hundred megabytes through the sanitized program on a busy machine take a while.
std::vector<std::string> wait_for_answers(FakeSessionServer& server, std::uint64_t id) {
  // The server is re-read every 20 ms. What has arrived by the deadline is returned even if
  // unfinished, so the caller's comparison shows what was missing.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  auto got = answers_to(server, id);
  while (!finished(got) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    got = answers_to(server, id);
  }
  return got;
}

FakeReply text_reply(std::string body) { return FakeReply{200, std::move(body), 0ms, {}, {}}; }

// ---- in-process: the controller's dispatch ---------------------------------------------------

struct Session {
  // `c` is initialised from `rt` and `server`, which is why those members are declared before it.
  // The constructor waits until the fake server has received something, so that later sends on
  // stream 0 have a stream to go to.
  explicit Session(bool open_tunnel)
      : c(rt.block_on(controller::Controller::create(options(server, open_tunnel)))) {
    running.emplace(rt, c);
    EXPECT_TRUE(testing::wait_for_received(server, Kind::CLIENT_MESSAGE_NOT_SET, 1));
  }
  // Stops the running session before the controller and runtime it uses are destroyed.
  ~Session() { running.reset(); }

  static controller::Options options(const FakeSessionServer& s, bool open_tunnel) {
    auto o = testing::session_options(s);
    // Port 3000 is approved from the start, so the banner's list begins as {3000}.
    o.tunnel_ports = {3000};
    o.open_tunnel = open_tunnel;
    return o;
  }

  // `n` is zero-based: it waits for n+1 port responses and returns the nth.
  pb::TunnelPortResponse answer(std::size_t n) {
    EXPECT_TRUE(testing::wait_for_received(server, Kind::kTunnelPortResponse, n + 1));
    return testing::received_of_all(server, Kind::kTunnelPortResponse).at(n).tunnel_port_response();
  }

  FakeSessionServer server;
  rt::Runtime rt;
  controller::Controller c;
  std::optional<testing::RunningSession> running;
};

// The steps are as follows. An unauthorized request is denied and the list stays {3000}. An
// authorized one is approved and appended. The same port approved again is not listed twice. Port
// 70536 is denied despite authorization and not cut down to 5000, because it does not fit a 16-bit
// port.
TEST(TunnelSession, PortRequestsAreDecidedAndApprovalsJoinTheBannersList) {
  Session s(false);
  struct Step {
    std::uint32_t port;
    bool authorized;
    bool approved;
    std::vector<std::uint16_t> list;
  };
  const std::vector<Step> steps = {
      {4000, false, false, {3000}},
      {4000, true, true, {3000, 4000}},
      {4000, true, true, {3000, 4000}},
      {65536 + 5000, true, false, {3000, 4000}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    s.server.send(0, port_request(steps[i].port, "Ann", steps[i].authorized));
    const auto answer = s.answer(i);
    EXPECT_EQ(answer.port(), steps[i].port);
    EXPECT_EQ(answer.approved(), steps[i].approved);
    EXPECT_EQ(s.c.requests.tunnel_ports(), steps[i].list);
  }
}

TEST(TunnelSession, RequestsReachALocalPortOnlyOnceItIsApproved) {
  Session s(false);
  FakeRestServer local;
  local.script("GET", "/hello", {text_reply("hi")});
  const auto port = static_cast<std::uint32_t>(local.port());

  s.server.send(0, tunnel_request(1, port, "/hello"));
  EXPECT_EQ(wait_for_answers(s.server, 1),
            std::vector<std::string>{"error port " + std::to_string(port) + " is not approved"});
  EXPECT_EQ(local.settled_connections(), 0u);

  s.server.send(0, port_request(port, "Ann", true));
  EXPECT_TRUE(s.answer(0).approved());
  s.server.send(0, tunnel_request(2, port, "/hello"));
  EXPECT_EQ(wait_for_answers(s.server, 2),
            (std::vector<std::string>{"head 200", "data hi", "end"}));
}

// ---- the built program ------------------------------------------------------------------------

// Sums and checks the body of one large tunnelled reply as the server receives it, keeping
// only the sizes of its chunks.
struct BodyCheck {
  // The mutex guards every field, since the server's receive hook runs on another thread from the
  // test. `id` 0 tracks nothing until the test sets it, and `bytes` doubles as the offset of the
  // next expected byte.
  std::mutex mu;
  std::uint64_t id = 0;
  std::uint64_t bytes = 0;
  bool in_order = true;
  bool ended = false;
  std::uint64_t chunks = 0;
};

// 65536 % 251 is 25, so the 64 KiB writes never line up with the pattern's period. A chunk that
// was dropped or repeated would therefore shift the bytes and fail the check.
char pattern_byte(std::uint64_t offset) { return static_cast<char>(offset % 251); }

class TunnelBinary : public ::testing::Test {
 protected:
  TunnelBinary()
      : server_(testing::FakeServerOptions{.on_receive = [this](pb::ClientUpdate& u) {
          if (!u.has_tunnel_response_chunk()) return;
          auto* chunk = u.mutable_tunnel_response_chunk();
          std::lock_guard lock(body_.mu);
          if (chunk->request_id() != body_.id) return;
          for (const char c : chunk->data()) body_.in_order &= c == pattern_byte(body_.bytes++);
          body_.ended |= chunk->end();
          ++body_.chunks;
          chunk->clear_data();
        }}) {}

  std::unique_ptr<testing::SpawnedProcess> start(std::vector<std::string> options) {
    // Any extra options follow the fixed ones. The process runs with the home directory and
    // environment from `binary_`.
    std::vector<std::string> argv = {VELTO_BINARY, "--no-app",    "--no-browser", "--no-copy",
                                     "--server",   server_.url(), "--token",      "T"};
    argv.insert(argv.end(), options.begin(), options.end());
    // The sanitizer keeps freed memory aside (256 MB by default) before reusing it: without a
    // small quarantine, resident memory would grow with every byte passed through.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> env =
        binary_.env({std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=4"});
    auto velto = std::make_unique<testing::SpawnedProcess>(argv, env, binary_.home.path());
    // On failure the test records the exit code and stderr but still returns the process, so the
    // caller's own checks report too.
    if (!server_.wait_until([](const auto& s) { return !s.empty(); }, 30s)) {
      ADD_FAILURE() << "no stream; exit " << velto->wait(5s) << ' ' << velto->err();
    }
    return velto;
  }

  testing::BinaryHome binary_;
  BodyCheck body_;
  FakeSessionServer server_;
};

struct ApprovalCase {
  bool open_tunnel;
  bool approved;
  std::string printed;  // %d stands for the port
};

class TunnelBinaryApproval : public TunnelBinary,
                             public ::testing::WithParamInterface<ApprovalCase> {};

// The requester's name contains an escape sequence. The expected output shows it printed as the
// text \x1b, so it cannot colour the terminal. The request is always sent unauthorized, so only
// --open-tunnel leads to approval.
TEST_P(TunnelBinaryApproval, PortRequestsAreDecidedPrintedAndDecideWhereRequestsGo) {
  const ApprovalCase& c = GetParam();
  FakeRestServer local;
  local.script("GET", "/", {text_reply("local")});
  const auto port = static_cast<std::uint32_t>(local.port());
  auto velto =
      start(c.open_tunnel ? std::vector<std::string>{"--open-tunnel"} : std::vector<std::string>{});
  server_.send(0, port_request(port, "Ann\x1b[31m", false));
  ASSERT_TRUE(testing::wait_for_received(server_, Kind::kTunnelPortResponse, 1));
  const auto answer =
      testing::received_of_all(server_, Kind::kTunnelPortResponse).at(0).tunnel_port_response();
  EXPECT_EQ(answer.port(), port);
  EXPECT_EQ(answer.approved(), c.approved);

  server_.send(0, tunnel_request(10, port, "/"));
  const auto answers = wait_for_answers(server_, 10);
  if (c.approved) {
    EXPECT_EQ(answers, (std::vector<std::string>{"head 200", "data local", "end"}));
  } else {
    EXPECT_EQ(answers, (std::vector<std::string>{"error port " + std::to_string(port) +
                                                 " is not approved"}));
    EXPECT_EQ(local.settled_connections(), 0u);
  }

  // Stderr is checked only after the process has exited on SIGTERM, so the whole output is there.
  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  std::string printed = c.printed;
  printed.replace(printed.find("%d"), 2, std::to_string(port));
  EXPECT_NE(velto->err().find(printed), std::string::npos) << velto->err();
}

// The name generator gives each instantiation a readable suffix instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelBinaryApproval,
    ::testing::Values(
        ApprovalCase{true, true,
                     "\n  \x1b[32m[tunnel]\x1b[0m Port %d requested by \"Ann\\x1b[31m\". "
                     "\x1b[32mAuto-approved.\x1b[0m\n"},
        ApprovalCase{
            false, false,
            "\n  \x1b[33m[tunnel]\x1b[0m \"Ann\\x1b[31m\" wants to expose port %d. "
            "Denied \xE2\x80\x94 no admin present (use --open-tunnel to auto-approve).\n"}),
    [](const auto& info) { return info.param.open_tunnel ? "OpenTunnel" : "Unauthorized"; });

// Resident-set figures of a running process, in KiB.
std::uint64_t status_kib(pid_t pid, const std::string& field) {
  // Lines read like "VmRSS:   1234 kB". std::stoull skips the leading spaces and stops at the
  // space before "kB", which leaves the figure in KiB.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  ADD_FAILURE() << field << " not found for " << pid;
  return 0;
}

TEST_F(TunnelBinary, AHundredMegabyteReplyStreamsThroughWithFlatMemory) {
  // 100 << 20 is 104857600 bytes, which takes 1600 writes of 64 KiB.
  constexpr std::uint64_t total = 100ull << 20;
  // One buffer from which any run of 64 KiB at any offset is cut.
  std::string source(65536 + 251, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = pattern_byte(i);
  FakeRestServer local;
  local.script("GET", "/warm", {text_reply("warm")});
  local.script(
      "GET", "/big", {testing::FakeReply{.raw = [&](const Write& write) {
        // The raw reply writes its own status line and headers. A false return from write means
        // the connection is gone, so the writer stops.
        if (!write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n")) {
          return;
        }
        for (std::uint64_t at = 0; at < total; at += 65536) {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(65536, total - at));
          // A piece starting at at % 251 gives byte k the value pattern_byte(at + k). For example,
          // at 65536 the piece starts at offset 25, matching offset 65536 of the stream.
          if (!write(std::string_view(source).substr(at % 251, n))) return;
        }
      }}});
  const auto port = static_cast<std::uint32_t>(local.port());
  auto velto = start({"--tunnel", std::to_string(port)});

  // Resident memory once a first request has been forwarded, then the peak while 100 MB pass.
  server_.send(0, tunnel_request(1, port, "/warm"));
  // The warm-up request means the baseline already includes whatever memory the first forwarding
  // allocates.
  ASSERT_EQ(wait_for_answers(server_, 1),
            (std::vector<std::string>{"head 200", "data warm", "end"}));
  const std::uint64_t before = status_kib(velto->pid(), "VmRSS");
  {
    std::lock_guard lock(body_.mu);
    // The id is set under the lock so that the receive hook counts only the large reply.
    body_.id = 2;
  }
  server_.send(0, tunnel_request(2, port, "/big"));
  const auto answers = wait_for_answers(server_, 2);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.front(), "head 200");
  EXPECT_EQ(answers.back(), "end");
  {
    std::lock_guard lock(body_.mu);
    EXPECT_EQ(body_.bytes, total);
    EXPECT_TRUE(body_.in_order);
    EXPECT_TRUE(body_.ended);
    // Pieces as large as the local server's writes allow, not a message per few hundred bytes.
    EXPECT_LT(body_.chunks, total / 8192);
  }
  // VmHWM is the highest resident figure the process has reached, so it covers the whole transfer.
  const std::uint64_t peak = status_kib(velto->pid(), "VmHWM");

  // 40 << 10 KiB is 40 MiB over the baseline. That is well below the 100 MiB passed through, so
  // buffering the whole reply would fail.
  EXPECT_LT(peak, before + (40u << 10)) << "resident KiB before " << before << ", peak " << peak;

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
}

}  // namespace
}  // namespace velto
