// `velto func` against the fake REST server: what each subcommand sends (path, key, body) and
// prints, the errors a reply or a missing piece gives, and which key and session it uses.
#include "commands/func.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "auth/credentials.hpp"
#include "func/active_session.hpp"
#include "func/remote_command.hpp"
#include "shell/detail/wrappers.hpp"
#include "support/binary_home.hpp"
#include "support/error_of.hpp"
#include "support/fake_rest_server.hpp"
#include "support/isolated_home.hpp"
#include "support/scoped_env.hpp"
#include "util/safe_file.hpp"
#include "velto_core/process.hpp"

namespace velto::commands {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::FakeReply;
using testing::FakeRestServer;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;

// The path every Func test expects by default: SetUp names "table-session" as the active session,
// and the session-shell variables are unset, so requests go to this session.
const std::string table_path = "/api/v1/sessions/table-session/remote/command";

// The `func` part of `velto func <words>` as the command line parses it.
cli::Commands::Func parse_func(const std::vector<std::string>& words) {
  // The program name and "func" go first so the parser sees a whole command line; the empty second
  // argument to cli::parse is passed as it stands.
  std::vector<std::string> argv{"velto", "func"};
  argv.insert(argv.end(), words.begin(), words.end());
  const cli::ParseOutcome outcome = cli::parse(argv, {});
  // A line that fails to parse, or has no subcommand, records a non-fatal failure and returns a
  // default Func, so the test goes on instead of aborting.
  if (!outcome.cli || !outcome.cli->command) {
    ADD_FAILURE() << words.at(0) << " did not parse: " << outcome.err;
    return {};
  }
  // std::get throws std::bad_variant_access if the parsed command is not the func alternative.
  return std::get<cli::Commands::Func>(outcome.cli->command->value);
}

// A private home whose active-session file names "table-session", outside any session shell.
class Func : public ::testing::Test {
 protected:
  // Members are built before SetUp runs, so home_ and the unset session variables are already in
  // place when the active-session file is written.
  void SetUp() override { func::write_active_session("table-session"); }

  // Runs `velto func <words>` and returns what it printed.
  std::string run(const std::vector<std::string>& words,
                  const std::optional<std::string>& token = "key-1",
                  const std::optional<std::string>& server = std::nullopt) {
    std::ostringstream out;
    // The server defaults to the fake server's origin and the token to "key-1"; passing
    // std::nullopt as the token makes the command fall back to stored credentials, as
    // StoredKeyGoesOnlyToItsServerOrALoopbackHost shows.
    run_func(parse_func(words), server.value_or(server_.origin()), token, out);
    return out.str();
  }

  // Runs it expecting an error: nothing may have been printed.
  std::string failure(const std::vector<std::string>& words,
                      const std::optional<std::string>& token = "key-1",
                      const std::optional<std::string>& server = std::nullopt) {
    std::ostringstream out;
    // error_of returns the failure's text; the stream is checked after it, so a command that
    // printed part of a reply before failing is still caught.
    const std::string error = error_of(
        [&] { run_func(parse_func(words), server.value_or(server_.origin()), token, out); });
    EXPECT_EQ(out.str(), "") << error;
    return error;
  }

