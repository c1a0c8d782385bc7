#pragma once
// The heads of a tunnelled exchange as plain data: the request head that goes to the local
// server, checked before anything connects, and the response head passed back to the viewer.
// The viewer's request arrives as separate fields; each is checked here so that none can add
// a line to the request or point it at another host.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velto_core/proto.hpp"

namespace velto::tunnel {

namespace pb = velto_core::proto;

struct RequestHead {
  std::string method;  // a token, case kept ("get" is not GET)
  std::string target;  // origin form: starts with "/"
  // In the order written; the first is always "host: 127.0.0.1:<port>", and "content-length"
  // (the body's own size) is present when the body is not empty or the viewer sent one.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Whether `text` is an HTTP token (a method or a header name): one or more of the letters,
// digits and !#$%&'*+-.^_`|~.
bool is_token(std::string_view text);

// The request target for `uri`: a leading "?" gets a "/" in front; bytes above 0x7E and the
// characters space " < > ` are percent-encoded; a fragment ("#" on) is left out. Throws Error
// "invalid request target: <uri>" when it starts with neither "/" nor "?" or holds a control
// character.
std::string request_target(std::string_view uri);

// The head of `request` for 127.0.0.1:`port`. Viewer headers keep their order and letter case;
// host, connection, accept-encoding, transfer-encoding and content-length (any case) are not
// passed on. Throws Error "invalid HTTP method: <method>", the target's error, "invalid header
// name: <name>" or "invalid header value for <name>" (a control character other than tab).
RequestHead request_head(const pb::TunnelRequest& request, std::uint16_t port);

// Adds one response header line to `head`: the name lower-cased, a later value replacing an
// earlier one; transfer-encoding, content-encoding and content-length are left out, and so is a
// value holding a byte other than tab and 0x20-0x7E.
void add_response_header(pb::TunnelResponseHead& head, std::string_view name,
                         std::string_view value);

}  // namespace velto::tunnel
