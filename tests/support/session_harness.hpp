#pragma once
// Driving a session controller against the fake session server.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/controller.hpp"
#include "rt/runtime.hpp"
#include "support/fake_session_server.hpp"

namespace spdlog {
class logger;
}

namespace velto::testing {

// Timings that keep tests short: quick keepalives and back-off, a long lifetime.
controller::Timings fast_timings();

// Options for a session on `server` (no runner: echo shells).
controller::Options session_options(const FakeSessionServer& server);

// run() going on in the background until it returns or stop() is called.
class RunningSession {
 public:
  RunningSession(rt::Runtime& rt, controller::Controller& c);
  ~RunningSession();
  RunningSession(const RunningSession&) = delete;
  RunningSession& operator=(const RunningSession&) = delete;

  // Ends run() (when still running) and waits for it.
  void stop();
  // run() returned by itself (the session is gone); waits up to `timeout`.
  bool ended_by_itself(std::chrono::milliseconds timeout);

 private:
  std::optional<rt::Sender<int>> stop_;
  std::future<void> done_;
  std::shared_ptr<std::atomic<bool>> by_itself_;
};

// The messages of one kind that stream `index` received, in order.
std::vector<pb::ClientUpdate> received_of(FakeSessionServer& server, std::size_t index,
                                          pb::ClientUpdate::ClientMessageCase kind);
// The same over every stream, in stream order.
std::vector<pb::ClientUpdate> received_of_all(FakeSessionServer& server,
                                              pb::ClientUpdate::ClientMessageCase kind);

// Waits until the streams together received at least `n` messages of `kind`; the limit is a
// guard against a hung session, not a timing.
bool wait_for_received(FakeSessionServer& server, pb::ClientUpdate::ClientMessageCase kind,
                       std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Captures what the default spdlog logger writes, while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines();
  // Number of lines that contain `text`.
  std::size_t count(std::string_view text);

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace velto::testing
