// Bytes from the session server decoded as one server message and dispatched to a live
// session with echo shells (the controller of a fake session server on 127.0.0.1). Dispatch
// never needs more room for its immediate answers than it announces, never throws for a
// message it can answer, everything it hands on is a message that encodes, and what it prints
// on the local terminal carries no control character but line feeds and colour sequences.
//
// Input: messages one after another, each a flag byte, its length (two bytes, little-endian)
// and its bytes. With bit 0 of the flags set, terminal input is sealed with the session's key
// first, so that it reaches the shells instead of failing to open. Everything an input set
// going has ended before the next input: its shells (whose ids are then free again), its
// session events and the tasks they and port requests started. At most 64 session events of
// an input are dispatched, so that none is dropped for a full queue.
//
// Left out: tunnelled requests (they connect to local ports) and file uploads, listings and
// reads (they reach this machine's files); tunnel_request_fuzz covers what checks a tunnelled
// request. Tool installs and removals run the session's real tasks with jobs that only answer.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>

#include "controller/controller.hpp"
#include "controller/detail/dispatch.hpp"
#include "log/logging.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "support/fake_session_server.hpp"
#include "support/viewer.hpp"
#include "util/error.hpp"
#include "velto_core/proto.hpp"

namespace {

namespace pb = velto_core::proto;
using velto::controller::Controller;

void check(bool ok) {
  if (!ok) std::abort();
}

// Stands in for standard error and aborts on a control character (C0, DEL or C1) other than a
// line feed or a colour sequence ("ESC [ digits and semicolons m"): remote text reaches the local
// terminal only escaped.
class TerminalCheck : public std::streambuf {
 public:
 protected:
  int overflow(int ch) override {
    if (ch == traits_type::eof()) return traits_type::not_eof(ch);
    const char c = static_cast<char>(ch);
    std::lock_guard lock(mutex_);
    take(static_cast<unsigned char>(c));
    return ch;
  }
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    for (std::streamsize i = 0; i < n; ++i) take(static_cast<unsigned char>(text[i]));
    return n;
  }

 private:
  void take(unsigned char c) {
    switch (state_) {
      case State::text:
        if (c == 0x1b) {
          state_ = State::escape;
        } else {
          check(c == '\n' || (c >= 0x20 && c != 0x7f));
          check(!(after_c2_ && c >= 0x80 && c <= 0x9f));  // a C1 control in UTF-8
        }
        after_c2_ = c == 0xc2;
        return;
      case State::escape:
        check(c == '[');
        state_ = State::codes;
        return;
      case State::codes:
        if (c == 'm') {
          state_ = State::text;
        } else {
          check((c >= '0' && c <= '9') || c == ';');
        }
        return;
    }
  }

  enum class State { text, escape, codes };
  std::mutex mutex_;
  State state_ = State::text;
  bool after_c2_ = false;
};

// The tool manager's work for viewers' installs and removals, without touching the machine:
// an id of odd length fails, as a failed install step would.
velto::controller::ToolJobs answering_jobs() {
  auto job = [](std::string id) -> bool {
    if (id.size() % 2 == 1) throw velto::Error("install step failed");
    return id.size() % 4 == 0;
  };
  return {.install = [job](std::string id, std::stop_token) { return job(std::move(id)); },
          .uninstall = job};
}

TerminalCheck& terminal() {
  static TerminalCheck check;
  return check;
}

struct Session {
  velto::testing::FakeSessionServer server;
  // Dropped first at exit (see LLVMFuzzerInitialize); the rest is left to the process's end.
  std::unique_ptr<velto::rt::Runtime> rt = std::make_unique<velto::rt::Runtime>();
  Controller c;
  velto::testing::Viewer viewer;

  Session() : c(rt->block_on(Controller::create(options(server)))), viewer(c.identity.link) {
    c.events.tool_jobs = answering_jobs();
    c.events.detect_tools = [](const velto::tools::ToolConfig&, bool) {
      return velto::tools::ToolState{};
    };
  }

  static velto::controller::Options options(const velto::testing::FakeSessionServer& server) {
    velto::controller::Options o;
    o.origin = server.url();
    o.name = "fuzz@box";
    return o;
  }
};

Session& session() {
  static Session* s = new Session();  // lives until the process ends
  return *s;
}

// What one input set going, and how much of it has ended.
struct Work {
  std::size_t events = 0;  // session events dispatched
  std::size_t tool_tasks = 0;
  std::size_t port_requests = 0;
  std::size_t shells_ended = 0;
  std::size_t tool_results = 0;
  std::size_t port_responses = 0;
};

// Whatever the shells, dispatch and the tasks handed on must be a message the stream can
// write, and shell output must open with the viewer's key.
void check_output(Session& s, const pb::ClientUpdate& update, Work& work) {
  std::string wire;
  check(update.SerializeToString(&wire));
  if (update.has_terminal_output()) {
    const auto& out = update.terminal_output();
    s.viewer.open_output(out.id(), out.offset(), out.data());  // throws when it does not open
  }
  if (update.has_shell_closed()) ++work.shells_ended;
  if (update.has_tool_result()) ++work.tool_results;
  if (update.has_tunnel_port_response()) ++work.port_responses;
}

