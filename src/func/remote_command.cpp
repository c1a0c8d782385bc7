/*
 * Prepares one `velto func` call for the HTTP exchange and reads the answer. It resolves the
 * target client and the calling shell, picks the session from the flag, the shell environment or
 * the stored file, and builds the URL and a compact JSON body. After the send, result_of_reply
 * turns the status and body into a result or a velto::Error, and print_result chooses a printer by
 * command alternative.
 */
#include "func/remote_command.hpp"

#include <limits>
#include <variant>

#include "func/active_session.hpp"
#include "func/detail/json_read.hpp"
#include "func/detail/layout_print.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/json_depth.hpp"
#include "util/percent.hpp"

namespace velto::func {

namespace {

using nlohmann::json;
using F = cli::FuncCommands;

// An absent id becomes JSON null, so the body always carries the key.
json or_null(const std::optional<std::uint32_t>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace

std::optional<std::uint32_t> effective_target_client(const F& command,
                                                     std::optional<std::uint32_t> client) {
  // For list-user-tiles the requested user decides, and --client may only repeat it: user 7 with
  // --client 7 gives 7, while --client 8 throws.
  if (const auto* tiles = std::get_if<F::ListUserTiles>(&command.value)) {
    if (client && *client != tiles->user_id) {
      throw Error("list-user-tiles expects the requested user ID and --client to match");
    }
    return tiles->user_id;
  }
  if (std::holds_alternative<F::BroadcastEvent>(command.value)) {
    if (client) throw Error("broadcast-event sends to all clients; --client is not supported");
    return std::nullopt;
  }
  return client;
}

std::optional<std::uint32_t> source_shell_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // One leading '+' is allowed. A '+' on its own leaves nothing and means no shell.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit total never overflows: "4294967296" passes the limit
    // on its last digit and is refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string session_to_address(const std::optional<std::string>& flag,
                               const std::optional<std::string>& shell_session) {
  if (flag) {
    if (flag->empty()) throw Error("The session name given with --session is empty");
    return *flag;
  }
  // An empty VELTO_SESSION counts as unset and falls through to the file.
  if (shell_session && !shell_session->empty()) return *shell_session;
  std::optional<std::string> stored = read_active_session();
  if (!stored) throw Error("No active session. Pass --session <name> or start a session first.");
  return std::move(*stored);
}

std::string remote_command_url(std::string_view server, std::string_view session) {
  while (server.ends_with('/')) server.remove_suffix(1);
  // One segment whatever the name holds: a "/" or "?" in it cannot reach another endpoint.
  return std::string(server) + "/api/v1/sessions/" + util::percent_encode_segment(session) +
         "/remote/command";
}

std::string remote_command_body(const RemoteRequest& request,
                                std::optional<std::uint32_t> source_shell,
                                std::optional<std::uint32_t> target_client) {
  const json body = {
      {"method", request.method},
      {"params", request.params},
      {"source_shell_id", or_null(source_shell)},
      {"target_client", or_null(target_client)},
  };
  // The replace handler substitutes invalid UTF-8 in method or params instead of throwing, so
  // building the body cannot fail on bad text.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

json result_of_reply(const transport::http::Response& http_reply) {
  const long status = http_reply.status;
  const std::string_view body = http_reply.body;
  // Any status outside 200 to 299 fails before the body is parsed. A 400 is reported as the
  // command's own failure, and any other status as a server error that names it.
  if (status < 200 || status > 299) {
    if (status == 400) throw Error("Remote command failed: " + console::escape_remote(body));
    throw Error("Server error (" + std::to_string(status) + "): " + console::escape_remote(body));
  }
  json reply;
  try {
    reply = read_json_document(body);
  } catch (const util::NotJson&) {
    throw Error(transport::http::not_json_reply(http_reply));
  } catch (const std::exception& e) {
    // The reader quotes what it last read of the body.
    throw Error("Invalid JSON response", Error(console::escape_remote(error_chain(e))));
  }
  // A valid JSON value that is not an object, for example an array, yields null with no error.
  if (!reply.is_object()) return nullptr;
  // An "error" member counts only when it is a string; any other kind is ignored and the result is
  // returned.
  if (const auto error = reply.find("error"); error != reply.end() && error->is_string()) {
    throw Error("Remote command failed: " +
                console::escape_remote(error->get_ref<const std::string&>()));
  }
  const auto result = reply.find("result");
  return result == reply.end() ? json(nullptr) : std::move(*result);
}

void print_result(const F& command, const json& result, std::ostream& out) {
  if (std::holds_alternative<F::ShowLayout>(command.value)) {
    print_layout_ascii(result, out);
  } else if (std::holds_alternative<F::ShowTree>(command.value)) {
    print_layout_tree(result, 0, out);
  } else {
    print_pretty_json(result, out);
  }
}

}  // namespace velto::func
