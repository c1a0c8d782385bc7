#pragma once
// The device heartbeat of an interactive session: a detached task that reports this device and
// the session's links to the account server every 30 seconds, so that the user's other devices
// can offer the running session. The main flow and the task share one cell, the session link,
// which the main flow clears at shut-down so that later heartbeats report no session.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/presentation.hpp"
#include "rt/runtime.hpp"

namespace velto {

struct HeartbeatTimings {
  std::chrono::milliseconds period = std::chrono::seconds(30);  // after each heartbeat's end
};

// The main flow's handle on a running heartbeat.
class DeviceHeartbeat {
 public:
  struct State;
  explicit DeviceHeartbeat(std::shared_ptr<State> state) : state_(std::move(state)) {}
  DeviceHeartbeat(DeviceHeartbeat&&) noexcept = default;
  DeviceHeartbeat& operator=(DeviceHeartbeat&&) noexcept = default;
  // Ends the heartbeat: a call in flight is broken off and none follows, so the end of the
  // process never waits for the account server.
  ~DeviceHeartbeat();

  // Unsets the session link: every later heartbeat carries "clear_sessions": true and null
  // links. Any thread; holds the cell's lock only to change it.
  void clear_session();

 private:
  std::shared_ptr<State> state_;
};

// Starts the heartbeat on `ex` with the device identity of the stored record (a fresh, unsaved
// one when none can be read) and the three links, each passed through tailnet_url(). The first
// heartbeat leaves at once, the next `period` after each one ends; a failure is logged as a
// warning and the heartbeat goes on. Nothing is started, and nothing returned, unless the
// stored API key may go to `server` (auth::stored_key_allowed against the stored server).
// Blocking (reads the record and the device name); does not wait for the task.
std::optional<DeviceHeartbeat> start_device_heartbeat(rt::Executor ex, std::string server,
                                                      std::string api_key,
                                                      std::optional<std::string> session_url,
                                                      std::optional<std::string> write_url,
                                                      std::optional<std::string> admin_url,
                                                      HeartbeatTimings timings = {});

// The interactive session's start of it: when a record is stored, the heartbeat with its API
// key and the session's links (the copy link as the session link), logged at debug level;
// nothing when no record can be read. Blocking.
std::optional<DeviceHeartbeat> start_session_heartbeat(rt::Executor ex, const std::string& server,
                                                       const SessionSummary& session,
                                                       HeartbeatTimings timings = {});

}  // namespace velto
