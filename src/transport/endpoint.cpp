#include "transport/endpoint.hpp"

#include <absl/synchronization/mutex.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <utility>

#include "rt/runtime.hpp"
#include "transport/detail/connect_probe.hpp"
#include "transport/detail/grpc_link.hpp"
#include "transport/http.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/safe_file.hpp"

namespace velto::transport {

namespace pb = velto_core::proto;

namespace {

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  const std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Far more than a system's whole bundle of trusted roots.
constexpr std::size_t max_root_certificates_bytes = std::size_t{4} << 20;

// The system's trusted roots as OpenSSL finds them; empty lets gRPC use its own default set.
std::string system_root_certificates() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  const std::string path = env && *env ? env : X509_get_default_cert_file();
  // The variable may name anything: a FIFO must not hold the connect, nor /dev/zero fill
  // memory. What cannot be read as a file counts as no file.
  try {
    return util::read_file_if_exists(path, max_root_certificates_bytes).value_or("");
  } catch (const Error&) {
    return {};
  }
}

int whole_ms(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 1, INT_MAX));
}

std::shared_ptr<grpc::Channel> make_channel(const Endpoint& ep, const KeepalivePings& pings) {
  grpc::ChannelArguments args;
  // A subchannel pool of its own: this channel never shares a connection with another.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(max_receive_message_bytes);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, whole_ms(pings.interval));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, whole_ms(pings.timeout));
  // gRPC stops pinging after two pings without data of ours by default; a connection that is
  // dead holds our data back, which is exactly when the pings must go on.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Every connection carries its call for as long as it matters (it is dropped with the call),
  // and servers with the default policy take a ping without a call as a strike.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  if (ep.loopback) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // What the server sends ahead of the session's reading stays within a fixed window: with
  // bandwidth probing gRPC widens it to what the link carries, and a server replaying input to
  // shells that read nothing then has that much more held here than the session's budgets.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, receive_window_bytes);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (ep.tls) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = system_root_certificates();
    creds = grpc::SslCredentials(options);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  return grpc::CreateCustomChannel(ep.target, creds, args);
}

}  // namespace

Endpoint build_endpoint(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return Error(fmt::format("invalid server URL \"{}\": {}", url, why));
  };
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) throw fail("no scheme");
  const std::string_view scheme = url.substr(0, sep);
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      throw fail("invalid scheme");
    }
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) throw fail("user information not allowed");

  std::string_view host;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw fail("unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw fail("invalid authority");
      port_text = rest.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) throw fail("empty host");
  // Every call carries the API key or the session's token: never in the clear over the
  // network, and a mistyped scheme is no reason to fall back to clear text.
  try {
    http::check_scheme_and_host(scheme, host);
  } catch (const Error& e) {
    throw fail(e.what());
  }

  Endpoint ep;
  // Schemes are case-insensitive: "HTTPS://" must not fall back to clear text.
  ep.tls = util::ascii_lower(scheme) == "https";
  unsigned port = ep.tls ? 443 : 80;
  if (!port_text.empty()) {
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      throw fail("invalid port");
    }
  }
  const bool v6 = host.find(':') != std::string_view::npos;
  ep.target = v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  ep.loopback = is_loopback_host(host);
  return ep;
}

namespace {

// gRPC's process-wide state lives while any channel does. Our calls each have a connection of
// their own, so between two streams and at Close there may be none, and gRPC would tear its
// state down and build it again under threads of its own still running. One channel, kept for
// the life of the process, keeps it up.
void pin_grpc_state() {
  // Never freed. Stored through a volatile so the store stays and leak checkers, which look
  // for pointers in static storage, see the pin as live.
  [[maybe_unused]] static std::shared_ptr<grpc::Channel>* volatile pin = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    // Debian builds Abseil without NDEBUG, so every lock of gRPC's mutexes would also be
    // checked against a process-wide lock-order graph: a cost on every message, for a
    // debugging aid. Set before gRPC takes its first lock.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    auto channel = grpc::CreateChannel("127.0.0.1:9", grpc::InsecureChannelCredentials());
    pin = new std::shared_ptr<grpc::Channel>(std::move(channel));
  });
}

}  // namespace

Connection::Connection(std::unique_ptr<detail::Link> link) : link_(std::move(link)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

asio::awaitable<Connection> connect_channel(std::string url, KeepalivePings pings) {
  pin_grpc_state();
  const Endpoint ep = build_endpoint(url);
  auto wait_ready = [ep, pings](std::stop_token stop) {
    auto channel = make_channel(ep, pings);
    // Waits in short slices so that a cancelled connect frees its pool thread soon.
    auto state = channel->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
        const std::string failed = fmt::format("transport error: cannot connect to {}", ep.target);
        const std::string cause = probe_connect_failure(ep);
        if (cause.empty()) throw Error(failed);
        throw Error(failed, Error(cause));
      }
      if (stop.stop_requested()) break;
      channel->WaitForStateChange(state,
                                  std::chrono::system_clock::now() + std::chrono::milliseconds(50));
      state = channel->GetState(true);
    }
    return channel;
  };
  auto channel = co_await rt::run_blocking(std::move(wait_ready));
  auto stub = pb::VeltoService::NewStub(channel);
  co_return Connection(
      std::make_unique<detail::Link>(detail::Link{std::move(channel), std::move(stub)}));
}

}  // namespace velto::transport
