#pragma once
// Logging in to the session server: the browser-based device flow that yields an API key, and
// the record a login stores. The `login` and `logout` commands print around it.
#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "auth/credentials.hpp"

namespace velto::auth {

// The reply to POST <server>/api/auth/device.
struct DeviceFlowStart {
  std::string device_code;
  std::string user_code;         // not used
  std::string verification_url;  // not used: the page opened is built from the server address
  friend bool operator==(const DeviceFlowStart&, const DeviceFlowStart&) = default;
};

// The reply to GET <server>/api/auth/device/status, tagged by its "status" key.
struct DeviceFlowStatus {
  struct Pending {
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  struct Complete {
    std::string api_key;
    std::string email;
    friend bool operator==(const Complete&, const Complete&) = default;
  };
  // The server gave up on the device code: it timed out, or the user refused in the browser.
  struct Expired {
    friend bool operator==(const Expired&, const Expired&) = default;
  };
  struct Denied {
    friend bool operator==(const Denied&, const Denied&) = default;
  };
  std::variant<Pending, Complete, Expired, Denied> value;
  friend bool operator==(const DeviceFlowStatus&, const DeviceFlowStatus&) = default;
};

// Read leniently (unknown keys ignored); throw velto::Error naming what does not fit.
DeviceFlowStart parse_device_flow_start(std::string_view body);
DeviceFlowStatus parse_device_flow_status(std::string_view body);

// <server>/login/device?device_code=<code>, the code inserted as received.
std::string device_login_page(std::string_view server, std::string_view device_code);

struct LoginTimings {
  std::chrono::milliseconds poll_interval = std::chrono::seconds(2);  // before every poll
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
};

// The record a login stores for `server` (used verbatim): the device id and token of the
// stored record are kept, fresh ones are made when there is none. Throws velto::Error when the
// stored record cannot be read.
Credentials login_record(std::string_view server);

// Asks `server` to start a device login (POST <server>/api/auth/device). Throws velto::Error
// "starting the device login: <cause>" when the request fails or the reply does not fit.
DeviceFlowStart start_device_flow(std::string_view server, const LoginTimings& timings);

// Polls the status of `device_code` every poll_interval until the login completes; failed polls
// are retried. Blocks. Throws velto::Error when the server ends the code (expired or denied).
DeviceFlowStatus::Complete wait_for_login(std::string_view server, const std::string& device_code,
                                          const LoginTimings& timings);

}  // namespace velto::auth
