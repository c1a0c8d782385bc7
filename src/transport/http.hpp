#pragma once
// Calls to the session server's REST API: one request, one reply, each on a connection of its
// own and bounded by a total time-out. Blocking; coroutines reach it through rt::run_blocking.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::transport::http {

enum class Method { Get, Post, Put, Delete };

std::string_view method_name(Method method);

struct Request {
  Method method = Method::Get;
  // Used verbatim: no slash is added or removed.
  std::string url;
  // Appended as a form-encoded query ("?" or, when `url` has one already, "&").
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> api_key;       // sent as "X-Velto-Token"
  std::optional<std::string> device_token;  // sent as "X-Velto-Device-Token"
  std::optional<std::string> json_body;     // sent as "application/json"
  // The whole call, redirects included.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct Response {
  long status = 0;
  std::string body;
  // Where the reply came from (after redirects), without query or fragment.
  std::string url;

  bool success() const { return status >= 200 && status <= 299; }
  // "404 Not Found"
  std::string status_text() const;
};

// Sends `request`, following up to 10 redirects to http or https URLs; the token headers go
// only to the origin they were first sent to, and never from https down to http. Any reply
// status is returned. Throws velto::Error "<METHOD> <url>: <cause>" (the url without its
// query, which may hold secrets) on a transport failure, a time-out, a refused redirect, or
// when `stop` is requested.
Response send(const Request& request, std::stop_token stop = {});

// Throws velto::Error naming the status and the URL unless the reply is a success (2xx).
const Response& expect_success(const Response& response);

// "<code> <canonical reason phrase>", "<code> <unknown status code>" for codes without one.
std::string status_text(long status);

// application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ kept, space as "+", every other
// byte as %XX.
std::string form_encode(std::string_view text);

// Posts `body` as application/json to the https URL `url` with the header line `header`
// ("Name: value") added, within `timeout`; follows no redirect and discards the reply. True for
// a 2xx reply, false on any failure; never throws. Blocking. Crash reports go out this way.
bool post_json(const std::string& url, const std::string& header, const std::string& body,
               std::chrono::milliseconds timeout);

// `url` up to its query or fragment: what error messages and logs may show.
std::string_view url_without_query(std::string_view url);

}  // namespace velto::transport::http
