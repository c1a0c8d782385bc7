#pragma once
// Why a connection to the session server could not be made. gRPC's channel only reports that
// it failed; one more attempt made by hand tells the causes a user can act on apart: nothing
// listens there, nothing answers, the server speaks HTTP/1.1 or plain text where TLS was
// asked for (or the reverse), the certificate is refused, the server hangs up at once.
#include <chrono>
#include <string>

#include "transport/endpoint.hpp"

namespace velto::transport {

// The cause, as a short phrase ("connection refused", "the server answered HTTP/1.1, not
// gRPC", "TLS failed: wrong version number", ...), or empty when the attempt showed nothing
// wrong (a server that speaks HTTP/2 as it should) or could not be made as gRPC makes it (a
// proxy from the environment stands between). Blocking; bounded by `timeout` per step.
std::string probe_connect_failure(const Endpoint& endpoint,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace velto::transport
