#pragma once
// A plain HTTP/1.1 server on 127.0.0.1 standing in for the session server's REST API: each
// route ("METHOD /path", query not included) answers with its scripted replies in turn, the
// last one repeating; unscripted routes answer 404. Every request is logged.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback.hpp"

namespace velto::testing {

struct FakeReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};                        // waited before the reply is written
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "..."}
  // When set, writes the whole reply instead (status line, headers and body, in any framing,
  // broken off wherever it likes) through `write`, which answers false once the client is
  // gone; the connection closes when it returns.
  std::function<void(const std::function<bool(std::string_view)>& write)> raw;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;
  std::string query;                                         // after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string head;  // the request line and header lines as sent, without the blank line

  // The value of the (lower-case) header `name`, or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeRestServer {
 public:
  FakeRestServer();  // listening on an ephemeral port at once
  FakeRestServer(const FakeRestServer&) = delete;
  FakeRestServer& operator=(const FakeRestServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string origin() const;
  int port() const { return server_.port(); }

  // Replaces the replies of `method` `path`.
  void script(const std::string& method, const std::string& path, std::vector<FakeReply> replies);

  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far, counted once every connection made before this call has
  // been accepted (it connects once itself and waits for that; its own is not counted).
  std::size_t settled_connections();
  // Waits (up to `limit`) until `count` requests have been logged; returns the log.
  std::vector<RecordedRequest> wait_for_requests(
      std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) const;

 private:
  void serve(int fd);
  void accepted(int peer_port);
  FakeReply next_reply(const std::string& method, const std::string& path);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::pair<std::vector<FakeReply>, std::size_t>> routes_;
  std::vector<RecordedRequest> log_;
  std::vector<int> accepted_peer_ports_;  // in the order accepted
  LoopbackServer server_;                 // last: its threads use the members above
};

}  // namespace velto::testing
