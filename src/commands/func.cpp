#include "commands/func.hpp"

#include <chrono>

#include "auth/credentials.hpp"
#include "func/remote_command.hpp"
#include "func/request.hpp"
#include "platform/env.hpp"
#include "sandbox/workspace.hpp"
#include "transport/http.hpp"
#include "util/error.hpp"

namespace velto::commands {

namespace {

namespace http = transport::http;

// --token when given (also empty), else the stored key, never to a server it was not stored
// for: a key for one service must not go to an address typed by mistake or planted in a
// wrapper.
std::string api_key_for(std::string_view server, const std::optional<std::string>& token) {
  if (token) return *token;
  // There the home is the sandbox's, or one whose velto directory the sandbox refuses.
  if (sandbox::in_sandboxed_shell()) {
    throw Error(
        "The stored API key is kept outside the sandbox: a sandboxed shell cannot read it. "
        "Pass --token.");
  }
  const std::optional<auth::Credentials> stored = auth::Credentials::load();
  if (!stored) throw Error("Not logged in. Run `velto login` first or pass --token.");
  if (!auth::stored_key_allowed(server, stored->server)) {
    throw Error("The stored API key is for " + http::redact_url(stored->server) +
                " and is not sent to " + http::redact_url(server) +
                ". Pass --token, or run `velto login --server " + http::redact_url(server) + "`.");
  }
  return stored->api_key;
}

}  // namespace

void run_func(const cli::Commands::Func& func, std::string_view server,
              const std::optional<std::string>& token, std::ostream& out) {
  const std::string api_key = api_key_for(server, token);
  const std::string session =
      func::session_to_address(func.session, platform::env_text("VELTO_SESSION"));
  const func::RemoteRequest request = func::command_to_request(func.command);
  const std::optional<std::uint32_t> target =
      func::effective_target_client(func.command, func.client);
  const std::optional<std::uint32_t> source =
      func::source_shell_id(platform::env_text("VELTO_SHELL_ID"));

  http::Response reply;
  try {
    reply = http::send({
        .method = http::Method::Post,
        .url = func::remote_command_url(server, session),
        .headers = {{"X-Velto-Token", api_key}, {"Content-Type", "application/json"}},
        .body = func::remote_command_body(request, source, target),
        // The key belongs to this origin only: a redirect is returned, never followed.
        .redirects = http::Redirects::None,
        .body_limit = func::reply_body_limit,
        // The server answers once a viewer has acted; two minutes cover that, not a dead peer.
        .idle_timeout = std::chrono::minutes(2),
        .total_timeout = std::chrono::minutes(2),
    });
  } catch (const std::exception& e) {
    throw Error("Failed to connect to server", e);
  }
  const nlohmann::json result = func::result_of_reply(reply);
  func::print_result(func.command, result, out);
}

}  // namespace velto::commands
