#pragma once
// The device calls of the account server: the heartbeat that reports this device (and, during
// a session, the session's links) and the long poll for remote commands. Both carry the API key
// and the device token; building them lives here, the loops that send them beside their
// callers (the interactive session, `velto bystand`).
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "transport/http.hpp"

namespace velto::auth {

// This device as the account server knows it.
struct DeviceIdentity {
  std::string id;
  std::string token;     // sent as "X-Velto-Device-Token"
  std::string name;      // velto_core::device_name()
  std::string hostname;  // velto_core::hostname()
};

// The links a session heartbeat reports while the session runs.
struct SessionLinks {
  std::string session_url;  // the writer link, else the plain link
  std::optional<std::string> write_url;
  std::optional<std::string> admin_url;
};

// A heartbeat and a reply of the account server: neither may hold a call up for long.
inline constexpr std::chrono::seconds heartbeat_timeout{15};
// The commands request is a long poll: the server may hold it open up to about 30 seconds.
inline constexpr std::chrono::seconds commands_poll_timeout{35};

// The heartbeat of a session, compact JSON with its keys in byte order: the links (all null
// and "clear_sessions": true once `links` is nothing), the identity, the build's own OS.
std::string session_heartbeat_body(const DeviceIdentity& device,
                                   const std::optional<SessionLinks>& links);
// The heartbeat of an idle device: identity, OS and "remote_access" only.
std::string bystand_heartbeat_body(const DeviceIdentity& device);

// POST <server>/api/devices/heartbeat with `body` and the device headers, within
// heartbeat_timeout; the reply body is not kept. Blocking. Throws velto::Error on a transport
// failure; the reply's status is the caller's to judge.
transport::http::Response post_heartbeat(std::string_view server, std::string_view api_key,
                                         const DeviceIdentity& device, std::string body,
                                         std::stop_token stop = {});

// GET <server>/api/devices/commands/<device id as one percent-encoded path segment>, within
// commands_poll_timeout, the reply capped at a small size. Blocking. Throws velto::Error on a
// transport failure or a time-out.
transport::http::Response poll_device_commands(
    std::string_view server, std::string_view api_key, const DeviceIdentity& device,
    std::stop_token stop = {}, std::chrono::milliseconds timeout = commands_poll_timeout);

}  // namespace velto::auth
