// The pieces of one `velto func` call around its HTTP exchange: whom it addresses, the URL and
// body it sends, what a reply means and how a result is printed.
#include "func/remote_command.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "func/active_session.hpp"
#include "support/error_of.hpp"
#include "support/isolated_home.hpp"
#include "util/json_depth.hpp"
#include "util/safe_file.hpp"

namespace velto::func {
namespace {

using nlohmann::json;
using testing::error_of;
using F = cli::FuncCommands;

TEST(EffectiveTargetClient, ListUserTilesAndBroadcastDecideForThemselves) {
  struct Case {
    F command;
    std::optional<std::uint32_t> client;
    std::optional<std::uint32_t> target;
    std::string error;
  };
  // ListUserTiles targets its own user ID and accepts --client only when equal to it;
  // BroadcastEvent refuses any --client, even 0, and leaves the target unset; other commands such
  // as SplitH pass --client through unchanged, unset included.
  const std::vector<Case> cases = {
      {{F::ListUserTiles{9}}, std::nullopt, 9, ""},
      {{F::ListUserTiles{9}}, 9, 9, ""},
      {{F::ListUserTiles{9}},
       3,
       std::nullopt,
       "list-user-tiles expects the requested user ID and --client to match"},
      {{F::BroadcastEvent{"build", std::nullopt}}, std::nullopt, std::nullopt, ""},
      {{F::BroadcastEvent{"build", std::nullopt}},
       0,
       std::nullopt,
       "broadcast-event sends to all clients; --client is not supported"},
      {{F::SplitH{}}, 4, 4, ""},
      {{F::SplitH{}}, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cli::subcommand_name(c.command));
    // An empty error marks a case expected to return a target; otherwise only the thrown message
    // is compared.
    if (c.error.empty()) {
      EXPECT_EQ(effective_target_client(c.command, c.client), c.target);
    } else {
      EXPECT_EQ(error_of([&] { effective_target_client(c.command, c.client); }), c.error);
    }
  }
}

TEST(SourceShellId, DigitsWithOneOptionalPlusOnly) {
  // Plain decimal digits with at most one leading plus and any leading zeros, up to 4294967295; a
  // larger value, a minus sign even on 0, a space, a letter, hex or an unset value all give
  // nullopt.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint32_t>>> cases = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"4294967295", std::numeric_limits<std::uint32_t>::max()},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-7", std::nullopt},
      {"-0", std::nullopt},
      {"++7", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"7a", std::nullopt},
      {"0x7", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, id] : cases) {
    EXPECT_EQ(source_shell_id(text), id) << text.value_or("<unset>");
  }
}

TEST(RemoteCommandUrl, TrailingSlashesGoAndTheNameIsOneSegment) {
  // Trailing slashes leave the base while a base path such as /base stays, and the session name
  // becomes one percent-encoded segment: @ is %40, / is %2F, ? is %3F, # is %23, and the dots of
  // .. become %2E%2E so the name cannot climb a path level.
  const std::string path = "/api/v1/sessions/me%40box/remote/command";
  EXPECT_EQ(remote_command_url("https://v.example", "me@box"), "https://v.example" + path);
  EXPECT_EQ(remote_command_url("https://v.example/", "me@box"), "https://v.example" + path);
  EXPECT_EQ(remote_command_url("https://v.example///", "me@box"), "https://v.example" + path);
  EXPECT_EQ(remote_command_url("https://v.example/base/", "a/b?c#d"),
            "https://v.example/base/api/v1/sessions/a%2Fb%3Fc%23d/remote/command");
  EXPECT_EQ(remote_command_url("https://v.example", ".."),
            "https://v.example/api/v1/sessions/%2E%2E/remote/command");
}

TEST(RemoteCommandBody, CompactWithKeysInByteOrder) {
  // Keys come out in byte order whatever the insertion order, an absent source or target becomes
  // JSON null, and null params stay null; 4294967295 shows the full uint32 range reaches the body.
  const RemoteRequest split{"splitShell", {{"tileKey", nullptr}, {"direction", "horizontal"}}};
  EXPECT_EQ(remote_command_body(split, 7, std::nullopt),
            R"({"method":"splitShell","params":{"direction":"horizontal","tileKey":null},)"
            R"("source_shell_id":7,"target_client":null})");
  EXPECT_EQ(remote_command_body({"getUsers", nullptr}, std::nullopt, 4294967295u),
            R"({"method":"getUsers","params":null,"source_shell_id":null,)"
            R"("target_client":4294967295})");
}

// The session named by --session, a session shell's VELTO_SESSION or the active-session file.
class SessionToAddress : public ::testing::Test {
 protected:
  testing::IsolatedHome home_;
};

TEST_F(SessionToAddress, FlagThenShellSessionThenFile) {
  const std::string none = "No active session. Pass --session <name> or start a session first.";
  // With no flag, no shell session or an empty one, and no active-session file, the lookup fails
  // with this message.
  EXPECT_EQ(error_of([] { session_to_address(std::nullopt, std::nullopt); }), none);
  EXPECT_EQ(error_of([] { session_to_address(std::nullopt, ""); }), none);

  // A file holding only spaces counts as no session.
  write_active_session("  ");
  EXPECT_EQ(error_of([] { session_to_address(std::nullopt, std::nullopt); }), none);

  // White space and newlines around the name in the file are trimmed.
  write_active_session("\n started-last \n");
  EXPECT_EQ(session_to_address(std::nullopt, std::nullopt), "started-last");
  EXPECT_EQ(session_to_address(std::nullopt, ""), "started-last");
  // A non-empty shell session beats the file, and --session beats both, taken as written even with
  // / and ?.
  EXPECT_EQ(session_to_address(std::nullopt, "my-shells"), "my-shells");
  EXPECT_EQ(session_to_address("a/b?c", "my-shells"), "a/b?c");
  // An empty --session is refused rather than falling back to the other sources.
  EXPECT_EQ(error_of([] { session_to_address("", "my-shells"); }),
            "The session name given with --session is empty");

  // A file that is not valid UTF-8 fails with an error that mentions UTF-8.
  util::write_file_atomic(active_session_path(), "\xff");
  EXPECT_NE(error_of([] { session_to_address(std::nullopt, std::nullopt); }).find("UTF-8"),
            std::string::npos);
}

TEST(ResultOfReply, StatusAndBodyDecide) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::string result;  // JSON text, or empty when `error` is expected
    std::string error;
  };
  const std::string deep =
      std::string(util::json_nesting_limit, '[') + std::string(util::json_nesting_limit, ']');
  // A 2xx status parses the body as one JSON document: a string error wins over result, a null or
  // non-string error is ignored, and a missing result or non-object body gives null. 400 reports
  // the body as the failure, while 302, 404 and 500 give a server error; server text is escaped
  // and invalid UTF-8 replaced.
  const std::vector<Case> cases = {
      {"result", 200, R"({"result":{"b":1,"a":[true]}})", R"({"a":[true],"b":1})", ""},
      {"no_result", 200, R"({"other":1})", "null", ""},
      {"null_error", 201, R"({"error":null,"result":3})", "3", ""},
      {"error_not_text_is_ignored", 299, R"({"error":{"code":1},"result":"x"})", R"("x")", ""},
      {"array", 200, "[1,2]", "null", ""},
      {"string_error_wins", 200, R"({"error":"no viewer","result":1})", "",
       "Remote command failed: no viewer"},
      {"error_escaped", 200, R"({"error":"x\u001b]0;t\u0007\u009b"})", "",
       "Remote command failed: x\\x1b]0;t\\x07\\u{009b}"},
      {"not_json", 200, "<html>", "",
       "the server did not answer with JSON (status 200, text/html)"},
      {"empty", 204, "", "", "the server did not answer with JSON (status 204, text/html)"},
      {"two_documents", 200, "{} {}", "",
       "the server did not answer with JSON (status 200, text/html)"},
      {"too_deep", 200, deep, "", "Invalid JSON response: JSON nests arrays and objects 128"},
      {"bad_request", 400, "tile 9 \x1b[31mgone\xff", "",
       "Remote command failed: tile 9 \\x1b[31mgone\xEF\xBF\xBD"},
      {"bad_request_empty", 400, "", "", "Remote command failed: "},
      {"server_error", 500, "boom\r\n", "", "Server error (500): boom\\r\\n"},
      {"server_error_empty", 500, "", "", "Server error (500): "},
      {"redirect", 302, "moved", "", "Server error (302): moved"},
      {"not_found", 404, R"({"result":1})", "", R"(Server error (404): {"result":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every reply carries content-type text/html, which the not-JSON message quotes next to the
    // status.
    const transport::http::Response reply{.status = c.status,
                                          .headers = {{"content-type", "text/html; charset=utf-8"}},
                                          .body = c.body};
    if (c.error.empty()) {
      EXPECT_EQ(result_of_reply(reply), json::parse(c.result));
    } else {
      const std::string error = error_of([&] { result_of_reply(reply); });
      // Only the prefix is compared since messages may continue after it, but raw library
      // exception text such as json.exception must never leak into them.
      EXPECT_EQ(error.substr(0, c.error.size()), c.error);
      EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
    }
  }
}

