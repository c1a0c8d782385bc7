#pragma once
// The gRPC side of transport's types, for transport/ and its tests only: what a Connection
// holds and how a gRPC status becomes ours. Every other layer sees the types of
// transport/endpoint.hpp and transport/status.hpp, never a gRPC header.
#include <grpcpp/grpcpp.h>

#include <memory>

#include "transport/status.hpp"
#include "velto.grpc.pb.h"
#include "velto_core/proto.hpp"

namespace velto::transport::detail {

namespace pb = velto_core::proto;

// One gRPC channel of its own and the service stub bound to it.
struct Link {
  std::shared_ptr<grpc::Channel> channel;
  // Shared with the unary calls made on it: a call still queued or running keeps it.
  std::shared_ptr<pb::VeltoService::Stub> stub;
};

Status from_grpc(const grpc::Status& status);

}  // namespace velto::transport::detail
