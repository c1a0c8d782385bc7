/*
 * Runs the browser-based device login. start_device_flow POSTs for a device code, the caller opens
 * device_login_page, and wait_for_login polls the status endpoint after each poll_interval until
 * it is complete, expired or denied. Every reply passes a nesting-depth check before JSON parsing
 * and is then checked field by field, so errors name the field or type at fault. login_record
 * builds the record a login stores and keeps the device identity already on disk.
 */
#include "auth/login.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "auth/detail/logger.hpp"
#include "log/logging.hpp"
#include "transport/http.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/json_depth.hpp"

namespace velto::auth {

namespace {

// Nesting is measured on the raw text before the parser runs. A body at or beyond
// util::json_nesting_limit levels throws, with the limit in the message.
nlohmann::json parse_json(std::string_view body) {
  if (util::json_nests_too_deep(body)) {
    throw Error(fmt::format("JSON nests arrays and objects {} or more levels deep",
                            util::json_nesting_limit));
  }
  return util::parse_json_text(body);
}

// Reads a reply with `read`; a body that is not JSON at all (a proxy's or a web server's page)
// is told by the reply's status and type.
template <class Read>
auto read_reply(const transport::http::Response& reply, Read read) {
  // Only NotJson is reworded from the reply's status and type. JSON of the wrong shape keeps the
  // parser's own message.
  try {
    return read(reply.body);
  } catch (const util::NotJson&) {
    throw Error(transport::http::not_json_reply(reply));
  }
}

// A missing key and a key of the wrong type give different messages. Example: {"device_code": 5}
// gives "invalid type: number, expected a string".
std::string required_text(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end()) throw Error(fmt::format("missing field `{}`", key));
  if (!it->is_string()) {
    throw Error(fmt::format("invalid type: {}, expected a string", it->type_name()));
  }
  return it->get<std::string>();
}

void expect_object(const nlohmann::json& doc, std::string_view expected) {
  if (!doc.is_object()) {
    throw Error(fmt::format("invalid type: {}, expected {}", doc.type_name(), expected));
  }
}

// A poll's reply: the status, or an Error worth retrying.
DeviceFlowStatus poll_status(std::string_view server, const std::string& device_code,
                             const LoginTimings& timings) {
  const transport::http::Response reply = transport::http::send({
      .method = transport::http::Method::Get,
      .url = fmt::format("{}/api/auth/device/status", server),
      .query = {{"device_code", device_code}},
      .total_timeout = timings.request_timeout,
  });
  // On an error status the body is still tried as a status. Only Expired or Denied is returned, so
  // wait_for_login stops. Example: 410 with {"status":"expired"} returns Expired. A 500 with
  // {"status":"pending"} or a body that is not JSON reaches expect_success, which throws, and the
  // poll is retried.
  if (!reply.success()) {
    // A server may give its verdict on the code with an error status.
    try {
      DeviceFlowStatus verdict = parse_device_flow_status(reply.body);
      if (std::holds_alternative<DeviceFlowStatus::Expired>(verdict.value) ||
          std::holds_alternative<DeviceFlowStatus::Denied>(verdict.value)) {
        return verdict;
      }
    } catch (const std::exception&) {
    }
    transport::http::expect_success(reply);
  }
  // On success the body must be a valid status; an HTML page becomes an Error that wait_for_login
  // retries.
  return read_reply(reply, parse_device_flow_status);
}

}  // namespace

// Only these three keys are looked up, so any other keys in the reply are ignored.
DeviceFlowStart parse_device_flow_start(std::string_view body) {
  const nlohmann::json doc = parse_json(body);
  expect_object(doc, "struct DeviceFlowStart");
  return DeviceFlowStart{
      .device_code = required_text(doc, "device_code"),
      .user_code = required_text(doc, "user_code"),
      .verification_url = required_text(doc, "verification_url"),
  };
}

DeviceFlowStatus parse_device_flow_status(std::string_view body) {
  const nlohmann::json doc = parse_json(body);
  expect_object(doc, "internally tagged enum DeviceFlowStatus");
  const auto tag = doc.find("status");
  // The tag must be present and be text before it can be compared with the four variant names.
  if (tag == doc.end()) throw Error("missing field `status`");
  if (!tag->is_string()) {
    throw Error(fmt::format("invalid type: {}, expected variant identifier", tag->type_name()));
  }
  const std::string& status = tag->get_ref<const std::string&>();
  if (status == "pending") return {DeviceFlowStatus::Pending{}};
  if (status == "complete") {
    // Only "complete" carries fields. A missing api_key or email is reported under the variant's
    // name as context.
    return with_context("struct variant DeviceFlowStatus::Complete", [&] {
      return DeviceFlowStatus{DeviceFlowStatus::Complete{
          .api_key = required_text(doc, "api_key"),
          .email = required_text(doc, "email"),
      }};
    });
  }
  if (status == "expired") return {DeviceFlowStatus::Expired{}};
  if (status == "denied") return {DeviceFlowStatus::Denied{}};
  // The unknown tag comes from the server, so control characters are escaped before it enters the
  // message.
  throw Error(
      fmt::format("unknown variant `{}`, expected one of `pending`, `complete`, "
                  "`expired`, `denied`",
                  console::escape_control(status, console::remote_text)));
}

std::string device_login_page(std::string_view server, std::string_view device_code) {
  return fmt::format("{}/login/device?device_code={}", server, device_code);
}

// api_key and email are left empty here for the caller to fill. With nothing stored, both device
// fields are freshly generated. Credentials::load errors propagate.
Credentials login_record(std::string_view server) {
  const std::optional<Credentials> stored = Credentials::load();
  return Credentials{
      .server = std::string(server),
      .device_id = stored && !stored->device_id.empty() ? stored->device_id : new_device_id(),
      .device_token =
          stored && !stored->device_token.empty() ? stored->device_token : new_device_token(),
  };
}

DeviceFlowStart start_device_flow(std::string_view server, const LoginTimings& timings) {
  return with_context("starting the device login", [&] {
    const transport::http::Response reply = transport::http::send({
        .method = transport::http::Method::Post,
        .url = fmt::format("{}/api/auth/device", server),
        .total_timeout = timings.request_timeout,
    });
    return read_reply(transport::http::expect_success(reply), parse_device_flow_start);
  });
}

DeviceFlowStatus::Complete wait_for_login(std::string_view server, const std::string& device_code,
                                          const LoginTimings& timings) {
  for (;;) {
    // The sleep comes first, so even the first poll waits one interval after the flow starts.
    std::this_thread::sleep_for(timings.poll_interval);
    DeviceFlowStatus status;
    try {
      // Every failure, whether transport, status or parse, is logged at debug level and retried.
      // The loop has no limit of its own.
      status = poll_status(server, device_code, timings);
    } catch (const std::exception& e) {
      log::debug(logger(), "device flow poll error, retrying", {{"err", e}});
      continue;
    }
    // Pending matches none of the branches below and loops again.
    if (auto* complete = std::get_if<DeviceFlowStatus::Complete>(&status.value)) {
      return std::move(*complete);
    }
    if (std::holds_alternative<DeviceFlowStatus::Expired>(status.value)) {
      throw Error("the login request expired before it was confirmed; run `velto login` again");
    }
    if (std::holds_alternative<DeviceFlowStatus::Denied>(status.value)) {
      throw Error("the login request was denied");
    }
  }
}

}  // namespace velto::auth
