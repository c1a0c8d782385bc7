/*
 * Checks how a gRPC status is carried into the transport's own status. from_grpc converts it,
 * status_text renders the code name and message, and StatusError exposes the converted code. The
 * message is escaped and truncated when rendered, and every gRPC code maps to a name, with an
 * undefined code falling back to Unknown.
 */
#include "transport/status.hpp"

#include <gtest/gtest.h>

#include "transport/detail/grpc_link.hpp"

using namespace velto::transport;
using velto::transport::detail::from_grpc;

TEST(StatusText, KeepsCodeNameAndMessage) {
  const auto gone =
      from_grpc(grpc::Status(grpc::StatusCode::NOT_FOUND, "could not find the requested session"));
  EXPECT_EQ(status_text(gone),
            "status: NotFound, message: \"could not find the requested session\"");
  // StatusError carries the converted code, so UNAVAILABLE becomes StatusCode::unavailable.
  EXPECT_EQ(StatusError(from_grpc(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"))).code(),
            StatusCode::unavailable);
  // The server's message is escaped and capped before it can reach a terminal or a log.
  const auto hostile =
      from_grpc(grpc::Status(grpc::StatusCode::INTERNAL, "\x1b]0;x\x07" + std::string(5000, 'y')));
  // The raw message is a 6-byte prefix plus 5000 y's, 5006 bytes in all. 6 + 2042 = 2048 raw bytes
  // are kept and the remaining 2958 are reported, so the cap counts bytes before escaping, not the
  // longer escaped text.
  EXPECT_EQ(status_text(hostile), "status: Internal, message: \"\\x1b]0;x\\x07" +
                                      std::string(2042, 'y') + "... (2958 more bytes)\"");
}

// Every gRPC code keeps its name on the way into our status; a code gRPC does not define is
// "Unknown".
TEST(StatusText, NamesEveryGrpcCode) {
  struct Case {
    grpc::StatusCode code;
    const char* name;
  };
  // Each of gRPC's 17 defined codes appears once, then one value past them; SCOPED_TRACE names the
  // failing row.
  const Case cases[] = {
      {grpc::StatusCode::OK, "Ok"},
      {grpc::StatusCode::CANCELLED, "Cancelled"},
      {grpc::StatusCode::UNKNOWN, "Unknown"},
      {grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded"},
      {grpc::StatusCode::NOT_FOUND, "NotFound"},
      {grpc::StatusCode::ALREADY_EXISTS, "AlreadyExists"},
      {grpc::StatusCode::PERMISSION_DENIED, "PermissionDenied"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted"},
      {grpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition"},
      {grpc::StatusCode::ABORTED, "Aborted"},
      {grpc::StatusCode::OUT_OF_RANGE, "OutOfRange"},
      {grpc::StatusCode::UNIMPLEMENTED, "Unimplemented"},
      {grpc::StatusCode::INTERNAL, "Internal"},
      {grpc::StatusCode::UNAVAILABLE, "Unavailable"},
      {grpc::StatusCode::DATA_LOSS, "DataLoss"},
      {grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated"},
      {static_cast<grpc::StatusCode>(20), "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto status = from_grpc(grpc::Status(c.code, "m"));
    EXPECT_EQ(status_code_name(status.code), c.name);
    // ok() must hold for OK and for nothing else, the undefined code included.
    EXPECT_EQ(status.ok(), c.code == grpc::StatusCode::OK);
  }
}
