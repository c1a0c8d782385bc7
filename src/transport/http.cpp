/*
 * Sends HTTP requests through the lazily loaded libcurl and follows redirects by hand. send()
 * checks the URL's scheme and origin, then loops over hops. perform() runs each hop on a fresh
 * easy handle whose callbacks (take_header, take_body, check_progress) fill one Transfer.
 * is_followed then decides whether the reply is returned or its location becomes the next hop,
 * under the origin, scheme and method rules. Every failure is rethrown as "<METHOD> <redacted
 * URL>" with secrets scrubbed from its cause. The rest are URL, header, status-text and
 * form-encoding helpers.
 */
#include "transport/http.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <type_traits>

#include "transport/detail/curl_library.hpp"
#include "util/ascii.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

namespace velto::transport::http {

using util::ascii_lower;

namespace {

using Clock = std::chrono::steady_clock;

// Counted by send(): ten redirects are followed, and a redirect answering the eleventh request
// throws "too many redirects".
constexpr int max_redirects = 10;
// Reply headers are foreign text held in memory: bounded like a body.
constexpr std::size_t max_header_bytes = 64 * 1024;
constexpr std::size_t max_header_count = 200;

// Each deleter goes through curl::library(), which is already loaded once a handle exists to be
// freed.
struct EasyDeleter {
  void operator()(CURL* h) const { curl::library().easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl::library().slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl::library().url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl::library().free(s); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

void set(CURL* h, CURLoption option, auto value) {
  // libcurl reads the value through varargs as a long, a curl_off_t or a pointer, whatever the
  // type passed: an int would be read as a long.
  using V = decltype(value);
  // Enforced at compile time: set(h, opt, 1) does not build, set(h, opt, 1L) does.
  static_assert(std::is_same_v<V, long> || std::is_same_v<V, curl_off_t> || std::is_pointer_v<V>);
  if (const CURLcode rc = curl::library().easy_setopt(h, option, value); rc != CURLE_OK) {
    throw Error(fmt::format("setting up the request: {}", curl::library().easy_strerror(rc)));
  }
}

// Scheme, host and port (the scheme's default when none is given), lower-cased.
struct Origin {
  // Kept as curl's text, lower-cased, so that origins compare as strings.
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Returns nullopt when curl cannot allocate a URL handle, rejects the URL, or lacks a scheme, host
// or port.
std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl::library().url());
  if (!parsed ||
      curl::library().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl::library().url_get(parsed.get(), which, &raw, flags) != CURLUE_OK) return std::nullopt;
    // Frees curl's string once ascii_lower has copied it.
    std::unique_ptr<char, CurlStringDeleter> owned(raw);
    return ascii_lower(raw);
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

bool is_loopback(const Origin& origin) {
  // curl gives an IPv6 host in brackets.
  return is_loopback_host(origin.host == "[::1]" ? "::1" : std::string_view(origin.host));
}

// Case-insensitive: "HTTPS" passes. The refused scheme is escaped before it is quoted.
void check_known_scheme(std::string_view scheme) {
  const std::string lower = ascii_lower(scheme);
  if (lower != "http" && lower != "https") {
    throw Error(fmt::format("refusing the URL scheme {}", console::escape_control(lower)));
  }
}

// The origin of a URL this client may fetch, or an Error saying why not.
Origin checked_origin(const std::string& url, const std::vector<std::string>& secrets) {
  // Before the URL parser, which knows other schemes (file:) and would read them.
  if (const auto colon = url.find(':'); colon != std::string::npos) {
    // Everything before the first colon counts as the scheme, so "localhost:8080/x" is refused as
    // scheme "localhost". A URL with no colon goes straight to the parser.
    check_known_scheme(url.substr(0, colon));
  }
  std::optional<Origin> origin = origin_of(url);
  if (!origin) throw Error(fmt::format("not a valid URL: {}", redact_url(url, secrets)));
  // curl gives an IPv6 host in brackets.
  check_scheme_and_host(origin->scheme, origin->host == "[::1]" ? "::1" : origin->host);
  return *origin;
}

// 300 and 304 are not listed, so they go back to the caller like any other reply.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether send() follows a reply instead of returning it: a redirect status with a location.
// libcurl works out the target only once the transfer is done, while the body must be told
// apart as it arrives: so this looks at the header itself.
bool is_followed(const Request& request, long status, const Headers& headers) {
  // With Redirects::None, every redirect reaches the caller unchanged.
  if (request.redirects == Redirects::None || !is_redirect(status)) return false;
  return std::any_of(headers.begin(), headers.end(),
                     [](const auto& h) { return h.first == "location" && !h.second.empty(); });
}

// One request on a fresh handle, no redirect followed.
struct Hop {
  // Changed by send() between hops: a 303, or a 301/302 to a POST, turns it into Get.
  Method method;
  std::string url;
  // Cleared with the switch to Get, so the body is never sent on again after that.
  bool with_body;
  bool loopback;
  bool with_headers = true;  // the request's own headers: only to the origin it was sent to
};

// What the callbacks of one transfer share with it.
struct Transfer {
  // The references and the handle point into perform()'s frame, so a Transfer lives only for one
  // easy_perform.
  const Request& request;
  const std::stop_token& stop;
  CURL* handle;
  std::string body;
  Headers headers;
  std::size_t header_bytes = 0;
  std::uint64_t received = 0;
  // Set with the first piece of the body: whether it belongs to a redirect that is followed.
  std::optional<bool> followed;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  // Why a callback stopped the transfer.
  bool over_limit = false;
  bool headers_too_large = false;
  bool idle = false;
  std::exception_ptr sink_error;
};

// Returning anything but n makes libcurl end the transfer with a write error. The flag set first
// tells perform() which cause to report.
std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Counts every hop's body against the limit. Example: with a limit of 100 and 60 received, a
  // 50-byte chunk makes 110 and stops the transfer.
  if (t.received + n > t.request.body_limit) {
    t.over_limit = true;
    return 0;
  }
  t.received += n;
  if (!t.followed) {
    long status = 0;
    // By the first body chunk, take_header has already collected the final reply's headers, so the
    // status and location seen here are the final reply's.
    curl::library().easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    t.followed = is_followed(t.request, status, t.headers);
  }
  // A followed redirect's body is not the reply the caller asked for: counted against the
  // limit, then dropped.
  if (*t.followed) return n;
  if (!t.request.sink) {
    t.body.append(data, n);
    return n;
  }
  try {
    t.request.sink(std::string_view(data, n));
  } catch (...) {
    // Exceptions must not cross libcurl.
    t.sink_error = std::current_exception();
    return 0;
  }
  return n;
}

// Called by libcurl once per header line, including the status line and the closing blank line.
std::size_t take_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new reply (after a 100 Continue): only the last one's headers count.
    t.headers.clear();
    // Each reply of a chain gets its own byte budget as well as its own list.
    t.header_bytes = 0;
  }
  t.header_bytes += n;
  if (t.header_bytes > max_header_bytes || t.headers.size() >= max_header_count) {
    t.headers_too_large = true;
    return 0;
  }
  const auto colon = line.find(':');
  // The status line and the blank line count toward the byte budget but are not stored.
  if (colon == std::string_view::npos || line.starts_with("HTTP/")) return n;
  auto trim = [](std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return std::string_view();
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
  };
  // Names are lower-cased so that is_followed and Response::header can compare them directly.
  // Duplicate names are kept in arrival order.
  t.headers.emplace_back(ascii_lower(std::string(trim(line.substr(0, colon)))),
                         std::string(trim(line.substr(colon + 1))));
  return n;
}

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. Any change in the up or
// down byte counts counts as activity. Example: with idle_timeout of 30 s and counts unchanged for
// 30 s, the transfer ends as idle.
int check_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stop.stop_requested()) return 1;
  const auto now = Clock::now();
  if (down != t.last_down || up != t.last_up) {
    t.last_down = down;
    t.last_up = up;
    t.last_activity = now;
  } else if (now - t.last_activity >= t.request.idle_timeout) {
    t.idle = true;
    return 1;
  }
  return 0;
}