  // Declaration order is construction order: the private home and the two unset variables exist
  // before the fake server starts, and they outlive it on destruction.
  testing::IsolatedHome home_;
  ScopedEnv shell_id_{"VELTO_SHELL_ID", std::nullopt};
  ScopedEnv session_{"VELTO_SESSION", std::nullopt};
  FakeRestServer server_;
};

TEST_F(Func, EachSubcommandPostsItsCallAndPrintsTheResult) {
  // One subcommand call: the words typed, the method name it must send, params and target_client
  // as JSON text, the scripted reply body and the exact output.
  struct Row {
    std::vector<std::string> words;
    std::string method;
    std::string params;  // JSON
    std::string target;  // JSON
    std::string reply;
    std::string printed;
  };
  // The rows pin per-command rules. "run" appends a newline to its text; "--types a,,b" keeps the
  // empty middle entry; "--client 4294967295" is the largest unsigned 32-bit value; extra reply
  // fields and "error":null are ignored; "get-layout" prints null where "show-layout" prints "(no
  // layout)". Output is indented two spaces with sorted keys, so {"users":2,"name":"s"} prints
  // name first.
  const std::vector<Row> rows = {
      {{"split-h"},
       "splitShell",
       R"({"direction":"horizontal","tileKey":null})",
       "null",
       R"({"result":{"ok":true,"tileKey":4}})",
       "{\n  \"ok\": true,\n  \"tileKey\": 4\n}\n"},
      {{"set-ratio", "0.25", "--tile", "3", "--client", "2"},
       "setRatio",
       R"({"ratio":0.25,"tileKey":3})",
       "2",
       R"({"result":null})",
       "null\n"},
      {{"focus-direction", "left"},
       "focusDirection",
       R"({"direction":"left"})",
       "null",
       R"({"error":null,"result":true})",
       "true\n"},
      {{"list-user-tiles", "9"},
       "getUserTiles",
       R"({"userId":9})",
       "9",
       R"({"result":[1,2]})",
       "[\n  1,\n  2\n]\n"},
      {{"list-user-tiles", "9", "--client", "9"},
       "getUserTiles",
       R"({"userId":9})",
       "9",
       R"({"result":[]})",
       "[]\n"},
      {{"broadcast-event", "build", "--data", R"({"n":1})"},
       "broadcastEvent",
       R"({"data":{"n":1},"eventType":"build"})",
       "null",
       R"({"result":{}})",
       "{}\n"},
      {{"write-to-shell", "3", "ls"},
       "writeToShell",
       R"({"data":"ls","shellId":3})",
       "null",
       R"({"result":"ok"})",
       "\"ok\"\n"},
      {{"run", "make test", "--tile", "2"},
       "writeToShell",
       R"({"data":"make test\n","tileKey":2})",
       "null",
       R"({"result":1})",
       "1\n"},
      {{"send-chat", "h\xC3\xA9llo"},
       "sendChat",
       R"({"message":"h\u00e9llo"})",
       "null",
       R"({"result":"sent \u00e9"})",
       "\"sent \xC3\xA9\"\n"},
      {{"get-session", "--client", "4294967295"},
       "getSession",
       "null",
       "4294967295",
       R"({"result":{"users":2,"name":"s"}})",
       "{\n  \"name\": \"s\",\n  \"users\": 2\n}\n"},
      {{"get-agent-events", "s1", "--types", "a,,b", "--limit", "5"},
       "getAgentSessionEvents",
       R"({"limit":5,"sessionId":"s1","types":["a","","b"]})",
       "null",
       R"({"result":[{"type":"a"}]})",
       "[\n  {\n    \"type\": \"a\"\n  }\n]\n"},
      {{"toast", "hi", "--kind", "warning"},
       "showToast",
       R"({"kind":"warning","message":"hi"})",
       "null",
       R"({"result":null,"extra":[1]})",
       "null\n"},
      {{"get-layout"}, "getLayout", "null", "null", R"({"result":null})", "null\n"},
      {{"show-layout"}, "getLayout", "null", "null", R"({"result":null})", "(no layout)\n"},
      {{"show-layout"},
       "getLayout",
       "null",
       "null",
       R"({"result":{"type":"row","key":1}})",
       "{\n  \"key\": 1,\n  \"type\": \"row\"\n}\n"},
      {{"show-tree"},
       "getLayout",
       "null",
       "null",
       R"({"result":{"type":"split","left":1,"right":{"type":"row","key":2,"children":[3]}}})",
       "split\n  leaf [1]\n  row [2]\n    leaf [3]\n"},
  };
  // SCOPED_TRACE labels any failure in this iteration with the row's subcommand.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words.at(0));
    // The reply is scripted afresh for each row; counting requests before the run lets the check
    // below require exactly one new request.
    server_.script("POST", table_path, {{200, row.reply}});
    const std::size_t before = server_.requests().size();
    EXPECT_EQ(run(row.words), row.printed);

    const auto log = server_.requests();
    ASSERT_EQ(log.size(), before + 1);
    const auto& sent = log.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, table_path);
    EXPECT_EQ(sent.header("x-velto-token"), "key-1");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    // All four keys are always sent; source_shell_id is null because VELTO_SHELL_ID is unset in
    // this fixture.
    EXPECT_EQ(json::parse(sent.body), (json{{"method", row.method},
                                            {"params", json::parse(row.params)},
                                            {"source_shell_id", nullptr},
                                            {"target_client", json::parse(row.target)}}));
    // Compact, keys in byte order.
    EXPECT_EQ(sent.body, json::parse(sent.body).dump());
  }
}