TEST(ResultOfReply, LongServerTextIsCapped) {
  const std::string error =
      error_of([] { result_of_reply({.status = 500, .body = std::string(100000, 'x')}); });
  EXPECT_LT(error.size(), 3000u);
  EXPECT_NE(error.find("more bytes"), std::string::npos);
}

TEST(PrintResult, LayoutCommandsUseTheirPrintersOthersPrettyJson) {
  struct Case {
    F command;
    std::string result;
    std::string printed;
  };
  // ShowLayout prints (no layout) for null and pretty JSON otherwise, ShowTree uses the tree
  // printer, and GetLayout or list commands print plain pretty JSON, so GetLayout's null prints as
  // null.
  const std::vector<Case> cases = {
      {{F::ShowLayout{}}, "null", "(no layout)\n"},
      {{F::GetLayout{}}, "null", "null\n"},
      {{F::ShowLayout{}}, R"({"type":"row"})", "{\n  \"type\": \"row\"\n}\n"},
      {{F::ShowTree{}},
       R"({"type":"row","key":1,"children":[4,5]})",
       "row [1]\n  leaf [4]\n  leaf [5]\n"},
      {{F::ShowTree{}}, "null", "(unknown node)\n"},
      {{F::ListUsers{}},
       R"([{"name":"ann","id":1}])",
       "[\n  {\n    \"id\": 1,\n    \"name\": \"ann\"\n  }\n]\n"},
      {{F::ListShells{}}, "[]", "[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cli::subcommand_name(c.command));
    std::ostringstream out;
    print_result(c.command, json::parse(c.result), out);
    EXPECT_EQ(out.str(), c.printed);
  }
}

}  // namespace
}  // namespace velto::func
