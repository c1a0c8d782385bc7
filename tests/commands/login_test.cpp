/*
 * Tests `velto login` and `velto logout` against a fake server. The device flow is covered from
 * start to finish: post to start it, open the browser at the server's own device page, poll the
 * status until it is complete, then store the key, server and email. A token login stores its
 * record without any request, and logout deletes the record. The fixture calls run_login and
 * run_logout in process, with a private HOME, a recording fake xdg-open and 10 ms polls. Later
 * tests run the built binary instead. Checks compare exact coloured output, the stored record and
 * its file modes, the device identity across logins, error texts, and how server-supplied text is
 * escaped.
 */
#include "commands/login.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "auth/credentials.hpp"
#include "support/binary_home.hpp"
#include "support/error_of.hpp"
#include "support/fake_commands.hpp"
#include "support/fake_rest_server.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "util/safe_file.hpp"
#include "velto_core/process.hpp"

namespace {

using velto::testing::mode_of;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velto::auth::Credentials;
using velto::testing::BinaryHome;
using velto::testing::error_of;
using velto::testing::FakeCommands;
using velto::testing::FakeReply;
using velto::testing::FakeRestServer;
using velto::testing::TempDir;

// Expected terminal bytes: SGR colour escapes around each piece of text. The tests compare output
// exactly, so any change in colour or spacing shows up.
const std::string heading = "\n  \x1b[1;32mvelto\x1b[0m \x1b[32mlogin\x1b[0m\n\n";
const std::string token_saved = "  \x1b[32m\u2713\x1b[0m  Token saved successfully.\n\n";
const std::string logged_out = "\n  \x1b[32m\u2713\x1b[0m  Logged out successfully.\n\n";
const std::string not_logged_in = "\n  \x1b[38;5;8m\u2139\x1b[0m  Not currently logged in.\n\n";

// The whole output of a successful device flow, given the page and email exactly as they are
// printed.
std::string device_flow_output(const std::string& page, const std::string& email) {
  return heading + "  \x1b[32m\u279c\x1b[0m  Opening browser to sign in...\n" +
         "  \x1b[38;5;8m  \x1b[0m  \x1b[4;36m" + page + "\x1b[0m\n\n" +
         "  \x1b[38;5;8m\u23f3\x1b[0m  Waiting for authentication...\n" +
         "  \x1b[32m\u2713\x1b[0m  Logged in as \x1b[36m" + email + "\x1b[0m\n\n";
}

// The start reply. Its verification_url points elsewhere, but the tests expect the browser to open
// the server's own /login/device page, so this field is not what gets opened.
std::string start_reply(const std::string& code) {
  return nlohmann::json{{"device_code", code},
                        {"user_code", "ABCD-EFGH"},
                        {"verification_url", "https://elsewhere.example/verify"},
                        {"interval", 5}}
      .dump();
}

const std::string complete_reply =
    R"({"status":"complete","api_key":"key-from-server","email":"me@example.com"})";

// A private home, a recording browser and a fake session server; polls 10 ms apart.
class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    // Credentials resolve to home_/.config/velto/credentials only when XDG_CONFIG_HOME is unset,
    // so it is cleared here.
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    // A recording xdg-open is put on PATH, so opening the browser only logs the call.
    fakes_.add("xdg-open");
    fakes_.use_as_path();
  }

  std::string login(const std::optional<std::string>& token = std::nullopt) {
    std::ostringstream out;
    velto::commands::run_login(server_.origin(), token, out, fast_);
    return out.str();
  }

  std::string logout() {
    std::ostringstream out;
    velto::commands::run_logout(out);
    return out.str();
  }

  fs::path credentials_file() const { return home_ / ".config/velto/credentials"; }

  TempDir home_;
  FakeCommands fakes_;
  FakeRestServer server_;
  // 10 ms between polls keeps the retry test short; each request may take up to 30 seconds.
  velto::auth::LoginTimings fast_{.poll_interval = std::chrono::milliseconds(10),
                                  .request_timeout = std::chrono::seconds(30)};
};