TEST_F(Func, FailuresNameTheirCauseAndPrintNothing) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error;  // the start of the error chain
  };
  // A 400 gives "Remote command failed" plus the body, even when the body is empty; other error
  // statuses give "Server error (code)"; control bytes in a body come out as \x text; an "error"
  // string in a 200 reply fails even though a result is present; a non-JSON content type is named;
  // a 307 is reported, not followed; a body one byte over func::reply_body_limit fails as a
  // connection error naming the method and URL.
  const std::vector<Case> cases = {
      {"bad_request",
       {400, "tile 9 does not exist"},
       "Remote command failed: tile 9 does not exist"},
      {"bad_request_empty", {400, ""}, "Remote command failed: "},
      {"server_error", {500, "database is down"}, "Server error (500): database is down"},
      {"escaped", {502, "\x1b]0;owned\x07"}, "Server error (502): \\x1b]0;owned\\x07"},
      {"string_error",
       {200, R"({"error":"no viewer connected","result":1})"},
       "Remote command failed: no viewer connected"},
      {"not_json",
       {200, "<html>", {}, {{"Content-Type", "text/html"}}},
       "the server did not answer with JSON (status 200, text/html)"},
      {"redirect_not_followed",
       {307, "moved", {}, {{"Location", "/api/v1/sessions/other/remote/command"}}},
       "Server error (307): moved"},
      {"too_large",
       {200, std::string(func::reply_body_limit + 1, ' ')},
       "Failed to connect to server: POST " + server_.origin() + table_path +
           ": the reply body exceeds the limit"},
  };
  // The redirect's Location gets a working reply, so a followed redirect would succeed and be
  // logged there; the loop at the end shows that no request went anywhere but table_path.
  server_.script("POST", "/api/v1/sessions/other/remote/command", {{200, R"({"result":1})"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script("POST", table_path, {c.reply});
    EXPECT_THAT(failure({"list-users"}), StartsWith(c.error));
  }
  // Checks every request logged in this test, including the ones made by failing cases.
  for (const auto& sent : server_.requests()) EXPECT_EQ(sent.path, table_path);
}

TEST_F(Func, RefusedConnectionFailsToConnect) {
  // A bound socket that does not listen: connections to its port are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The zero-initialised address has port 0, so bind takes any free port and getsockname reads
  // back which one; with no listen call, connecting to it is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), size), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  // ntohs turns the port from network byte order into the number put in the URL.
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // Only the prefix is checked; the text after it is the cause of the refused connection.
  EXPECT_THAT(failure({"list-users"}, "key-1", origin),
              StartsWith("Failed to connect to server: POST " + origin + table_path + ": "));
  ::close(fd);
}

TEST_F(Func, SessionNameIsOneEncodedSegmentAndTrailingSlashesGo) {
  // "a/b?c d" is encoded as a single path segment: "/" becomes %2F, "?" becomes %3F and the space
  // %20, so the name can add no segment and start no query.
  const std::string encoded = "/api/v1/sessions/a%2Fb%3Fc%20d/remote/command";
  server_.script("POST", encoded, {{200, R"({"result":"here"})"}});
  // The server is given with "//" at the end; both slashes are dropped before the path is joined,
  // as the logged target shows.
  EXPECT_EQ(run({"get-role", "--session", "a/b?c d"}, "k", server_.origin() + "//"), "\"here\"\n");
  const auto log = server_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, encoded);

  // An empty --session is refused rather than falling back to the active-session file.
  EXPECT_EQ(failure({"get-role", "--session", ""}),
            "The session name given with --session is empty");
  // With the active-session file cleared and no --session given, there is no session to address.
  func::clear_active_session("table-session");
  EXPECT_EQ(failure({"get-role"}),
            "No active session. Pass --session <name> or start a session first.");
  // Neither failure reached the server: only the first call is logged.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// Inside a session shell: the shell's own session, not whichever the file names, and the
// calling shell as the source.
TEST_F(Func, ASessionShellAddressesItsOwnSessionAsItsShell) {
  // These override the fixture's unset variables for the rest of the test; "+12" is read as shell
  // 12.
  const ScopedEnv shell_id("VELTO_SHELL_ID", "+12");
  const ScopedEnv session("VELTO_SESSION", "mine");
  const std::string path = "/api/v1/sessions/mine/remote/command";
  server_.script("POST", path, {{200, R"({"result":[]})"}});
  server_.script("POST", table_path, {{200, R"({"result":[]})"}});
  EXPECT_EQ(run({"list-users"}), "[]\n");
  // Even when --session picks another session, the calling shell is still sent as the source.
  EXPECT_EQ(run({"list-users", "--session", "table-session"}), "[]\n");  // --session wins
  const auto log = server_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, path);
  EXPECT_EQ(json::parse(log[0].body)["source_shell_id"], 12);
  EXPECT_EQ(log[1].path, table_path);
  EXPECT_EQ(json::parse(log[1].body)["source_shell_id"], 12);

  // "-12" is not taken as a shell id, so source_shell_id goes out as null.
  const ScopedEnv odd_id("VELTO_SHELL_ID", "-12");
  run({"list-users"});
  EXPECT_EQ(json::parse(server_.requests().back().body)["source_shell_id"], nullptr);
}

