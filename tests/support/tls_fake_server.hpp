#pragma once
// TLS for tests of the HTTP client: a certificate authority made at test time, the certificates
// it signs, and a TLS front on 127.0.0.1 that relays each connection, decrypted, to a local
// plain-HTTP server (a FakeRestServer, so its scripts and request log serve https as well).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback.hpp"

namespace velto::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // A self-signed authority named `name`, valid from a day ago for a year.
  explicit TestCa(const std::string& name);
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return ca_.cert_pem; }

  // A server certificate for `hosts` (IP literals or DNS names), valid from `not_before` to
  // `not_after`, both relative to now.
  TestCert issue(const std::vector<std::string>& hosts,
                 std::chrono::seconds not_before = -std::chrono::hours(24),
                 std::chrono::seconds not_after = std::chrono::hours(24)) const;

  // Writes the authority's certificate to `path` (a CA file for the client); returns `path`.
  std::filesystem::path write_pem(const std::filesystem::path& path) const;

 private:
  TestCert ca_;
};

class TlsFront {
 public:
  // Listens on a free port of 127.0.0.1, presents `cert`, and relays to 127.0.0.1:`backend_port`.
  // `http2`: agrees to HTTP/2 when the client offers it, for a backend that speaks it (the fake
  // session server); otherwise the client talks HTTP/1.1.
  TlsFront(int backend_port, const TestCert& cert, bool http2 = false);
  ~TlsFront();  // defined where Context is complete
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const { return server_.port(); }
  std::string origin() const;  // "https://127.0.0.1:<port>"

 private:
  void relay(int fd);

  struct Context;
  std::unique_ptr<Context> context_;
  int backend_port_;
  LoopbackServer server_;  // last: its threads use the members above
};

}  // namespace velto::testing
