#pragma once
// One `velto func` call, apart from the HTTP exchange itself: whom it addresses (session,
// target client, calling shell), the request's URL and body, what the reply means, and how the
// result is printed. commands/func sends the request between these steps.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/func_grammar.hpp"
#include "func/request.hpp"
#include "transport/http.hpp"

namespace velto::func {

// The most reply body read; a larger reply fails the call rather than fill the memory.
inline constexpr std::uint64_t reply_body_limit = 8 * 1024 * 1024;

// The client that must carry the command out: list-user-tiles goes to the user it asks about,
// broadcast-event to every client (none named); any other command to `client` as given. Throws
// velto::Error "list-user-tiles expects the requested user ID and --client to match" or
// "broadcast-event sends to all clients; --client is not supported".
std::optional<std::uint32_t> effective_target_client(const cli::FuncCommands& command,
                                                     std::optional<std::uint32_t> client);

// The calling session shell's id from the text of VELTO_SHELL_ID: one or more ASCII digits,
// optionally after one "+", at most 4294967295. Anything else, or no text, is no shell.
std::optional<std::uint32_t> source_shell_id(const std::optional<std::string>& text);

// The session addressed: `flag` (--session) when given, else `shell_session` (VELTO_SESSION,
// which every session hands its shells) when not empty, else the active-session file. Inside a
// session shell the shell's own session therefore wins over the file, which names whichever
// session started last. Throws velto::Error when --session is empty, when no session is named
// ("No active session. Pass --session <name> or start a session first."), or the file's error.
std::string session_to_address(const std::optional<std::string>& flag,
                               const std::optional<std::string>& shell_session);

// <server without trailing "/">/api/v1/sessions/<session as one encoded segment>/remote/command
std::string remote_command_url(std::string_view server, std::string_view session);

// {"method","params","source_shell_id","target_client"}, compact, keys in byte order.
std::string remote_command_body(const RemoteRequest& request,
                                std::optional<std::uint32_t> source_shell,
                                std::optional<std::uint32_t> target_client);

// The result a reply carries: for a 2xx status the "result" member of the JSON body (null when
// missing or when the body is no object). Throws velto::Error http::not_json_reply for a 2xx
// body that is not one JSON value, "Invalid JSON response" (with the cause) for one that
// nests too deep, "Remote command
// failed: <error>" for a 2xx body whose "error" is a string, "Remote command failed: <body>"
// for status 400 and "Server error (<status>): <body>" for any other. The server's text in
// these messages is escaped and capped (console::remote_text).
nlohmann::json result_of_reply(const transport::http::Response& reply);

// show-layout and show-tree through their layout printers, every other command as indented
// JSON and a line feed.
void print_result(const cli::FuncCommands& command, const nlohmann::json& result,
                  std::ostream& out);

}  // namespace velto::func
