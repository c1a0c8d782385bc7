/*
 * Makes a throwaway certificate authority and server certificates with OpenSSL, all kept as PEM
 * strings. It also provides a TLS front that decrypts each loopback connection and relays the
 * plaintext to a local backend port. TestCa creates a self-signed P-256 authority, and issue()
 * parses it back from PEM on each call to sign a certificate naming the given hosts.
 * TlsFront::Context loads such a certificate into one server context, optionally answering ALPN
 * with h2, and relay() runs once per accepted connection.
 */
#include "support/tls_fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "support/loopback.hpp"

namespace velto::testing {

namespace {

// Adapts an OpenSSL free function to a unique_ptr deleter, so each object is freed on every exit,
// including the exceptions that check() throws.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

[[noreturn]] void fail(const std::string& what) {
  // The message carries the oldest queued OpenSSL error for the failed step.
  throw std::runtime_error("test TLS: " + what + ": " + ERR_error_string(ERR_get_error(), nullptr));
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The returned length bounds the copy, since the data carries no terminator of its own.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase, the key is written in the clear.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key");
  return bio_text(bio.get());
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
  return bio_text(bio.get());
}

Key read_key(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "reading a key");
  return key;
}

Cert read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "reading a certificate");
  return cert;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // The issuer and subject given here let "hash" and "keyid:always" be worked out from the keys
  // already set on them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "making an extension");
  const int added = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy, so this one is freed either way.
  X509_EXTENSION_free(ext);
  check(added == 1, "adding an extension");
}

// A certificate for `key` named `common_name`, signed by `signer_key` as `issuer` (itself when
// `issuer` is null).
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* signer_key,
               std::chrono::seconds not_before, std::chrono::seconds not_after) {
  // The counter is shared by every call, so each certificate made in this process gets its own
  // serial, even when made from several threads.
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  // Version 2 is X.509 v3, the version that carries extensions.
  check(cert && X509_set_version(cert.get(), 2) == 1, "making a certificate");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // These are offsets in seconds from now, and negative values put the start in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(not_after.count()));
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The subject key identifier is added before the authority one, because for a self-signed
  // certificate the authority identifier is copied from the subject identifier.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // The certificate is returned unsigned, so callers can still add extensions; signing covers
  // them, so sign() must come last.
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
  check(X509_sign(cert, key, EVP_sha256()) > 0, "signing a certificate");
}

}  // namespace

TestCa::TestCa(const std::string& name) {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "making a key");
  Cert cert = make_cert(key.get(), name, nullptr, key.get(), -std::chrono::hours(24),
                        std::chrono::hours(24 * 365));
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  sign(cert.get(), key.get());
  ca_ = {pem_of(cert.get()), key_pem(key.get())};
}

TestCert TestCa::issue(const std::vector<std::string>& hosts, std::chrono::seconds not_before,
                       std::chrono::seconds not_after) const {
  // Both are parsed back from PEM on every call, since only the PEM text is stored.
  const Key ca_key = read_key(ca_.key_pem);
  const Cert ca_cert = read_cert(ca_.cert_pem);
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "making a key");
  // hosts.at(0) names the certificate and throws std::out_of_range for an empty list.
  Cert cert = make_cert(key.get(), hosts.at(0), ca_cert.get(), ca_key.get(), not_before, not_after);
  std::string names;
  for (const std::string& host : hosts) {
    const bool ip = host.find_first_not_of("0123456789.:") == std::string::npos;
    names += (names.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + host;
  }
  add_extension(cert.get(), ca_cert.get(), NID_subject_alt_name, names);
  add_extension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  sign(cert.get(), ca_key.get());
  return {pem_of(cert.get()), key_pem(key.get())};
}

std::filesystem::path TestCa::write_pem(const std::filesystem::path& path) const {
  // Writes only the certificate, never the key, and returns the path so it can be passed straight
  // on.
  std::ofstream(path, std::ios::binary) << ca_.cert_pem;
  return path;
}

namespace {

// Picks "h2" when the client offers it (gRPC insists on a chosen protocol), else none.
int choose_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
              unsigned int inlen, void*) {
  // This is the ALPN wire format: a length byte, then the name.
  static constexpr unsigned char h2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, h2, sizeof h2, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // NOACK lets the handshake go on with no protocol chosen instead of failing it.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct TlsFront::Context {
  Context(const TestCert& cert, bool http2) : ssl(SSL_CTX_new(TLS_server_method())) {
    check(ssl != nullptr, "making a TLS context");
    const Cert x509 = read_cert(cert.cert_pem);
    const Key key = read_key(cert.key_pem);
    // The context takes its own references, so the parsed objects can be freed when the
    // constructor returns.
    check(SSL_CTX_use_certificate(ssl.get(), x509.get()) == 1 &&
              SSL_CTX_use_PrivateKey(ssl.get(), key.get()) == 1,
          "loading the server certificate");
    if (http2) SSL_CTX_set_alpn_select_cb(ssl.get(), choose_h2, nullptr);
  }

  std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>> ssl;
};

TlsFront::TlsFront(int backend_port, const TestCert& cert, bool http2)
    : context_(std::make_unique<Context>(cert, http2)),
      backend_port_(backend_port),
      server_("test TLS", [this](int fd) { relay(fd); }) {}

TlsFront::~TlsFront() = default;

std::string TlsFront::origin() const {
  return "https://127.0.0.1:" + std::to_string(server_.port());
}

void TlsFront::relay(int fd) {
  // OpenSSL writes with write(): a client that has already hung up would raise SIGPIPE. Blocked
  // for this thread only, the write fails with EPIPE instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* ssl = SSL_new(context_->ssl.get());
  int backend = -1;
  // A client that refuses the certificate ends here, in the handshake.
  if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
    backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(backend_port_));
    if (backend >= 0 && ::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      server_.track(backend);
      char buf[16384];
      bool client_open = true;
      for (;;) {
        // Data that OpenSSL has already decrypted sits in ssl, not in the socket, so poll would
        // not report it; it is read first.
        if (SSL_pending(ssl) == 0) {
          pollfd fds[2] = {{fd, static_cast<short>(client_open ? POLLIN : 0), 0},
                           {backend, POLLIN, 0}};
          // Ten seconds with nothing from either side ends the relay.
          if (::poll(fds, 2, 10'000) <= 0) break;
          // Backend replies go first: each chunk is encrypted to the client before the client is
          // read again.
          if (fds[1].revents != 0) {
            const ssize_t n = ::recv(backend, buf, sizeof buf, 0);
            if (n <= 0) break;  // the reply is complete
            if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
            continue;
          }
          if (fds[0].revents == 0 || !client_open) continue;
        }
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          // When the client has finished or failed, the backend's input is half-closed so it sees
          // the end of the request but can still reply, and the client is no longer polled.
          client_open = false;
          ::shutdown(backend, SHUT_WR);
          continue;
        }
        if (!send_all(backend, std::string_view(buf, static_cast<std::size_t>(n)))) break;
      }
      SSL_shutdown(ssl);
    }
  }
  // SSL_free accepts null, so a failed SSL_new needs no separate path.
  SSL_free(ssl);
  if (backend >= 0) server_.close_tracked(backend);
}

}  // namespace velto::testing
