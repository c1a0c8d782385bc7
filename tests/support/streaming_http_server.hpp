#pragma once
// A plain HTTP/1.1 server on 127.0.0.1 that answers every request with a long body made as it
// is sent (so the server itself holds no copy), optionally without a declared length, or
// stalling after part of it until the server goes away.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
  ~StreamingHttpServer();
  StreamingHttpServer(const StreamingHttpServer&) = delete;
  StreamingHttpServer& operator=(const StreamingHttpServer&) = delete;

  std::string origin() const;  // "http://127.0.0.1:<port>"

 private:
  void accept_loop();
  void serve(int fd);

  StreamedBody body_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::set<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace velto::testing