void drain(Session& s, Work& work) {
  for (;;) {
    auto next = s.c.outbox.outgoing().try_recv();
    if (next.status != velto::rt::TryRecvStatus::ok) return;
    check_output(s, *next.value, work);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Before any thread starts: a home of the fuzzer's own, so nothing reaches the real one.
  std::string dir = (std::filesystem::temp_directory_path() / "velto-fuzz-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/.local/share").c_str(), 1);
  setenv("TMPDIR", dir.c_str(), 1);
  static std::streambuf* const console = std::cerr.rdbuf(&terminal());
  // As the program starts: the libraries' own messages go through our logger. The console
  // shows nothing, so that the fuzzer's speed is not the terminal's.
  velto_core::proto::install_library_log_handlers();
  velto::log::install({.filter = velto::log::ConsoleFilter::parse("off")});
  session();
  // At exit the session's runtime stops first, its threads joined: a task an input left
  // running (a tool config write on the blocking pool) must not meet OpenSSL torn down by its
  // own exit handler, which it registered with the session's first key (handlers run in
  // reverse order).
  // Standard error gets its buffer back before the check goes, for the last flush at exit.
  std::atexit([] {
    session().rt.reset();
    std::cerr.rdbuf(console);
  });
  return 0;
}

namespace {

constexpr std::size_t events_per_input = 64;  // well below the session-event queue

// Decodes and dispatches one message.
void deliver(Session& s, std::uint8_t flags, const std::uint8_t* data, std::size_t size,
             Work& work) {
  pb::ServerUpdate update;
  // The decode gRPC does for every message the stream receives; what fails it never reaches
  // dispatch (the stream ends instead).
  if (!update.ParseFromArray(data, static_cast<int>(size))) return;
  switch (update.server_message_case()) {
    case pb::ServerUpdate::SERVER_MESSAGE_NOT_SET:
    case pb::ServerUpdate::kTunnelRequest:
    case pb::ServerUpdate::kFileUpload:
    case pb::ServerUpdate::kFileListRequest:
    case pb::ServerUpdate::kFileReadRequest:
      return;
    case pb::ServerUpdate::kSessionEvent: {
      if (work.events == events_per_input) return;
      ++work.events;
      const auto& type = update.session_event().event_type();
      if (type == "tool_install" || type == "tool_uninstall") ++work.tool_tasks;
      break;
    }
    case pb::ServerUpdate::kTunnelPortRequest:
      ++work.port_requests;
      break;
    default:
      break;
  }
  if ((flags & 1) != 0 && update.has_terminal_input()) {
    auto* input = update.mutable_terminal_input();
    input->set_data(s.viewer.seal_input(input->offset(), input->data()));
  }
  const std::size_t answers = velto::controller::immediate_answers(s.c, update);
  auto [tx, rx] = velto::rt::make_channel<pb::ClientUpdate>(std::max<std::size_t>(answers, 1));
  s.rt->block_on(velto::controller::dispatch(s.c, std::move(update), tx));
  std::size_t answered = 0;
  for (;;) {
    auto next = rx.try_recv();
    if (next.status != velto::rt::TryRecvStatus::ok) break;
    ++answered;
    std::string wire;
    check(next.value->SerializeToString(&wire));
  }
  check(answered == answers);
  drain(s, work);
}

// Closes every shell; waits for each shell task's last word and every task's answer, so that
// none outlives the input. A fresh table then lets the next input start those ids again. (A
// coroutine of its own: g++ 12 emits a coroutine lambda inside an extern "C" function twice.)
boost::asio::awaitable<void> wait_for_work(Session& s, Work& work) {
  for (const auto id : s.c.shells.started()) s.c.shells.close(id);
  while (work.shells_ended < s.c.shells.started().size() || work.tool_results < work.tool_tasks ||
         work.port_responses < work.port_requests) {
    auto next = co_await s.c.outbox.outgoing().recv();
    check(next.has_value());
    check_output(s, *next, work);
  }
  s.c.shells = velto::controller::ShellTable(
      std::nullopt, s.c.identity, {.executor = s.rt->executor(), .output = s.c.output_tx},
      std::make_shared<velto::controller::ApprovalOrder>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Session& s = session();
  Work work;
  std::size_t at = 0;
  while (size - at >= 3) {
    const std::uint8_t flags = data[at];
    const std::size_t length =
        std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    deliver(s, flags, data + at + 3, length, work);
    at += 3 + length;
  }
  // The session events of this input are handled once the worker has handled as many events
  // as the dispatch queued (their lines may be left out of a flood of announcements).
  auto handled = s.c.events.handled();
  s.rt->block_on(handled.wait_for(s.c.events.queued()));
  s.rt->block_on(wait_for_work(s, work));
  return 0;
}
