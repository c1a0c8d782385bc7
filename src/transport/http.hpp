#pragma once
// Calls to HTTP servers (the session server's REST API, downloads): one request, one reply, each
// on a connection of its own. Every call is bounded: a connect time-out, an idle time-out, an
// optional total time-out, a cap on the reply body and a stop token. Blocking; coroutines reach
// it through rt::run_blocking.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::transport::http {

enum class Method { Get, Post, Put, Delete };

std::string_view method_name(Method method);

enum class Redirects {
  None,        // a 3xx reply is returned as the reply
  SameOrigin,  // followed (up to 10) while scheme, host and port stay the same
  // Followed (up to 10) to any URL this client may fetch, never from https to plain http.
  // The request's headers go only to the origin it was sent to; a request with a body is not
  // followed to another origin. For downloads that are served from elsewhere (a CDN, object
  // storage) and carry no credentials beyond the first URL.
  AnyOrigin,
};

// Receives the reply body piece by piece. Throwing stops the transfer; the call then fails
// with that error.
using BodySink = std::function<void(std::string_view chunk)>;

// A sink writing every piece to `fd` (not closed, not synced).
BodySink fd_sink(int fd);

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::uint64_t default_body_limit = 4 * 1024 * 1024;

struct Request {
  Method method = Method::Get;
  // Used verbatim: no slash is added or removed. https, or http to a loopback host
  // (localhost, 127.0.0.1, ::1) only.
  std::string url;
  // Appended as a form-encoded query ("?" or, when `url` has one already, "&").
  std::vector<std::pair<std::string, std::string>> query;
  // Sent as given; names and values must not hold line breaks.
  Headers headers;
  std::optional<std::string> body;
  Redirects redirects = Redirects::SameOrigin;
  // Path segments shown as "***" in errors (a download token); the query is never shown.
  std::vector<std::string> secrets;

  // Without a sink the whole body is kept in Response::body. Either way only the body of the
  // reply returned is taken: that of a redirect that is followed is dropped.
  BodySink sink;
  // More body than this in one reply fails the call, whether kept, streamed to the sink or
  // dropped as a followed redirect's.
  std::uint64_t body_limit = default_body_limit;

  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Nothing received or sent for this long fails the call.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // The whole call, redirects included; nothing for long streamed transfers.
  std::optional<std::chrono::milliseconds> total_timeout = std::chrono::seconds(60);

  // PEM file of the certificate authorities to trust instead of the system's.
  std::optional<std::string> ca_file;
  // Asks for a compressed reply and inflates it (the body limit counts inflated bytes).
  bool decompress = false;
};

struct Response {
  long status = 0;
  // Names lower-cased, in the order received.
  Headers headers;
  // Empty when the request had a sink.
  std::string body;
  // Where the reply came from (after redirects), as redact_url shows it.
  std::string url;

  bool success() const { return status >= 200 && status <= 299; }
  // "404 Not Found"
  std::string status_text() const;
  // The first value of the header `name` (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends `request` and returns the reply, whatever its status. Proxies named in the environment
// are used, except for loopback hosts. Throws velto::Error "<METHOD> <url>: <cause>" (the url
// without its query or secrets) on a transport or TLS failure, a time-out, a body past the
// limit, a refused URL or redirect, a sink that threw, or when `stop` is requested; what a sink
// received before such an error is not a whole body.
Response send(const Request& request, std::stop_token stop = {});

// The cause send() ends its error with for a reply body past `limit` bytes.
std::string body_limit_cause(std::uint64_t limit);

// Throws velto::Error naming the status and the URL unless the reply is a success (2xx).
const Response& expect_success(const Response& response);

// What a reply whose body is not JSON is reported as, in place of where a JSON reader stopped:
// "the server did not answer with JSON (status 200, text/html)", the type escaped.
std::string not_json_reply(const Response& response);

// "<code> <canonical reason phrase>", "<code> <unknown status code>" for codes without one.
std::string status_text(long status);

// application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ kept, space as "+", every other
// byte as %XX.
std::string form_encode(std::string_view text);

// Posts `body` as application/json to `url` with the header line `header` ("Name: value")
// added, within `timeout`; follows no redirect and discards the reply. True for a 2xx reply,
// false on any failure; never throws. Blocking. Crash reports go out this way.
bool post_json(const std::string& url, const std::string& header, const std::string& body,
               std::chrono::milliseconds timeout);

// `url` up to its query or fragment.
std::string_view url_without_query(std::string_view url);

// What errors and logs may show of `url`: no query, fragment or user information, each path
// segment equal to one of `secrets` as "***", control characters escaped.
std::string redact_url(std::string_view url, const std::vector<std::string>& secrets = {});

// The host of an http(s) URL, lower-case, without brackets, user information or port; nothing
// when the text is not such a URL or its authority holds anything a host name cannot.
std::optional<std::string> http_host(std::string_view url);

// True for the hosts that never leave this machine: localhost, 127.0.0.1 and ::1, exactly.
bool is_loopback_host(std::string_view host);

// The one rule for every server velto sends a key or a secret to (REST calls, downloads, the
// session's gRPC connections): the scheme http or https (any case), and plain http only to a
// loopback host (is_loopback_host; `host` without brackets). Throws velto::Error "refusing the
// URL scheme <scheme>" or "refusing plain http to <host>, which is not a loopback host".
void check_scheme_and_host(std::string_view scheme, std::string_view host);

}  // namespace velto::transport::http
