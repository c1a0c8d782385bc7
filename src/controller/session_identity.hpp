#pragma once
// What Open made of the session: its name and token on the server, its secrets and the links
// that carry them. Fixed once the session is open; the controller holds it, and the shells get
// their share of it as session variables.
#include <optional>
#include <string>

#include "crypto/encrypt.hpp"
#include "terminal/shell_launch.hpp"

namespace velto::controller {

struct SessionIdentity {
  std::string origin;    // the server's URL
  std::string secret;    // the main passphrase
  encrypt::Encrypt key;  // derived from it: seals the shells' output, opens the viewers' input
  std::string session_name;
  std::string session_token;
  std::string link;  // the viewers' link, with the main passphrase
  std::optional<std::string> writer_link;
  std::optional<std::string> admin_link;
  std::optional<std::string> tunnel_url;
  std::optional<std::string> user_tier;
  std::optional<std::string> user_email;
};

// The variables run publishes to every shell: VELTO_ORIGIN, VELTO_SESSION,
// VELTO_SESSION_KEY_SECRET_HEX and VELTO_SESSION_AUTH_SECRET_HEX (from the writer link's
// secret; removed when there is no writer link), and VELTO_RUNTIME_DIR. Derives a key: slow.
terminal::EnvOverlay session_environment(const SessionIdentity& session);

// The secret after the last ',' of a writer or admin link; nothing when there is none.
std::optional<std::string> link_secret(const std::optional<std::string>& link);

}  // namespace velto::controller
