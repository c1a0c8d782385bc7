#pragma once
// A plain HTTP/1.1 server on 127.0.0.1 that answers every request with a long body made as it
// is sent (so the server itself holds no copy), optionally without a declared length, or
// stalling after part of it until the server goes away.
#include <cstdint>
#include <optional>
#include <string>

#include "support/loopback.hpp"

namespace velto::testing {

struct StreamedBody {
  std::uint64_t size = 0;
  // Content-Length is sent; otherwise the end of the connection ends the body.
  bool declare_length = true;
  // After this many bytes nothing more is sent, and the connection stays open.
  std::optional<std::uint64_t> stall_after;
};

class StreamingHttpServer {
 public:
  explicit StreamingHttpServer(StreamedBody body);
  StreamingHttpServer(const StreamingHttpServer&) = delete;
  StreamingHttpServer& operator=(const StreamingHttpServer&) = delete;

  std::string origin() const;  // "http://127.0.0.1:<port>"

 private:
  void serve(int fd);

  StreamedBody body_;
  LoopbackServer server_;  // last: its threads read body_
};

}  // namespace velto::testing
