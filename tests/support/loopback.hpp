#pragma once
// A listening TCP socket on 127.0.0.1 at a port the system picks, for the tests' local servers.
namespace velto::testing {

struct LoopbackListener {
  int fd = -1;  // owned by the caller
  int port = 0;
};

// Throws std::runtime_error naming `what` when the socket cannot be made.
LoopbackListener listen_on_loopback(const char* what, int backlog = 64);

}  // namespace velto::testing
