/*
 * Builds the two device requests of the account server and sends them. Heartbeat bodies are
 * compact JSON made from the device identity, plus the session links while a session runs.
 * post_heartbeat and poll_device_commands make blocking calls that carry the API key and device
 * token headers, follow no redirect and cap the reply at max_command_bytes. The heartbeat's reply
 * body is thrown away; the poll's reply is handed back whole.
 */
#include "auth/device.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "util/percent.hpp"
#include "velto_core/constants.hpp"

namespace velto::auth {

namespace {

// Nobody reads more than this of a command: a command is a handful of short fields.
constexpr std::uint64_t max_command_bytes = 64 * 1024;

// The two headers every device call authenticates with: the account's key and this device's own
// token.
transport::http::Headers device_headers(std::string_view api_key, const DeviceIdentity& device) {
  return {{"X-Velto-Token", std::string(api_key)}, {"X-Velto-Device-Token", device.token}};
}

// The keys every heartbeat shares. "os" is the build's target constant, not detected at run time,
// and "remote_access" is always true.
nlohmann::json identity_fields(const DeviceIdentity& device) {
  // nlohmann's object is a sorted map: the keys leave in byte order.
  return {
      {"device_id", device.id},      {"device_name", device.name}, {"hostname", device.hostname},
      {"os", velto_core::target_os}, {"remote_access", true},
  };
}

// Compact output (indent -1) with non-ASCII kept as is. Invalid UTF-8 in a name or hostname is
// replaced rather than thrown on, so building a heartbeat cannot fail here.
std::string dump(const nlohmann::json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An absent link becomes JSON null rather than a missing key, so the server always receives every
// key.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string session_heartbeat_body(const DeviceIdentity& device,
                                   const std::optional<SessionLinks>& links) {
  nlohmann::json doc = identity_fields(device);
  // Example: links {session_url "S", write_url none, admin_url "A"} gives clear_sessions false,
  // session_url "S", write_url null, admin_url "A". Without links, all three are null and
  // clear_sessions is true.
  doc["clear_sessions"] = !links.has_value();
  doc["session_url"] = links ? nlohmann::json(links->session_url) : nlohmann::json(nullptr);
  doc["write_url"] = links ? optional_text(links->write_url) : nlohmann::json(nullptr);
  doc["admin_url"] = links ? optional_text(links->admin_url) : nlohmann::json(nullptr);
  return dump(doc);
}

std::string bystand_heartbeat_body(const DeviceIdentity& device) {
  return dump(identity_fields(device));
}

transport::http::Response post_heartbeat(std::string_view server, std::string_view api_key,
                                         const DeviceIdentity& device, std::string body,
                                         std::stop_token stop) {
  transport::http::Headers headers = device_headers(api_key, device);
  // Only the heartbeat sets a content type; the poll is a GET without a body.
  headers.emplace_back("Content-Type", "application/json");
  return transport::http::send(
      {
          .method = transport::http::Method::Post,
          .url = fmt::format("{}/api/devices/heartbeat", server),
          .headers = std::move(headers),
          .body = std::move(body),
          .redirects = transport::http::Redirects::None,
          // The reply is not read.
          .sink = [](std::string_view) {},
          .body_limit = max_command_bytes,
          .total_timeout = heartbeat_timeout,
      },
      std::move(stop));
}

transport::http::Response poll_device_commands(std::string_view server, std::string_view api_key,
                                               const DeviceIdentity& device, std::stop_token stop,
                                               std::chrono::milliseconds timeout) {
  // Both timeouts equal `timeout`. The default of 35 s is longer than the server's hold of about
  // 30 s, so an empty long poll normally ends on the server's side first.
  return transport::http::send(
      {
          .method = transport::http::Method::Get,
          // One path segment, whatever the stored id holds: never a form query.
          .url = fmt::format("{}/api/devices/commands/{}", server,
                             util::percent_encode_segment(device.id)),
          .headers = device_headers(api_key, device),
          .redirects = transport::http::Redirects::None,
          .body_limit = max_command_bytes,
          .idle_timeout = timeout,
          .total_timeout = timeout,
      },
      std::move(stop));
}

}  // namespace velto::auth