// slist_append returns the head of the grown list, or null with the old list untouched and still
// owned by `list`.
void append_line(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl::library().slist_append(list.get(), line.c_str());
  if (!grown) throw Error("setting up the request: out of memory");
  (void)list.release();
  list.reset(grown);
}

void add_header(HeaderList& list, std::string_view name, std::string_view value) {
  // A line break in a name or value would let it write headers (or a body) of its own.
  const std::string_view breaks("\r\n\0", 3);
  // Example: a value of "a\r\nX-Other: b" is refused, as are names that are empty or contain ':'.
  if (name.empty() || name.find_first_of(breaks) != std::string_view::npos ||
      name.find(':') != std::string_view::npos) {
    throw Error(fmt::format("not a valid header name: {}", console::escape_control(name)));
  }
  if (value.find_first_of(breaks) != std::string_view::npos) {
    throw Error(fmt::format("the value of header {} holds a line break", name));
  }
  // "Name;" is curl's way to send a header with an empty value.
  append_line(list, value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
}

// "Name:" keeps curl from sending a header of its own under that name.
void suppress_header(HeaderList& list, std::string_view name) {
  append_line(list, fmt::format("{}:", name));
}

// Case-insensitive, lowering both sides for each header.
bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return ascii_lower(h.first) == ascii_lower(std::string(name));
  });
}