TEST_F(Login, DeviceFlowRetriesUntilCompleteAndStoresTheKey) {
  const std::string code = "c0de&x=1#frag/+";
  server_.script("POST", "/api/auth/device", {{200, start_reply(code)}});
  // A 500, a pending reply with an extra field, and a non-JSON body are each retried, not fatal;
  // with the final complete reply that makes 1 start plus 4 polls, 5 requests in all.
  server_.script("GET", "/api/auth/device/status",
                 {{500, "oops"},
                  {200, R"({"status":"pending","extra":1})"},
                  {200, "not json"},
                  {200, complete_reply}});

  // The code goes into the printed page as given, but into the status query percent-encoded: & to
  // %26, = to %3D, # to %23, / to %2F, + to %2B.
  const std::string page = server_.origin() + "/login/device?device_code=" + code;
  EXPECT_EQ(login(), device_flow_output(page, "me@example.com"));
  // The browser is not waited for, so the call is awaited here before it is checked.
  fakes_.wait_for_call("xdg-open " + page);

  const auto log = server_.requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, "");
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i].target, "/api/auth/device/status?device_code=c0de%26x%3D1%23frag%2F%2B");
    // Polling sends no key header; none exists before the flow completes.
    EXPECT_EQ(log[i].header("x-velto-token"), std::nullopt);
  }

  const auto stored = Credentials::load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->server, server_.origin());
  EXPECT_EQ(stored->api_key, "key-from-server");
  EXPECT_EQ(stored->email, "me@example.com");
  // The record is readable by its owner only, in a directory that only its owner can enter.
  EXPECT_EQ(mode_of(credentials_file()), 0600u);
  EXPECT_EQ(mode_of(credentials_file().parent_path()), 0700u);

  // A second login keeps the device identity; after logout a new one is made.
  EXPECT_EQ(login(), device_flow_output(page, "me@example.com"));
  const auto again = Credentials::load();
  EXPECT_EQ(again->device_id, stored->device_id);
  EXPECT_EQ(again->device_token, stored->device_token);
  logout();
  login();
  // Logout deleted the record holding the device identity, so the next login makes a new one.
  EXPECT_NE(Credentials::load()->device_id, stored->device_id);
}