TEST_F(Func, StoredKeyGoesOnlyToItsServerOrALoopbackHost) {
  // With no token given and no stored credentials, the command fails before any request is made.
  EXPECT_EQ(failure({"list-users"}, std::nullopt),
            "Not logged in. Run `velto login` first or pass --token.");

  // The stored record names a server that differs from the fake server's origin.
  auth::Credentials{.server = "https://velto.example", .api_key = "stored", .email = "a@b"}.save();
  server_.script("POST", table_path, {{200, R"({"result":1})"}});
  EXPECT_EQ(run({"list-users"}, std::nullopt), "1\n");  // 127.0.0.1: a loopback host
  EXPECT_EQ(server_.requests().back().header("x-velto-token"), "stored");
  // A token given to the command wins over the stored key.
  EXPECT_EQ(run({"list-users"}, "given"), "1\n");
  EXPECT_EQ(server_.requests().back().header("x-velto-token"), "given");

  // Refused hosts: a different host; the stored address with a trailing slash added; and a host
  // that starts with "localhost" but is not a loopback name.
  for (const std::string other :
       {"https://other.example", "https://velto.example/", "https://localhost.example.org"}) {
    EXPECT_EQ(failure({"list-users"}, std::nullopt, other),
              "The stored API key is for https://velto.example and is not sent to " + other +
                  ". Pass --token, or run `velto login --server " + other + "`.");
  }
  // Only the two successful calls were sent; each refused host failed before any request.
  EXPECT_EQ(server_.requests().size(), 2u);

  // A damaged record fails with the JSON syntax position and points to logout as the remedy.
  util::write_file_atomic(auth::Credentials::path(), "not json");
  EXPECT_THAT(failure({"list-users"}, std::nullopt),
              HasSubstr("not JSON (syntax error at line 1, column 2); run `velto logout`"));
}