struct HopResult {
  long status = 0;
  Headers headers;
  std::string body;
  // libcurl's absolute form of the location, present only when curl could work one out.
  std::optional<std::string> redirect_url;
};

// A time point plain value rather than an optional: GCC 12 at -O2 takes an engaged optional
// time point for uninitialised.
constexpr Clock::time_point no_deadline = Clock::time_point::max();

// Makes one transfer and returns its status, headers and body, or throws a bare cause that send()
// wraps with the method and URL.
HopResult perform(const Request& request, const Hop& hop, Clock::time_point deadline,
                  const std::stop_token& stop) {
  Easy easy(curl::library().easy_init());
  if (!easy) throw Error("setting up the request: curl_easy_init failed");
  CURL* h = easy.get();
  // Its address goes to every callback, so it must outlive easy_perform below.
  Transfer transfer{.request = request, .stop = stop, .handle = h};
  // Zero-filled so that error_text[0] stays '\0' when libcurl writes no message.
  std::array<char, CURL_ERROR_SIZE> error_text{};

  set(h, CURLOPT_URL, hop.url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are checked and followed here
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) set(h, CURLOPT_CAINFO, request.ca_file->c_str());
  // An empty proxy overrides the proxy variables of the environment: loopback stays direct.
  if (hop.loopback) set(h, CURLOPT_PROXY, "");
  set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An empty string lets libcurl offer every encoding it supports and decode the reply.
  if (request.decompress) set(h, CURLOPT_ACCEPT_ENCODING, "");
  set(h, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::max<std::int64_t>(1, request.connect_timeout.count())));
  // Recomputed on each hop, so all redirects share one budget. Example: with a total of 10 s and a
  // first hop of 4 s, the next hop gets about 6000 ms. At zero or below, the hop is not started.
  if (deadline != no_deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw Error("operation timed out");
    set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  // Refuses a declared length past the limit before any of the body arrives.
  set(h, CURLOPT_MAXFILESIZE_LARGE,
      static_cast<curl_off_t>(
          std::min<std::uint64_t>(request.body_limit, std::numeric_limits<curl_off_t>::max())));
  set(h, CURLOPT_ERRORBUFFER, error_text.data());
  set(h, CURLOPT_WRITEFUNCTION, &take_body);
  set(h, CURLOPT_WRITEDATA, &transfer);
  set(h, CURLOPT_HEADERFUNCTION, &take_header);
  set(h, CURLOPT_HEADERDATA, &transfer);
  set(h, CURLOPT_NOPROGRESS, 0L);
  set(h, CURLOPT_XFERINFOFUNCTION, &check_progress);
  set(h, CURLOPT_XFERINFODATA, &transfer);

  HeaderList headers;
  // curl would otherwise stall large bodies on "Expect" and label every body as a form.
  if (!has_header(request.headers, "Expect")) suppress_header(headers, "Expect");
  // A hop may carry the request's body only while send() has not dropped it.
  const bool with_body = hop.with_body && request.body;
  if (!with_body || !has_header(request.headers, "Content-Type")) {
    suppress_header(headers, "Content-Type");
  }
  // Cleared after a hop to another origin. The Expect and Content-Type suppressions above still
  // apply.
  if (hop.with_headers) {
    for (const auto& [name, value] : request.headers) add_header(headers, name, value);
  }
  set(h, CURLOPT_HTTPHEADER, headers.get());

  const std::string_view body = with_body ? std::string_view(*request.body) : "";
  switch (hop.method) {
    case Method::Get:
      set(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
      set(h, CURLOPT_POST, 1L);
      break;
    case Method::Put:
    case Method::Delete:
      set(h, CURLOPT_CUSTOMREQUEST, std::string(method_name(hop.method)).c_str());
      break;
  }
  // POST always gets an explicit length, even 0, so libcurl does not read a body from its default
  // source. libcurl keeps the POSTFIELDS pointer without copying it, and request.body outlives
  // easy_perform.
  if (hop.method != Method::Get && (with_body || hop.method == Method::Post)) {
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(h, CURLOPT_POSTFIELDS, body.data());
  }

  const CURLcode rc = curl::library().easy_perform(h);
  // Checked first: a sink's exception made take_body return 0, which libcurl reports only as a
  // write error.
  if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
  // An abort without a stop request comes from the idle check and is reported just below.
  if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) throw Error("request cancelled");
  if (transfer.idle) {
    throw Error(
        fmt::format("nothing received for {} ms (idle time-out)", request.idle_timeout.count()));
  }
  // CURLE_FILESIZE_EXCEEDED covers a declared length already past the limit.
  if (transfer.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
    throw Error(body_limit_cause(request.body_limit));
  }
  if (transfer.headers_too_large) {
    throw Error(fmt::format("the reply headers exceed {} bytes or {} lines", max_header_bytes,
                            max_header_count));
  }
  if (rc != CURLE_OK) {
    // libcurl's own message is more specific than easy_strerror's. It is escaped as remote text
    // because it may quote what the server sent.
    throw Error(console::escape_control(error_text[0] != '\0'
                                            ? std::string_view(error_text.data())
                                            : std::string_view(curl::library().easy_strerror(rc)),
                                        console::remote_text));
  }
  HopResult result{.headers = std::move(transfer.headers), .body = std::move(transfer.body)};
  curl::library().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  char* location = nullptr;
  if (curl::library().easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    // Copied now because the string belongs to the handle, which `easy` frees on return.
    result.redirect_url = location;
  }
  return result;
}

