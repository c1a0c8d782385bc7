// Bytes from the session server decoded as one server message and dispatched to a live
// session with echo shells (the controller of a fake session server on 127.0.0.1). Dispatch
// never needs more room for its immediate answers than it announces, never throws for a
// message it can answer, and everything it hands on is a message that encodes.
//
// Input: messages one after another, each a flag byte, its length (two bytes, little-endian)
// and its bytes. With bit 0 of the flags set, terminal input is sealed with the session's key
// first, so that it reaches the shells instead of failing to open. The shells an input
// created are gone before the next input.
//
// Messages that only start a detached task (tunnelled requests, port approvals, files) are
// dispatched without their content: those tasks reach local servers, the terminal and files,
// and tunnel_request_fuzz covers what checks their input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "controller/controller.hpp"
#include "controller/dispatch.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "support/fake_session_server.hpp"
#include "support/viewer.hpp"

namespace {

namespace pb = velto_core::proto;
using velto::controller::Controller;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Session {
  velto::testing::FakeSessionServer server;
  velto::rt::Runtime rt;
  Controller c;
  velto::testing::Viewer viewer;

  Session() : c(rt.block_on(Controller::create(options(server)))), viewer(c.link) {
    c.task_executor = rt.executor();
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

// Whatever the shells and dispatch handed on must be a message the stream can write, and
// shell output must open with the viewer's key.
void drain(Session& s) {
  for (;;) {
    auto next = s.c.output_rx.try_recv();
    if (next.status != velto::rt::TryRecvStatus::ok) return;
    std::string wire;
    check(next.value->SerializeToString(&wire));
    if (next.value->has_terminal_output()) {
      const auto& out = next.value->terminal_output();
      s.viewer.open_output(out.id(), out.offset(), out.data());  // throws when it does not open
    }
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
  session();
  return 0;
}

namespace {

// Decodes and dispatches one message.
void deliver(Session& s, std::uint8_t flags, const std::uint8_t* data, std::size_t size) {
  pb::ServerUpdate update;
  // The decode gRPC does for every message the stream receives; what fails it never reaches
  // dispatch (the stream ends instead).
  if (!update.ParseFromArray(data, static_cast<int>(size))) return;
  switch (update.server_message_case()) {
    case pb::ServerUpdate::SERVER_MESSAGE_NOT_SET:
    case pb::ServerUpdate::kTunnelRequest:
    case pb::ServerUpdate::kTunnelPortRequest:
    case pb::ServerUpdate::kFileUpload:
    case pb::ServerUpdate::kFileListRequest:
    case pb::ServerUpdate::kFileReadRequest:
      return;
    default:
      break;
  }
  if ((flags & 1) != 0 && update.has_terminal_input()) {
    auto* input = update.mutable_terminal_input();
    input->set_data(s.viewer.seal_input(input->offset(), input->data()));
  }
  const std::size_t answers = velto::controller::immediate_answers(s.c, update);
  auto [tx, rx] = velto::rt::make_channel<pb::ClientUpdate>(std::max<std::size_t>(answers, 1));
  s.rt.block_on(velto::controller::dispatch(s.c, std::move(update), tx));
  std::size_t answered = 0;
  for (;;) {
    auto next = rx.try_recv();
    if (next.status != velto::rt::TryRecvStatus::ok) break;
    ++answered;
    std::string wire;
    check(next.value->SerializeToString(&wire));
  }
  check(answered == answers);
  drain(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Session& s = session();
  std::size_t at = 0;
  while (size - at >= 3) {
    const std::uint8_t flags = data[at];
    const std::size_t length =
        std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    deliver(s, flags, data + at + 3, length);
    at += 3 + length;
  }
  auto forget_shells = [&]() -> boost::asio::awaitable<void> {
    s.c.shells.clear();
    co_return;
  };
  s.rt.block_on(forget_shells());
  drain(s);
  return 0;
}
