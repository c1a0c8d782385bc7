#include "auth/login.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/credentials.hpp"
#include "log/logging.hpp"
#include "platform/opener.hpp"
#include "transport/http.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

namespace velto::auth {

namespace {

const log::Logger& logger() { return log::logger_of<"velto::auth">(); }

constexpr std::string_view green = "32";
constexpr std::string_view bold_green = "1;32";
constexpr std::string_view cyan = "36";
constexpr std::string_view grey = "38;5;8";
constexpr std::string_view link_style = "4;36";
constexpr std::string_view mark_wait = "\u23f3";  // ⏳

nlohmann::json parse_json(std::string_view body) {
  try {
    return nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    // The reader quotes what it last read of the server's body: escaped and capped.
    throw Error(console::escape_control(e.what(), console::remote_text));
  }
}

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
  return parse_device_flow_status(reply.body);
}

// Polls until the login completes; the server's end of the code ends it with an error.
DeviceFlowStatus::Complete wait_for_login(std::string_view server, const std::string& device_code,
                                          const LoginTimings& timings) {
  for (;;) {
    std::this_thread::sleep_for(timings.poll_interval);
    DeviceFlowStatus status;
    try {
      status = poll_status(server, device_code, timings);
    } catch (const std::exception& e) {
      log::debug(logger(), "device flow poll error, retrying", {{"err", e}});
      continue;
    }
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

void print(std::ostream& out, std::string_view text) { out << text << std::flush; }

}  // namespace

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
  if (tag == doc.end()) throw Error("missing field `status`");
  if (!tag->is_string()) {
    throw Error(fmt::format("invalid type: {}, expected variant identifier", tag->type_name()));
  }
  const std::string& status = tag->get_ref<const std::string&>();
  if (status == "pending") return {DeviceFlowStatus::Pending{}};
  if (status == "complete") {
    return with_context("struct variant DeviceFlowStatus::Complete", [&] {
      return DeviceFlowStatus{DeviceFlowStatus::Complete{
          .api_key = required_text(doc, "api_key"),
          .email = required_text(doc, "email"),
      }};
    });
  }
  if (status == "expired") return {DeviceFlowStatus::Expired{}};
  if (status == "denied") return {DeviceFlowStatus::Denied{}};
  throw Error(
      fmt::format("unknown variant `{}`, expected one of `pending`, `complete`, "
                  "`expired`, `denied`",
                  console::escape_control(status, console::remote_text)));
}

std::string device_login_page(std::string_view server, std::string_view device_code) {
  return fmt::format("{}/login/device?device_code={}", server, device_code);
}

}  // namespace velto::auth

namespace velto {

void handle_login(std::string_view server, const std::optional<std::string>& token,
                  std::ostream& out, const auth::LoginTimings& timings) {
  using console::paint;
  auth::print(out, fmt::format("\n  {} {}\n\n", paint(auth::bold_green, "velto"),
                               paint(auth::green, "login")));

  const std::optional<auth::Credentials> stored = auth::Credentials::load();
  auth::Credentials record{
      .server = std::string(server),
      .device_id = stored && !stored->device_id.empty() ? stored->device_id : auth::new_device_id(),
      .device_token =
          stored && !stored->device_token.empty() ? stored->device_token : auth::new_device_token(),
  };

  if (token) {
    record.api_key = *token;
    record.email = "token-auth";
    record.save();
    auth::print(out, fmt::format("  {}  Token saved successfully.\n\n",
                                 paint(auth::green, console::mark_ok)));
    return;
  }

  const auth::DeviceFlowStart start = with_context("starting the device login", [&] {
    const transport::http::Response reply = transport::http::send({
        .method = transport::http::Method::Post,
        .url = fmt::format("{}/api/auth/device", server),
        .total_timeout = timings.request_timeout,
    });
    return auth::parse_device_flow_start(transport::http::expect_success(reply).body);
  });
  const std::string page = auth::device_login_page(server, start.device_code);

  auth::print(out, fmt::format("  {}  Opening browser to sign in...\n",
                               paint(auth::green, console::mark_arrow)));
  auth::print(out, fmt::format("  {}  {}\n\n", paint(auth::grey, "  "),
                               paint(auth::link_style,
                                     console::escape_control(page, console::remote_text))));
  platform::open_in_browser(page);
  auth::print(out, fmt::format("  {}  Waiting for authentication...\n",
                               paint(auth::grey, auth::mark_wait)));

  auth::DeviceFlowStatus::Complete complete =
      auth::wait_for_login(server, start.device_code, timings);
  record.api_key = std::move(complete.api_key);
  record.email = std::move(complete.email);
  record.save();
  auth::print(out, fmt::format("  {}  Logged in as {}\n\n", paint(auth::green, console::mark_ok),
                               paint(auth::cyan,
                                     console::escape_control(record.email, console::remote_text))));
}

void handle_logout(std::ostream& out) {
  using console::paint;
  const std::filesystem::path file = auth::Credentials::path();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    auth::print(out, fmt::format("\n  {}  Not currently logged in.\n\n",
                                 paint(auth::grey, console::mark_info)));
    return;
  }
  auth::Credentials::remove();
  auth::print(out, fmt::format("\n  {}  Logged out successfully.\n\n",
                               paint(auth::green, console::mark_ok)));
}

}  // namespace velto
