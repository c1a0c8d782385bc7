// A viewer's tunnelled request checked before anything connects: either it is refused with an
// error, or the head that goes to the local server is well formed (no field can add a line,
// the host and the body's length are ours), whatever the viewer sent.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tunnel/detail/http_head.hpp"
#include "tunnel/ports.hpp"
#include "velto_core/error.hpp"

namespace {

namespace pb = velto_core::proto;

// Aborting makes libFuzzer record the current input as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// A carriage return, line feed or NUL in a header value could end the header line early or split
// the head sent to the local server.
bool has_line_break_or_nul(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Header names compare without regard to case. The cast to unsigned char keeps std::tolower
// defined for bytes above 0x7f.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The target must start with '/' and hold no space, control, non-ASCII or '#' byte, so that it
// stays a single token of the request line.
void check_head(const velto::tunnel::RequestHead& head, const pb::TunnelRequest& request,
                std::uint16_t port) {
  check(velto::tunnel::is_token(head.method));
  check(!head.target.empty() && head.target.front() == '/');
  check(std::ranges::none_of(head.target,
                             [](unsigned char c) { return c <= 0x20 || c >= 0x7f || c == '#'; }));
  check(!head.headers.empty());
  check(head.headers.front() ==
        std::pair<std::string, std::string>("host", "127.0.0.1:" + std::to_string(port)));
  // Counts content-length headers: there may be at most one, and exactly one when the body is not
  // empty, carrying the body's real size (a 5-byte body needs the value "5").
  std::size_t lengths = 0;
  for (std::size_t i = 0; i < head.headers.size(); ++i) {
    const auto& [name, value] = head.headers[i];
    check(velto::tunnel::is_token(name));
    check(!has_line_break_or_nul(value));
    const std::string key = lower(name);
    // Only the first header may be named host, and no header may be connection, transfer-encoding
    // or accept-encoding in any casing.
    check(i == 0 || (key != "host" && key != "connection" && key != "transfer-encoding" &&
                     key != "accept-encoding"));
    if (key == "content-length") {
      ++lengths;
      check(value == std::to_string(request.body().size()));
    }
  }
  check(lengths <= 1);
  check(request.body().empty() || lengths == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  pb::TunnelRequest request;
  // All 32 bits of the port are fuzzed, so values outside 1..65535 are tried as well.
  request.set_port(in.ConsumeIntegral<std::uint32_t>());
  request.set_method(in.ConsumeRandomLengthString(32));
  request.set_uri(in.ConsumeRandomLengthString(256));
  const int header_count = in.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < header_count; ++i) {
    std::string name = in.ConsumeRandomLengthString(32);
    (*request.mutable_headers())[name] = in.ConsumeRandomLengthString(64);
  }
  request.set_body(in.ConsumeRandomLengthString(64));

  const auto port = velto::tunnel::port_number(request.port());
  check(port.has_value() == (request.port() >= 1 && request.port() <= 65535));
  try {
    // An invalid port still builds a head against 8080, so request_head is exercised whatever port
    // was sent.
    check_head(velto::tunnel::request_head(request, port.value_or(8080)), request,
               port.value_or(8080));
  } catch (const velto_core::Error&) {
    // Refused: the viewer gets the error's text.
  }

  // The second half builds a response header from the remaining bytes. Every stored key must come
  // out lowercase, and every value may hold only tabs or printable ASCII.
  pb::TunnelResponseHead response;
  const std::string name = in.ConsumeRandomLengthString(32);
  const std::string value = in.ConsumeRemainingBytesAsString();
  velto::tunnel::add_response_header(response, name, value);
  for (const auto& [key, text] : response.headers()) {
    check(key == lower(key));
    check(std::ranges::all_of(
        text, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }));
  }
  return 0;
}
