#pragma once
// The viewer's side of a benchmarked session: the tests' fake session server in this process,
// answering Open, sending to the session's newest stream, sealing the input it types and
// opening every chunk of output with the key the session's link carries. What a benchmark
// looks for in the output is its own: each client message is handed on, opened.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/fake_session_server.hpp"
#include "support/viewer.hpp"
#include "velto_core/proto.hpp"

namespace velto::bench {

class ViewerDriver {
 public:
  // Called on a gRPC thread for each client message, in the order they arrive; `plain` is the
  // opened text of a TerminalOutput, empty for any other message.
  using OnUpdate =
      std::function<void(const velto_core::proto::ClientUpdate& update, std::string_view plain,
                         std::chrono::steady_clock::time_point at)>;

  // Serves a session named `name`, from a server made with `server` (its on_update is the
  // driver's). A failure while taking a message (output that does not open, a throw from
  // `on_update`) is printed after `program` and aborts the process: nothing may leave a gRPC
  // reaction, and a broken run is over.
  ViewerDriver(std::string program, const std::string& name, OnUpdate on_update,
               testing::FakeServerOptions server = {});

  std::string url() const { return server_.url(); }
  testing::FakeSessionServer& fake() { return server_; }

  // The keys come from the session's link; output that arrives before it waits for it.
  void set_link(const std::string& link);

  // To the session's newest stream; before the first one opens, or once the newest has ended,
  // to the next one.
  void send(velto_core::proto::ServerUpdate update);

  // Sealed terminal input for shell `id`, at the next offset of the viewer's input. Call after
  // set_link.
  void type(std::uint32_t id, std::string_view text);

 private:
  void take(const velto_core::proto::ClientUpdate& update,
            std::chrono::steady_clock::time_point at);

  const std::string program_;
  const OnUpdate on_update_;
  std::mutex mu_;
  std::condition_variable linked_;
  std::optional<testing::Viewer> viewer_;  // set once; read without mu_ after that
  std::uint64_t input_offset_ = 0;
  // Last, so it stops (and calls take no more) before the state above goes away.
  testing::FakeSessionServer server_;
};

}  // namespace velto::bench
