/*
 * Checks and builds the HTTP heads of tunnelled exchanges. request_head checks the method with
 * is_token and the target with request_target, checks each viewer header, writes host first and
 * appends content-length last. add_response_header filters each of the local server's response
 * fields into the head's header map.
 */
#include "tunnel/detail/http_head.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "util/ascii.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

namespace velto::tunnel {

namespace {

// DEL counts as a control byte along with everything below 0x20. Tab counts too; the callers that
// allow tab exempt it themselves.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

bool is_token(std::string_view text) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  // Empty text is no token. The unsigned char keeps isalnum defined for bytes above 0x7F.
  return !text.empty() && std::ranges::all_of(text, [&](unsigned char c) {
    return std::isalnum(c) != 0 || extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string request_target(std::string_view uri) {
  const bool starts_right = !uri.empty() && (uri.front() == '/' || uri.front() == '?');
  // The control check covers the whole uri, fragment included, before the fragment is cut off.
  if (!starts_right || std::ranges::any_of(uri, [](unsigned char c) { return is_control(c); })) {
    throw Error(fmt::format("invalid request target: {}", console::escape_remote(uri)));
  }
  // With no '#', find gives npos and the whole uri stays. The first byte is '/' or '?', never '#',
  // so front() below still exists.
  uri = uri.substr(0, uri.find('#'));
  std::string target = uri.front() == '?' ? "/" : "";
  target.reserve(target.size() + uri.size());
  constexpr std::string_view encoded = " \"<>`";
  for (const unsigned char c : uri) {
    // For example "?a b" becomes "/?a%20b", and a byte 0xC3 becomes "%C3".
    if (c > 0x7e || encoded.find(static_cast<char>(c)) != std::string_view::npos) {
      target += fmt::format("%{:02X}", c);
    } else {
      target += static_cast<char>(c);
    }
  }
  return target;
}

RequestHead request_head(const pb::TunnelRequest& request, std::uint16_t port) {
  if (!is_token(request.method())) {
    throw Error(fmt::format("invalid HTTP method: {}", console::escape_remote(request.method())));
  }
  RequestHead head{
      .method = request.method(), .target = request_target(request.uri()), .headers = {}};
  head.headers.emplace_back("host", fmt::format("127.0.0.1:{}", port));
  bool viewer_length = false;
  for (const auto& [name, value] : request.headers()) {
    if (!is_token(name))
      throw Error(fmt::format("invalid header name: {}", console::escape_remote(name)));
    if (std::ranges::any_of(value, [](unsigned char c) { return is_control(c) && c != '\t'; })) {
      throw Error(fmt::format("invalid header value for {}", name));
    }
    // Lower-cased only for the comparisons: a header that is passed on keeps its own name.
    const std::string key = util::ascii_lower(name);
    // The viewer's value is dropped but noted, so an empty body sent with a viewer length still
    // gets "content-length: 0".
    if (key == "content-length") {
      viewer_length = true;
      continue;
    }
    if (key == "host" || key == "connection" || key == "accept-encoding" ||
        key == "transfer-encoding") {
      continue;
    }
    head.headers.emplace_back(name, value);
  }
  // The body's framing is ours: a viewer's length that disagrees with the body would make the
  // local server read the rest of the body as a second request.
  if (!request.body().empty() || viewer_length) {
    head.headers.emplace_back("content-length", std::to_string(request.body().size()));
  }
  return head;
}

void add_response_header(pb::TunnelResponseHead& head, std::string_view name,
                         std::string_view value) {
  const std::string key = util::ascii_lower(name);
  // Map assignment lets a later value replace an earlier one: two set-cookie fields keep only the
  // last.
  if (key == "transfer-encoding" || key == "content-encoding" || key == "content-length") return;
  // A value with a byte outside tab and 0x20-0x7E loses just that header, not the answer.
  if (!std::ranges::all_of(value,
                           [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); })) {
    return;
  }
  (*head.mutable_headers())[key] = std::string(value);
}

}  // namespace velto::tunnel