// The built program, started as a session shell starts it: through the shell's `velto`
// wrapper, which hands it the session's server, with VELTO_SHELL_ID and VELTO_SESSION inherited
// from the session.
class FuncBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The credentials live under the binary's own home, not under the test process's HOME, so
    // save_to gets the path explicitly.
    const std::filesystem::path config = binary_.home / ".config" / "velto";
    auth::Credentials{.server = "https://velto.example", .api_key = "stored", .email = "a@b"}
        .save_to(config / "credentials");
    // Named by the session that started last, elsewhere.
    util::write_file_atomic(config / "active-session", "other-session");
    std::filesystem::create_directory(bin_);
    // Wrapper scripts are written into bin_; the wrapper is built from the program path, the fake
    // server's origin and "/tmp".
    shell::write_scripts(bin_, shell::utility_wrappers({VELTO_BINARY, server_.origin(), "/tmp"}));
  }

  velto_core::ProcessResult velto(const std::vector<std::string>& words) const {
    // The wrapper is run through /bin/sh, as a script, with the words appended after it.
    std::vector<std::string> argv{"/bin/sh", (bin_ / "velto").string()};
    argv.insert(argv.end(), words.begin(), words.end());
    return velto_core::run_process(
        {.argv = argv,
         .env = binary_.env({"NO_COLOR=1", "VELTO_SHELL_ID=3", "VELTO_SESSION=mine"}),
         .timeout = std::chrono::seconds(60)});
  }

  testing::BinaryHome binary_;
  // Declared after binary_, so binary_.home already exists when this path is built from it.
  std::filesystem::path bin_ = binary_.home / "hooks-bin";
  FakeRestServer server_;
};

// "pass --token" is read where the command is typed: after `func` and its subcommand.
TEST_F(FuncBinary, AKeyTypedAfterTheCommandIsTheOneSent) {
  const std::string path = "/api/v1/sessions/mine/remote/command";
  server_.script("POST", path, {{200, R"({"result":1})"}});
  // The token comes after the subcommand on the command line and must replace the stored key.
  const auto r = velto({"func", "list-users", "--token", "typed"});
  EXPECT_EQ(r.exit_code, 0) << r.status_text() << r.err;
  const auto log = server_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("x-velto-token"), "typed");
}

TEST_F(FuncBinary, ASessionShellReachesItsOwnSessionThroughTheWrapper) {
  const std::string path = "/api/v1/sessions/mine/remote/command";
  // The two replies are served in order: the first call succeeds and the second gets a 500 whose
  // body contains control bytes.
  server_.script("POST", path,
                 {{200, R"({"result":[{"name":"ann","id":1}]})"}, {500, "down \x1b[2J"}});

  auto r = velto({"func", "list-users"});
  EXPECT_EQ(r.exit_code, 0) << r.status_text() << r.err;
  // Printed with sorted keys, so "id" comes before "name", although the reply had them the other
  // way round.
  EXPECT_EQ(r.out, "[\n  {\n    \"id\": 1,\n    \"name\": \"ann\"\n  }\n]\n");
  EXPECT_EQ(r.err, "");
  const auto log = server_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, path);
  EXPECT_EQ(log[0].header("x-velto-token"), "stored");
  // The session comes from VELTO_SESSION ("mine"), not the active-session file ("other-session"),
  // and source_shell_id 3 comes from VELTO_SHELL_ID.
  EXPECT_EQ(log[0].body,
            R"({"method":"getUsers","params":null,"source_shell_id":3,"target_client":null})");

  r = velto({"func", "list-users"});
  EXPECT_EQ(r.exit_code, 1) << r.status_text();
  EXPECT_EQ(r.out, "");
  // The error goes to stderr with exit 1, and the escape byte is shown as the text \x1b.
  EXPECT_THAT(r.err, HasSubstr("ERROR velto: Server error (500): down \\x1b[2J\n")) << r.err;
}

}  // namespace
}  // namespace velto::commands
