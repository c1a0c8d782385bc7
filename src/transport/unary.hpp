#pragma once
// The unary calls of the session service, bridged to coroutines: gRPC's callback delivers the
// reply on its own thread, the waiting coroutine resumes on its executor.
#include <boost/asio/awaitable.hpp>

#include "transport/endpoint.hpp"
#include "transport/status.hpp"
#include "velto_core/proto.hpp"

namespace velto::transport {

namespace pb = velto_core::proto;

// Unary calls (no metadata of their own). Throw StatusError on an error status; cancelling
// the wait cancels the call.
asio::awaitable<pb::OpenResponse> call_open(Connection& connection, pb::OpenRequest request);
asio::awaitable<pb::CloseResponse> call_close(Connection& connection, pb::CloseRequest request);

}  // namespace velto::transport
