#pragma once
// The session service's messages (generated from core/proto/velto.proto) and their decoding.
// The messages only: the service's gRPC stubs ("velto.grpc.pb.h") are reached through
// transport/ alone.
#include <string_view>

#include "velto.pb.h"
#include "velto_core/error.hpp"

namespace velto_core::proto {

using namespace ::velto;  // NOLINT: the generated messages are this namespace's content

inline constexpr std::string_view decode_error_text = "failed to decode Protobuf message";

// Parses one complete message body; throws Error(decode_error_text) when it does not decode
// (malformed wire data, invalid UTF-8 in a string field, truncated input).
template <class Message>
Message decode(std::string_view bytes) {
  Message m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    throw Error(std::string(decode_error_text));
  }
  return m;
}

// Routes libprotobuf's and gRPC's own log output to our logger at debug level, so nothing
// of theirs reaches the user's terminal. Call once, early; later calls do nothing.
void install_library_log_handlers();

}  // namespace velto_core::proto
