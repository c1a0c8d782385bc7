#pragma once
// The unary calls of the session service, bridged to coroutines: each call is made on the
// blocking pool and the waiting coroutine resumes on its executor with the reply.
#include <boost/asio/awaitable.hpp>

#include "transport/endpoint.hpp"
#include "transport/status.hpp"
#include "velto_core/proto.hpp"

namespace velto::transport {

namespace pb = velto_core::proto;

// Unary calls (no metadata of their own). Throw StatusError on an error status, Error "the
// server's reply to <method> is not one velto can read" for a reply that does not decode;
// cancelling the wait cancels the call.
asio::awaitable<pb::OpenResponse> call_open(Connection& connection, pb::OpenRequest request);
asio::awaitable<pb::CloseResponse> call_close(Connection& connection, pb::CloseRequest request);

}  // namespace velto::transport