// The browser outlives the login and runs what the web gives it: it gets none of the
// credentials in the program's environment.
TEST_F(Login, TheBrowserGetsNoneOfTheProgramsCredentials) {
  velto::testing::ScopedEnv github("GITHUB_TOKEN", "ghp-secret");
  velto::testing::ScopedEnv kept("VELTO_KEPT_FOR_TEST", "kept");
  const fs::path seen = fakes_.bin() / "browser.env";
  // The fake browser writes its environment to a ".part" file and then renames it, so the file
  // appears only once it is complete.
  fakes_.add_script("xdg-open", "/usr/bin/env > '" + seen.string() + ".part' && /bin/mv '" +
                                    seen.string() + ".part' '" + seen.string() + "'");
  server_.script("POST", "/api/auth/device", {{200, start_reply("abc")}});
  server_.script("GET", "/api/auth/device/status", {{200, complete_reply}});
  login();
  // The browser is started without being waited for.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits up to 30 seconds for the file; read_all below fails the test if it never appears.
  while (!fs::exists(seen) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string env = velto::testing::read_all(seen);
  // An ordinary variable reaches the browser while GITHUB_TOKEN does not.
  EXPECT_THAT(env, HasSubstr("VELTO_KEPT_FOR_TEST=kept"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("ghp-secret")));
}

TEST_F(Login, ServerTextIsPrintedEscaped) {
  // The device code and the email both carry an escape byte; the output shows it as \x1b text,
  // while the stored email keeps the raw byte.
  server_.script("POST", "/api/auth/device", {{200, start_reply("c\x1b[2J")}});
  server_.script("GET", "/api/auth/device/status",
                 {{200, R"({"status":"complete","api_key":"k","email":"e\u001b[31m"})"}});
  const std::string page = server_.origin() + "/login/device?device_code=c\\x1b[2J";
  EXPECT_EQ(login(), device_flow_output(page, "e\\x1b[31m"));
  EXPECT_EQ(Credentials::load()->email, "e\x1b[31m");
}

TEST_F(Login, TokenIsStoredWithoutAskingTheServer) {
  Credentials{.server = "https://old.example", .api_key = "old", .email = "a@b"}.save();
  const auto before = Credentials::load();
  EXPECT_EQ(login(""), heading + token_saved);  // an empty key is stored as given
  const auto stored = Credentials::load();
  // The token login keeps the device identity of the earlier record, uses the fake server as its
  // server, and sets the email to "token-auth".
  EXPECT_EQ(*stored, (Credentials{.server = server_.origin(),
                                  .api_key = "",
                                  .email = "token-auth",
                                  .device_id = before->device_id,
                                  .device_token = before->device_token}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Login, EndedDeviceCodeFailsTheLogin) {
  struct Case {
    FakeReply reply;
    std::string error;
  };
  // A status of expired or denied ends the login after one pending poll, whether it comes with 200
  // or with an error code.
  const std::vector<Case> cases = {
      {{200, R"({"status":"expired"})"}, "expired"},
      {{410, R"({"status":"expired"})"}, "expired"},
      {{200, R"({"status":"denied"})"}, "denied"},
      {{403, R"({"status":"denied","reason":"user"})"}, "denied"},
  };
  Credentials{.server = "https://kept.example", .api_key = "kept", .email = "a@b"}.save();
  for (const Case& c : cases) {
    server_.script("POST", "/api/auth/device", {{200, start_reply("code")}});
    server_.script("GET", "/api/auth/device/status", {{200, R"({"status":"pending"})"}, c.reply});
    EXPECT_THAT(error_of([&] { login(); }), HasSubstr(c.error)) << c.reply.body;
    // A failed login leaves the earlier record untouched.
    EXPECT_EQ(Credentials::load()->api_key, "kept");
  }
}

TEST_F(Login, StartFailureEndsTheLoginBeforeTheBrowser) {
  struct Case {
    FakeReply reply;
    std::string error;
  };
  // Each failure is prefixed with "starting the device login"; for "text/html; charset=utf-8" only
  // the media type is reported.
  const std::vector<Case> cases = {
      {{404, "{}"}, "HTTP client error (404 Not Found) for url"},
      {{500, start_reply("x")}, "500 Internal Server Error"},
      {{200, "<html>", {}, {{"Content-Type", "text/html; charset=utf-8"}}},
       "the server did not answer with JSON (status 200, text/html)"},
      {{200, ""}, "the server did not answer with JSON (status 200, application/json)"},
      {{200, "[]"}, "invalid type: array, expected struct DeviceFlowStart"},
      {{200, R"({"device_code":"x","user_code":"y"})"}, "missing field `verification_url`"},
  };
  for (const Case& c : cases) {
    server_.script("POST", "/api/auth/device", {c.reply});
    const std::string err = error_of([&] { login(); });
    EXPECT_THAT(err, HasSubstr("starting the device login: ")) << c.reply.body;
    EXPECT_THAT(err, HasSubstr(c.error));
  }
  // No start failure opened the browser or wrote a record.
  EXPECT_TRUE(fakes_.calls().empty());
  EXPECT_FALSE(fs::exists(credentials_file()));
}

TEST_F(Login, DamagedRecordBlocksLoginUntilLogout) {
  fs::create_directories(credentials_file().parent_path());
  std::ofstream(credentials_file()) << "not json";
  // LogCapture counts the log entries naming the damaged file: one per attempt.
  velto::testing::LogCapture log;
  const std::string error = "reading the stored credentials " + credentials_file().string() +
                            ": not JSON (syntax error at line 1, column 2); run `velto logout` to "
                            "remove it";
  // Token login and device login are both refused before any request, with the same message.
  EXPECT_EQ(error_of([&] { login("T"); }), error);
  EXPECT_EQ(error_of([&] { login(); }), error);
  EXPECT_EQ(log.count("path=" + credentials_file().string()), 2u);
  EXPECT_TRUE(server_.requests().empty());

  // Logout deletes even a damaged record; the second logout finds nothing; then a token login
  // works again.
  EXPECT_EQ(logout(), logged_out);
  EXPECT_EQ(logout(), not_logged_in);
  EXPECT_EQ(login("T"), heading + token_saved);
}

// ---- the built program ----------------------------------------------------------------------

// Runs the built program in its private home, without colours.
velto_core::ProcessResult run_velto(const BinaryHome& binary, std::vector<std::string> args) {
  // The built program's path becomes argv[0].
  args.insert(args.begin(), VELTO_BINARY);
  return velto_core::run_process(velto_core::ProcessSpec{
      .argv = std::move(args),
      .env = binary.env({"NO_COLOR=1"}),
      .timeout = std::chrono::seconds(60),
  });
}

TEST(LoginCommand, TokenLoginAndLogoutTwice) {
  const BinaryHome binary;
  const fs::path& home = binary.home.path();
  // Nothing listens on port 1: the token path must not need the server.
  auto r = run_velto(binary, {"login", "--token", "T", "--server", "http://127.0.0.1:1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, heading + token_saved);
  // The record is parsed straight from disk; a missing file yields "", which json::parse rejects.
  const auto stored = nlohmann::json::parse(
      velto::util::read_file_if_exists(home / ".config/velto/credentials").value_or(""));
  EXPECT_EQ(stored["server"], "http://127.0.0.1:1");
  EXPECT_EQ(stored["api_key"], "T");
  EXPECT_EQ(stored["email"], "token-auth");

  r = run_velto(binary, {"logout"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, logged_out);
  r = run_velto(binary, {"logout"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, not_logged_in);
}

TEST(LoginCommand, LogoutRemovesTheRecordALinkLeadsTo) {
  const BinaryHome binary;
  const fs::path& home = binary.home.path();
  // A dotfile manager keeps the record elsewhere and links it into place, through a second
  // link and relative to the link's own directory.
  const fs::path link = home / ".config/velto/credentials";
  const fs::path record = home / "dotfiles/velto/credentials";
  fs::create_directories(link.parent_path());
  fs::create_directories(record.parent_path());
  fs::create_symlink("velto/credentials", home / "dotfiles/current");
  fs::create_symlink("../../dotfiles/current", link);

  auto r = run_velto(binary, {"login", "--token", "T", "--server", "http://127.0.0.1:1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Login writes through both links into the record itself.
  EXPECT_EQ(nlohmann::json::parse(velto::util::read_file_if_exists(record).value_or(""))["api_key"],
            "T");

  r = run_velto(binary, {"logout"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, logged_out);
  // Logout removes the record and the first link; the middle link, dotfiles/current, is not
  // checked.
  EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  r = run_velto(binary, {"logout"});
  EXPECT_EQ(r.out, not_logged_in);
}

TEST(LoginCommand, DeviceFlowAtTheRealPace) {
  const BinaryHome binary;  // its fake xdg-open stands for the browser
  FakeRestServer server;
  server.script("POST", "/api/auth/device", {{200, start_reply("abc")}});
  server.script("GET", "/api/auth/device/status", {{200, complete_reply}});
  // Default timings are used here; the first poll already completes, so only two requests are
  // made.
  const auto r = run_velto(binary, {"login", "--server", server.origin()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string page = server.origin() + "/login/device?device_code=abc";
  EXPECT_EQ(r.out, device_flow_output(page, "me@example.com"));
  EXPECT_THAT(binary.fakes.wait_for_call("xdg-open " + page), ElementsAre("xdg-open " + page));
  EXPECT_EQ(server.requests().size(), 2u);
}

// A key taken from a command's output ends in a line break; an address copied from a browser
// ends in a slash. Both are taken as meant.
TEST(LoginCommand, AKeyWithALineBreakAndAnAddressWithASlashAreTakenAsMeant) {
  const BinaryHome binary;
  // The key " T\r\n" is stored as "T" with spaces and the line break trimmed, and the server's
  // trailing slash is dropped.
  auto r = run_velto(binary, {"login", "--token", " T\r\n", "--server", "http://127.0.0.1:1/"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto stored = nlohmann::json::parse(
      velto::util::read_file_if_exists(binary.home.path() / ".config/velto/credentials")
          .value_or(""));
  EXPECT_EQ(stored["api_key"], "T");
  EXPECT_EQ(stored["server"], "http://127.0.0.1:1");

  FakeRestServer server;
  server.script("POST", "/api/auth/device", {{200, start_reply("abc")}});
  server.script("GET", "/api/auth/device/status", {{200, complete_reply}});
  r = run_velto(binary, {"login", "--server", server.origin() + "/"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  // The slash from the address does not double the one that starts the path.
  EXPECT_EQ(log[0].target, "/api/auth/device");
  EXPECT_EQ(log[1].path, "/api/auth/device/status");
}

TEST(LoginCommand, UnreachableServerFailsWithExitOne) {
  const BinaryHome binary;
  // Nothing listens on port 1, so the start request fails with exit 1, naming the method and URL.
  const auto r = run_velto(binary, {"login", "--server", "http://127.0.0.1:1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("POST http://127.0.0.1:1/api/auth/device"));
  // The heading is printed before the request, and nothing after it.
  EXPECT_EQ(r.out, heading);
}

}  // namespace
