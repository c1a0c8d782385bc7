#include "transport/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>

#include "util/error.hpp"

namespace velto::transport::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int max_redirects = 10;

void ensure_curl_initialised() {
  // curl_global_init is not safe to race with itself; a function-local static is.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK)
    throw Error(fmt::format("initialising libcurl: {}", curl_easy_strerror(init)));
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

void set(CURL* h, CURLoption option, auto value) {
  if (const CURLcode rc = curl_easy_setopt(h, option, value); rc != CURLE_OK) {
    throw Error(fmt::format("setting up the request: {}", curl_easy_strerror(rc)));
  }
}

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Scheme, host and port (the scheme's default when none is given), lower-cased.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), which, &raw, flags) != CURLUE_OK) return std::nullopt;
    std::unique_ptr<char, CurlStringDeleter> owned(raw);
    return ascii_lower(raw);
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request on a fresh handle, no redirect followed.
struct Hop {
  Method method;
  std::string url;
  bool with_tokens;
  bool with_body;
};

struct HopResult {
  long status = 0;
  std::string body;
  std::optional<std::string> redirect_url;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

int abort_when_stopped(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

void append_line(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw Error("setting up the request: out of memory");
  (void)list.release();
  list.reset(grown);
}

void add_header(HeaderList& list, std::string_view name, std::string_view value) {
  // A line break in a value would let it write headers (or a body) of its own.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw Error(fmt::format("the value of header {} holds a line break", name));
  }
  // "Name;" is curl's way to send a header with an empty value.
  append_line(list, value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
}

// "Name:" keeps curl from sending a header of its own under that name.
void suppress_header(HeaderList& list, std::string_view name) {
  append_line(list, fmt::format("{}:", name));
}

HopResult perform(const Request& request, const Hop& hop, Clock::time_point deadline,
                  const std::stop_token& stop) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) throw Error("operation timed out");

  Easy easy(curl_easy_init());
  if (!easy) throw Error("setting up the request: curl_easy_init failed");
  CURL* h = easy.get();
  HopResult result;
  std::array<char, CURL_ERROR_SIZE> error_text{};

  set(h, CURLOPT_URL, hop.url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are checked and followed here
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));
  set(h, CURLOPT_ERRORBUFFER, error_text.data());
  set(h, CURLOPT_WRITEFUNCTION, &append_body);
  set(h, CURLOPT_WRITEDATA, &result.body);
  set(h, CURLOPT_NOPROGRESS, 0L);
  set(h, CURLOPT_XFERINFOFUNCTION, &abort_when_stopped);
  set(h, CURLOPT_XFERINFODATA, &stop);

  HeaderList headers;
  // curl would otherwise stall large bodies on "Expect" and label every body as a form.
  suppress_header(headers, "Expect");
  if (hop.with_tokens && request.api_key) add_header(headers, "X-Velto-Token", *request.api_key);
  if (hop.with_tokens && request.device_token) {
    add_header(headers, "X-Velto-Device-Token", *request.device_token);
  }
  const bool with_body = hop.with_body && request.json_body;
  if (with_body) {
    add_header(headers, "Content-Type", "application/json");
  } else {
    suppress_header(headers, "Content-Type");
  }
  set(h, CURLOPT_HTTPHEADER, headers.get());

  const std::string_view body = with_body ? std::string_view(*request.json_body) : "";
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
  if (hop.method != Method::Get && (with_body || hop.method == Method::Post)) {
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(h, CURLOPT_POSTFIELDS, body.data());
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) throw Error("request cancelled");
  if (rc != CURLE_OK) {
    throw Error(error_text[0] != '\0' ? std::string(error_text.data())
                                      : std::string(curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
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
  return "GET";
}

Response send(const Request& request, std::stop_token stop) {
  ensure_curl_initialised();
  const auto deadline = Clock::now() + request.timeout;
  Hop hop{request.method, with_query(request), true, true};
  const std::optional<Origin> origin = origin_of(hop.url);
  std::string shown(url_without_query(hop.url));
  try {
    for (int redirects = 0;; ++redirects) {
      HopResult result = perform(request, hop, deadline, stop);
      if (!is_redirect(result.status) || !result.redirect_url) {
        return Response{result.status, std::move(result.body), std::move(shown)};
      }
      if (redirects == max_redirects) throw Error("too many redirects");
      const std::string& next = *result.redirect_url;
      const std::optional<Origin> next_origin = origin_of(next);
      if (!next_origin || (next_origin->scheme != "http" && next_origin->scheme != "https")) {
        throw Error(fmt::format("refusing to follow a redirect to {}", url_without_query(next)));
      }
      // The keys belong to the server they were sent to, and never travel in the clear.
      hop.with_tokens = hop.with_tokens && origin && *next_origin == *origin;
      if (result.status == 303 ||
          ((result.status == 301 || result.status == 302) && hop.method == Method::Post)) {
        hop.method = Method::Get;
        hop.with_body = false;
      }
      hop.url = next;
      shown = std::string(url_without_query(next));
    }
  } catch (const std::exception&) {
    rethrow_with_context(fmt::format("{} {}", method_name(request.method), shown));
  }
}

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

std::string Response::status_text() const { return http::status_text(status); }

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
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

bool post_json(const std::string& url, const std::string& header, const std::string& body,
               std::chrono::milliseconds timeout) {
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK && status >= 200 && status < 300;
}

std::string_view url_without_query(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

}  // namespace velto::transport::http