std::string with_query(const Request& request) {
  std::string url = request.url;
  bool first = url.find('?') == std::string::npos;
  for (const auto& [key, value] : request.query) {
    url += first ? '?' : '&';
    first = false;
    url += form_encode(key);
    url += '=';
    url += form_encode(value);
  }
  return url;
}

// `text` with every secret in it replaced: a cause from libcurl or a sink may quote the URL.
std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // Resuming three characters past the match skips the inserted "***", so a secret such as "*"
    // cannot keep matching its own replacement.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Delete:
      return "DELETE";
  }
  // Reached only for a value outside the enumerators.
  return "GET";
}

std::string body_limit_cause(std::uint64_t limit) {
  return fmt::format("the reply body exceeds the limit of {} bytes", limit);
}

// Writes every chunk in full, retrying after EINTR. A write that fails or writes nothing throws;
// take_body catches the throw and perform() rethrows it.
BodySink fd_sink(int fd) {
  return [fd](std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw Error(
            fmt::format("writing the body: {}", n < 0 ? std::strerror(errno) : "no progress"));
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

// The deadline is fixed once, before the first hop, so it bounds the request with all its
// redirects.
Response send(const Request& request, std::stop_token stop) {
  const Clock::time_point deadline =
      request.total_timeout ? Clock::now() + *request.total_timeout : no_deadline;
  // Starts with the body allowed and loopback false; the origin check below sets loopback before
  // any hop runs.
  Hop hop{request.method, with_query(request), true, false};
  // Updated with each hop, so an error names the URL that failed, without its query and secrets.
  std::string shown = redact_url(hop.url, request.secrets);
  try {
    curl::library();  // loaded here, so that a failure to load names the request
    const Origin first = checked_origin(hop.url, request.secrets);
    Origin origin = first;
    hop.loopback = is_loopback(origin);
    for (int redirects = 0;; ++redirects) {
      HopResult result = perform(request, hop, deadline, stop);
      // Checked again on the finished hop, so a redirect with no body, a missing location or
      // Redirects::None is returned here.
      if (!is_followed(request, result.status, result.headers)) {
        return Response{result.status, std::move(result.headers), std::move(result.body),
                        std::move(shown)};
      }
      if (redirects == max_redirects) throw Error("too many redirects");
      // redirect_url is missing when libcurl could not turn the location into a URL.
      if (!result.redirect_url) throw Error("the redirect's location is not a valid URL");
      const std::string& next = *result.redirect_url;
      // Credentials in the headers and the body belong to the origin they were sent to, and
      // never travel in the clear.
      if (origin_of(next) != origin) {
        const std::string target = redact_url(next, request.secrets);
        // A hop to another origin needs Redirects::AnyOrigin and no body still being sent.
        // checked_origin then applies the scheme and plain-http rules to the target.
        if (request.redirects != Redirects::AnyOrigin || (hop.with_body && request.body)) {
          throw Error(fmt::format("refusing to follow a redirect to {}, another origin", target));
        }
        const Origin to = checked_origin(next, request.secrets);
        if (origin.scheme == "https" && to.scheme != "https") {
          throw Error(fmt::format("refusing to follow a redirect from https to {}", target));
        }
        origin = to;
        hop.loopback = is_loopback(origin);
        hop.with_headers = origin == first;
      }
      // 303 always becomes a bodiless GET, 301 and 302 only for POST, and 307 and 308 keep the
      // method and body.
      if (result.status == 303 ||
          ((result.status == 301 || result.status == 302) && hop.method == Method::Post)) {
        hop.method = Method::Get;
        hop.with_body = false;
      }
      hop.url = next;
      shown = redact_url(next, request.secrets);
    }
  } catch (const std::exception& e) {
    // Names the request's original method even when a redirect turned it into GET. The wrapped
    // cause has every secret replaced.
    throw Error(fmt::format("{} {}", method_name(request.method), shown),
                Error(scrub(error_chain(e), request.secrets)));
  }
}

// Example: a failing 404 gives "HTTP client error (404 Not Found) for url (...)". A status below
// 400 is reported as "unexpected status".
const Response& expect_success(const Response& response) {
  if (!response.success()) {
    const char* kind = response.status >= 500   ? "server error"
                       : response.status >= 400 ? "client error"
                                                : "unexpected status";
    throw Error(
        fmt::format("HTTP {} ({}) for url ({})", kind, response.status_text(), response.url));
  }
  return response;
}

// Returns the first match. The name is lower-cased to match what take_header stores.
std::optional<std::string> Response::header(std::string_view name) const {
  const std::string wanted = ascii_lower(std::string(name));
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

std::string Response::status_text() const { return http::status_text(status); }

// Parameters after ';' and surrounding blanks are dropped. A missing or blank type reads "no
// content type".
std::string not_json_reply(const Response& response) {
  std::string type = "no content type";
  if (auto value = response.header("content-type")) {
    // "text/html; charset=utf-8": the media type says it.
    std::string_view media = *value;
    media = media.substr(0, media.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
      media.remove_prefix(1);
    if (!media.empty()) type = console::escape_control(media, console::remote_text);
  }
  return fmt::format("the server did not answer with JSON (status {}, {})", response.status, type);
}

// Linear search over the table. An unlisted code gives, for example, "499 <unknown status code>".
std::string status_text(long status) {
  struct Reason {
    long code;
    const char* text;
  };
  static constexpr Reason reasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto* found = std::find_if(std::begin(reasons), std::end(reasons),
                                   [status](const Reason& r) { return r.code == status; });
  return fmt::format("{} {}", status,
                     found != std::end(reasons) ? found->text : "<unknown status code>");
}

// Letters, digits and "*-._" pass unchanged, a space becomes '+', and every other byte becomes
// %XX. Example: "a b/é" gives "a+b%2F%C3%A9".
std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || ch == '*' ||
        ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      // `c` is unsigned, so bytes of 0x80 and above index the high nibble correctly.
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

// `header` is split at its first colon, and leading spaces of the value are dropped: "X-Key:  v"
// sends X-Key with value "v". Without a colon nothing is sent. Any thrown error, like a
// non-success status, gives false. The one timeout bounds connecting, idling and the whole
// request. No redirect is followed.
bool post_json(const std::string& url, const std::string& header, const std::string& body,
               std::chrono::milliseconds timeout) {
  const auto colon = header.find(':');
  if (colon == std::string::npos) return false;
  const auto value_start = header.find_first_not_of(' ', colon + 1);
  try {
    return send({.method = Method::Post,
                 .url = url,
                 .headers = {{"Content-Type", "application/json"},
                             {header.substr(0, colon),
                              value_start == std::string::npos ? "" : header.substr(value_start)}},
                 .body = body,
                 .redirects = Redirects::None,
                 .body_limit = 64 * 1024,
                 .connect_timeout = timeout,
                 .idle_timeout = timeout,
                 .total_timeout = timeout})
        .success();
  } catch (const std::exception&) {
    return false;
  }
}

std::string_view url_without_query(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

std::string redact_url(std::string_view url, const std::vector<std::string>& secrets) {
  url = url_without_query(url);
  std::string shown;
  std::string_view rest = url;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    const auto authority_start = scheme_end + 3;
    const auto path_start = url.find('/', authority_start);
    // When there is no path, path_start is npos and the authority runs to the end.
    std::string_view authority = url.substr(authority_start, path_start - authority_start);
    // "user:password@host": only the host may be shown.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    shown = fmt::format("{}{}", url.substr(0, authority_start), authority);
    rest = path_start == std::string_view::npos ? std::string_view() : url.substr(path_start);
  }
  while (!rest.empty()) {
    const auto end = rest.find('/', 1);
    const std::string_view piece = rest.substr(0, end);  // "/segment" (or a leading relative one)
    const std::string_view segment = piece.starts_with('/') ? piece.substr(1) : piece;
    const bool secret =
        !segment.empty() && std::find(secrets.begin(), secrets.end(), segment) != secrets.end();
    shown += secret ? fmt::format("{}***", piece.starts_with('/') ? "/" : "") : std::string(piece);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return console::escape_control(shown, console::remote_text);
}

std::optional<std::string> http_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find_first_of("\\ \t\r\n") != std::string_view::npos) return std::nullopt;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    // Splits at the first colon, so an unbracketed "a:b:c" leaves ":b:c", which fails the digit
    // test.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  return ascii_lower(host);
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

void check_scheme_and_host(std::string_view scheme, std::string_view host) {
  check_known_scheme(scheme);
  // https allows any host; plain http only a loopback one. Example: "http" with "LOCALHOST" passes
  // because the host is lowered here.
  if (ascii_lower(scheme) == "https" || is_loopback_host(ascii_lower(host))) return;
  throw Error(fmt::format("refusing plain http to {}, which is not a loopback host",
                          console::escape_control(host)));
}

}  // namespace velto::transport::http
