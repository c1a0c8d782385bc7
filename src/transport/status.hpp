#pragma once
// How a call to the session server ended, in this program's own types: gRPC's status codes and
// texts, so that no layer above transport/ needs a gRPC header to tell the endings apart.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velto::transport {

// gRPC's status codes, with gRPC's numbers.
enum class StatusCode {
  ok = 0,
  cancelled = 1,
  unknown = 2,
  invalid_argument = 3,
  deadline_exceeded = 4,
  not_found = 5,
  already_exists = 6,
  permission_denied = 7,
  resource_exhausted = 8,
  failed_precondition = 9,
  aborted = 10,
  out_of_range = 11,
  unimplemented = 12,
  internal = 13,
  unavailable = 14,
  data_loss = 15,
  unauthenticated = 16,
};

// The final status of a call. `message` is the peer's text, unescaped: show it only through
// status_text().
struct Status {
  StatusCode code = StatusCode::ok;
  std::string message;

  bool ok() const { return code == StatusCode::ok; }
};

// "NotFound", "Unavailable", ...; "Unknown" for a code gRPC does not define.
std::string_view status_code_name(StatusCode code);
// "status: NotFound, message: \"could not find the requested session\"", the message escaped
// and capped.
std::string status_text(const Status& status);

// A call that ended with an error status; what() is status_text().
class StatusError : public Error {
 public:
  explicit StatusError(const Status& status);
  StatusCode code() const { return code_; }

 private:
  StatusCode code_;
};

}  // namespace velto::transport
