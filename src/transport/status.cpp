/*
 * Turns gRPC call endings into this program's own Status and StatusError. from_grpc copies a gRPC
 * status's code and message; status_code_name maps each code to gRPC's name for it; and
 * status_text builds the text a StatusError carries, with the peer's message escaped as remote
 * text.
 */
#include "transport/status.hpp"

#include <fmt/format.h>

#include "transport/detail/grpc_link.hpp"
#include "util/console.hpp"

namespace velto::transport {

// Names follow gRPC's, e.g. StatusCode::not_found (5) gives "NotFound".
std::string_view status_code_name(StatusCode code) {
  switch (code) {
    case StatusCode::ok:
      return "Ok";
    case StatusCode::cancelled:
      return "Cancelled";
    case StatusCode::unknown:
      return "Unknown";
    case StatusCode::invalid_argument:
      return "InvalidArgument";
    case StatusCode::deadline_exceeded:
      return "DeadlineExceeded";
    case StatusCode::not_found:
      return "NotFound";
    case StatusCode::already_exists:
      return "AlreadyExists";
    case StatusCode::permission_denied:
      return "PermissionDenied";
    case StatusCode::resource_exhausted:
      return "ResourceExhausted";
    case StatusCode::failed_precondition:
      return "FailedPrecondition";
    case StatusCode::aborted:
      return "Aborted";
    case StatusCode::out_of_range:
      return "OutOfRange";
    case StatusCode::unimplemented:
      return "Unimplemented";
    case StatusCode::internal:
      return "Internal";
    case StatusCode::unavailable:
      return "Unavailable";
    case StatusCode::data_loss:
      return "DataLoss";
    case StatusCode::unauthenticated:
      return "Unauthenticated";
  }
  // Reached only for a value with no named enumerator, such as a number above 16 cast in by
  // from_grpc.
  return "Unknown";
}

std::string status_text(const Status& status) {
  return fmt::format("status: {}, message: \"{}\"", status_code_name(status.code),
                     console::escape_control(status.message, console::remote_text));
}

// The code is kept apart from the text, so callers can test code() without parsing what().
StatusError::StatusError(const Status& status) : Error(status_text(status)), code_(status.code) {}

namespace detail {

// The static_cast relies on StatusCode using gRPC's numbers. A number with no enumerator keeps its
// value, and status_code_name then calls it "Unknown".
Status from_grpc(const grpc::Status& status) {
  return Status{static_cast<StatusCode>(status.error_code()), status.error_message()};
}

}  // namespace detail

}  // namespace velto::transport
