#include "controller/session_identity.hpp"

#include "controller/detail/logger.hpp"
#include "log/logging.hpp"
#include "shell/runtime_dir.hpp"
#include "util/hex.hpp"

namespace velto::controller {

namespace {}  // namespace

std::optional<std::string> link_secret(const std::optional<std::string>& link) {
  if (!link) return std::nullopt;
  const auto comma = link->rfind(',');
  if (comma == std::string::npos || comma + 1 == link->size()) return std::nullopt;
  return link->substr(comma + 1);
}

terminal::EnvOverlay session_environment(const SessionIdentity& session) {
  terminal::EnvOverlay env;
  env.emplace_back("VELTO_ORIGIN", session.origin);
  env.emplace_back("VELTO_SESSION", session.session_name);
  env.emplace_back("VELTO_SESSION_KEY_SECRET_HEX", util::hex_encode(session.key.auth_secret()));
  // Only the writer's secret: every writer can read a shell's environment, and the admin
  // link's secret must not reach them.
  std::optional<std::string> auth_hex;
  if (const auto writer = link_secret(session.writer_link)) {
    auth_hex = util::hex_encode(encrypt::Encrypt::create(*writer).auth_secret());
  }
  env.emplace_back("VELTO_SESSION_AUTH_SECRET_HEX", std::move(auth_hex));
  // Where the shells' wrappers coordinate (each shell's sidecar directory is its own, set with
  // the shell). Without a usable runtime directory the wrappers fall back to the directory
  // filled into them.
  try {
    env.emplace_back("VELTO_RUNTIME_DIR", shell::velto_runtime_dir().string());
  } catch (const std::exception& e) {
    log::warn(logger(), "no runtime directory for the shells", {{"err", e}});
  }
  return env;
}

}  // namespace velto::controller
