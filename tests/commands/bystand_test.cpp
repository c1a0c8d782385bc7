#include "commands/bystand.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "auth/credentials.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "support/binary_home.hpp"
#include "support/error_of.hpp"
#include "support/fake_rest_server.hpp"
#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_dir.hpp"
#include "velto_core/constants.hpp"
#include "velto_core/process.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velto::commands::BystandTimings;
using velto::commands::SessionLaunch;
using velto::testing::error_of;
using velto::testing::FakeReply;
using velto::testing::FakeRestServer;
using velto::testing::read_all;
using velto::testing::write_file;

SessionLaunch launch_of(const std::string& command) {
  return velto::commands::session_launch(nlohmann::json::parse(command), "https://v.example",
                                         "/home/u");
}

TEST(BystandCommand, TheSessionsArgumentsAndDirectoryComeFromTheCommand) {
  const std::vector<std::string> base{"--no-app", "--no-browser", "--server", "https://v.example"};
  struct Case {
    std::string command;
    std::vector<std::string> more;
    fs::path cwd;
  } cases[] = {
      {R"({"command":"start_session"})", {}, "/home/u"},
      {R"({"command":"start_session","server":"https://v.example","sandbox":"~","sandbox_ro":true,
           "sandbox_mode":"trusted","no_viewer_auth":true,"enable_readers":true,"dir":"~/proj",
           "sandbox_auth":{"claude":true,"codex":false,"opencode":true,"other":"x"}})",
       {"--sandbox", "/home/u", "--sandbox-ro", "--sandbox-mode", "trusted",
        "--sandbox-bridge-claude-auth", "--sandbox-bridge-opencode-auth", "--no-viewer-auth",
        "--enable-readers"},
       "/home/u/proj"},
      // false and null add nothing; another server does not move the session off bystand's.
      {R"({"command":"start_session","server":"https://elsewhere.example","sandbox_ro":false,
           "dir":null,"sandbox":"/srv/w","sandbox_auth":{}})",
       {"--sandbox", "/srv/w"},
       "/home/u"},
      {R"({"command":"start_session","dir":"/srv/x y","sandbox_mode":"isolated"})",
       {"--sandbox-mode", "isolated"},
       "/srv/x y"},
      // A field of another type adds nothing, as a missing one; the others still count.
      {R"({"command":"start_session","sandbox_ro":"true","enable_readers":1,"sandbox_mode":1,
           "no_viewer_auth":true,"dir":["/tmp"],"sandbox":{"path":"/srv/w"},
           "sandbox_auth":{"claude":"yes","codex":true}})",
       {"--sandbox-bridge-codex-auth", "--no-viewer-auth"},
       "/home/u"},
      {R"({"command":"start_session","sandbox_auth":true,"server":7,"sandbox_ro":true})",
       {"--sandbox-ro"},
       "/home/u"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.more.begin(), c.more.end());
    EXPECT_EQ(launch_of(c.command), (SessionLaunch{args, c.cwd})) << c.command;
  }
}

TEST(BystandCommand, AValueUsedThatDoesNotFitIsNamed) {
  struct Case {
    std::string fields;
    std::string error;
  } cases[] = {
      {R"("sandbox_mode":"yolo")", R"("sandbox_mode" must be "isolated" or "trusted", not "yolo")"},
      {R"("dir":"proj")", R"("dir" must be an absolute path (or start with ~/), not "proj")"},
      {R"("sandbox":"")", R"("sandbox" must be an absolute path (or start with ~/), not "")"},
      {R"("sandbox":"~other/x")", R"("sandbox" must be an absolute path)"},
      {R"("sandbox":"-rf")", R"("sandbox" must be an absolute path)"},
      // What the server sent is shown with its control characters escaped.
      {R"("sandbox_mode":"\u001b[2J")", R"(not "\u001b[2J")"},
      {R"("sandbox_mode":"\u009b2J")", R"(not "\u{009b}2J")"},
  };
  for (const auto& c : cases) {
    const std::string command = R"({"command":"start_session",)" + c.fields + "}";
    EXPECT_THAT(error_of([&] { launch_of(command); }), HasSubstr(c.error)) << command;
  }
}

TEST(BystandCommand, HomeExpansion) {
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"~", "/home/u"},     {"~/", "/home/u/"}, {"~/a/b", "/home/u/a/b"}, {"~a", "~a"},
      {"/x/~/y", "/x/~/y"}, {"", ""},           {"a/~", "a/~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velto::commands::expand_home(c.path, "/home/u"), c.expected) << c.path;
  }
}

TEST(BystandCommand, OnlyAStartSessionObjectIsACommand) {
  EXPECT_TRUE(velto::commands::start_session_command(R"({"command":"start_session","x":[1]})"));
  for (const std::string& body : std::vector<std::string>{
           R"({"command":"stop"})", R"(["start_session"])", R"({"command":["start_session"]})",
           R"({"kind":"start_session"})", "not json", "", R"("start_session")",
           // Nested past the bound: refused unread.
           R"({"command":"start_session","x":)" + std::string(200, '[') + std::string(200, ']') +
               "}"}) {
    EXPECT_FALSE(velto::commands::start_session_command(body)) << body;
  }
}

// The stored device id holds bytes a path segment cannot carry as they are.
const std::string device_id = "dev/ 1";
const std::string commands_path = "/api/devices/commands/dev%2F%201";

std::string command_reply(const std::string& fields) {
  return R"({"command":"start_session")" + fields + "}";
}

asio::awaitable<void> until_closed(velto::rt::Receiver<int> rx) { co_await rx.wait_ready(); }

// Bystand run in this process against the fake server, with a recording stand-in for the
// sessions it starts; its output goes to a file.
class Bystand : public ::testing::Test {
 protected:
  void SetUp() override {
    store(server_.origin());
    server_.script("POST", "/api/devices/heartbeat", {{.status = 200}});
    // The stand-in records how it was started into rec-<its directory's name>.*, then ends
    // or runs as that name says: "polite" closes on SIGTERM, "stubborn" ignores it.
    write_file(
        program_,
        "#!/bin/sh\n"
        "rec=\"" +
            tmp_.path().string() +
            "/rec-${PWD##*/}\"\n"
            "case \"${PWD##*/}\" in\n"
            "  polite) trap 'echo closed > \"$rec.closed\"; kill $! 2>/dev/null; exit 0' TERM;;\n"
            "  stubborn) trap '' TERM;;\n"
            "esac\n"
            "printf '%s\\n' \"$0\" \"$@\" > \"$rec.argv\"\n"
            "pwd -P > \"$rec.cwd\"\n"
            "readlink /proc/$$/fd/0 > \"$rec.stdin\"\n"
            "printf '%s' \"$VELTO_TOKEN\" > \"$rec.token\"\n"
            "echo $$ > \"$rec.ready\"\n"
            "case \"${PWD##*/}\" in\n"
            "  polite) sleep 300 & wait $!;;\n"
            "  stubborn) exec sleep 300;;\n"
            "esac\n"
            "exit 3\n",
        0755);
  }

  void TearDown() override {
    if (done_.valid()) stop();
  }

  void store(const std::string& server) {
    velto::auth::Credentials{.server = server,
                             .api_key = "stored-key",
                             .email = "me@example.com",
                             .device_id = device_id,
                             .device_token = "device-token"}
        .save();
  }

  void start(const BystandTimings& timings) {
    auto [tx, rx] = velto::rt::make_channel<int>(1);
    stop_.emplace(std::move(tx));
    out_.open(tmp_ / "out");
    // On a strand: bystand races its waits, and with two workers a cancellation emitted on one
    // must not meet a wait being set up on the other.
    done_ =
        asio::co_spawn(asio::make_strand(runtime_.executor()),
                       velto::commands::run_bystand(
                           {.server = server_.origin(), .program = program_, .timings = timings},
                           out_, until_closed(std::move(rx))),
                       asio::use_future);
  }

  // Ends bystand the way a signal does and waits for it; re-throws its error.
  void stop() {
    stop_.reset();
    auto done = std::move(done_);
    done.get();
    out_.close();
  }

  std::string output() const { return read_all(tmp_ / "out"); }

  // Polls until `ready` holds; the limit is a guard against a hung test, not a timing.
  bool wait_for(const std::function<bool()>& ready) const {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (ready()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return ready();
  }

  bool wait_for_output(const std::string& text) const {
    return wait_for([&] { return output().find(text) != std::string::npos; });
  }

  std::vector<velto::testing::RecordedRequest> requests_of(const std::string& method) const {
    std::vector<velto::testing::RecordedRequest> of;
    for (auto& r : server_.requests()) {
      if (r.method == method) of.push_back(std::move(r));
    }
    return of;
  }

  // Waits until at least `n` commands requests were made.
  bool wait_for_polls(std::size_t n) const {
    return wait_for([&] { return requests_of("GET").size() >= n; });
  }

  pid_t pid_of(const std::string& name) const {
    EXPECT_TRUE(wait_for([&] { return fs::exists(tmp_ / ("rec-" + name + ".ready")); })) << name;
    return std::stoi(read_all(tmp_ / ("rec-" + name + ".ready")));
  }

  velto::testing::IsolatedHome home_{velto::testing::IsolatedHome::Dirs::created};
  const fs::path home_dir_ = home_.dir / "home";
  FakeRestServer server_;
  velto::testing::TempDir tmp_;
  const fs::path program_ = tmp_ / "session.sh";
  std::ofstream out_;
  velto::rt::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 4}};
  std::optional<velto::rt::Sender<int>> stop_;
  std::future<void> done_;
};

const std::string header =
    "\n  \x1b[1;32mvelto\x1b[0m \x1b[32mbystand\x1b[0m\n"
    "  \x1b[38;5;8m\u21b3\x1b[0m Device: dev/ 1\n"
    "  \x1b[38;5;8m\u21b3\x1b[0m Listening for remote commands...\n\n";
const std::string requested =
    "  \x1b[32m\u279c\x1b[0m Remote session requested \u2014 starting...\n";
const std::string started = "  \x1b[32m\u2713\x1b[0m Session started.\n";
const std::string failed = "  \x1b[38;5;9m\u2717\x1b[0m Failed to start: ";

const FakeReply idle{.body = R"({"command":"none"})", .delay = 20ms};

TEST_F(Bystand, StartsTheRequestedSessionWithTheKeyInItsEnvironmentAndReportsItsEnd) {
  fs::create_directory(home_dir_ / "early");
  // "sandbox_ro" as a text is not true: ignored, and the session starts all the same.
  server_.script(
      "GET", commands_path,
      {{.body = command_reply(R"(,"dir":"~/early","sandbox_mode":"isolated","sandbox_ro":"true")")},
       idle});
  start({.reap_every = 20ms});
  ASSERT_TRUE(wait_for_output("Session (pid ")) << output();

  const pid_t pid = pid_of("early");
  EXPECT_EQ(output(), header + requested + started + "  \x1b[38;5;9m\u2717\x1b[0m Session (pid " +
                          std::to_string(pid) + ") ended: exit status 3\n");
  // Reaped: no zombie is left.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  const std::string rec = (tmp_ / "rec-early").string();
  EXPECT_EQ(read_all(rec + ".argv"), program_.string() + "\n--no-app\n--no-browser\n--server\n" +
                                         server_.origin() + "\n--sandbox-mode\nisolated\n");
  EXPECT_EQ(read_all(rec + ".cwd"), fs::canonical(home_dir_ / "early").string() + "\n");
  EXPECT_EQ(read_all(rec + ".stdin"), "/dev/null\n");
  EXPECT_EQ(read_all(rec + ".token"), "stored-key");

  // The device's heartbeat and polls carry both tokens; the id is one path segment.
  const auto beats = requests_of("POST");
  ASSERT_FALSE(beats.empty());
  const auto body = nlohmann::json::parse(beats[0].body);
  EXPECT_EQ(body, (nlohmann::json{{"device_id", device_id},
                                  {"device_name", body["device_name"]},
                                  {"hostname", body["hostname"]},
                                  {"os", velto_core::target_os},
                                  {"remote_access", true}}));
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.header("x-velto-token"), "stored-key");
    EXPECT_EQ(request.header("x-velto-device-token"), "device-token");
  }
}

TEST_F(Bystand, AnInvalidCommandFailsToStartAndListeningGoesOn) {
  server_.script("GET", commands_path,
                 {{.body = command_reply(R"(,"sandbox_mode":"yolo","dir":"~/early")")},
                  {.body = command_reply(R"(,"dir":"~/missing")")},
                  idle});
  fs::create_directory(home_dir_ / "early");
  start({.start_gap = 20ms});
  ASSERT_TRUE(wait_for_polls(4));
  EXPECT_EQ(output(), header + requested + failed +
                          R"("sandbox_mode" must be "isolated" or "trusted", not "yolo")"
                          "\n" +
                          requested + failed + "starting " + program_.string() + " in " +
                          (home_dir_ / "missing").string() + ": No such file or directory\n");
  EXPECT_FALSE(fs::exists(tmp_ / "rec-early.argv"));
}

TEST_F(Bystand, ARepliedPollWithAnotherCommandIsFollowedByTheNextAtOnce) {
  server_.script("GET", commands_path,
                 {{.body = R"({"command":"stop"})"}, {.body = R"({"command":"upgrade","x":1})"}});
  // Both pauses far off: only a poll that does not wait can follow.
  start({.heartbeat_every = 1h, .retry_pause = 1h});
  EXPECT_TRUE(wait_for_polls(4));
  EXPECT_EQ(requests_of("POST").size(), 1u);
  EXPECT_EQ(output(), header);
}

TEST_F(Bystand, AnUnreachableServerIsPolledAfterPausesAndNothingIsPrinted) {
  server_.script("GET", commands_path, {{.raw = [](const auto&) {}}});  // hangs up
  start({.heartbeat_every = 1h, .retry_pause = 20ms});
  EXPECT_TRUE(wait_for_polls(3));
  EXPECT_EQ(requests_of("POST").size(), 1u);
  EXPECT_EQ(output(), header);
}

TEST_F(Bystand, AFailedPollWaitsForThePauseBeforeTheNext) {
  // A hang-up, an error status, and successes that name no command, all of which a server (or
  // a proxy, a captive portal) may send at once again and again.
  const FakeReply failures[] = {{.raw = [](const auto&) {}},
                                {.status = 500},
                                {.body = "{}"},
                                {.body = R"({"command":null})"},
                                {.body = "<!DOCTYPE html><html><body>Sign in</body></html>"},
                                {.body = "[1,2]"},
                                {.status = 204}};
  for (const FakeReply& failure : failures) {
    SCOPED_TRACE(failure.body);
    const std::size_t before = requests_of("GET").size();
    server_.script("GET", commands_path, {failure});
    start({.retry_pause = 1h});
    ASSERT_TRUE(wait_for_polls(before + 1));
    stop();  // ends the pause
    EXPECT_EQ(requests_of("GET").size(), before + 1) << failure.status;
  }
}

TEST_F(Bystand, StoppingAsksTheStartedSessionsToCloseAndReportsThoseThatDoNot) {
  fs::create_directory(home_dir_ / "polite");
  fs::create_directory(home_dir_ / "stubborn");
  server_.script("GET", commands_path,
                 {{.body = command_reply(R"(,"dir":"~/polite")")},
                  {.body = command_reply(R"(,"dir":"~/stubborn")")},
                  idle});
  // The polite one ends well within its grace, on a busy machine too.
  start({.reap_every = 20ms, .close_grace = 5s, .start_gap = 20ms});
  const pid_t polite = pid_of("polite");
  const pid_t stubborn = pid_of("stubborn");
  stop();

  EXPECT_EQ(read_all(tmp_ / "rec-polite.closed"), "closed\n");
  EXPECT_THAT(output(), HasSubstr("Session (pid " + std::to_string(polite) + ") ended.\n"));
  EXPECT_THAT(output(), HasSubstr("Session (pid " + std::to_string(stubborn) +
                                  ") is still running; it was left to end by itself.\n"));
  EXPECT_EQ(::waitpid(polite, nullptr, WNOHANG), -1);
  // Ours to end now.
  ::kill(stubborn, SIGKILL);
  EXPECT_EQ(::waitpid(stubborn, nullptr, 0), stubborn);
}

// A server (or whoever holds the account) that answers every poll with a start at once starts
// a few sessions, paced, and no more while they run.
TEST_F(Bystand, StartsAtMostAFewSessionsAtOnceAndPacesTheirStarts) {
  fs::create_directory(home_dir_ / "stubborn");
  server_.script("GET", commands_path, {{.body = command_reply(R"(,"dir":"~/stubborn")")}});
  start({.reap_every = 20ms, .close_grace = 20ms, .start_gap = 20ms});
  const std::string refused = failed + std::to_string(velto::commands::max_running_sessions) +
                              " sessions started here are still running\n";
  ASSERT_TRUE(wait_for([&] {
    const std::string text = output();
    std::size_t n = 0;
    for (auto at = text.find(refused); at != std::string::npos; at = text.find(refused, at + 1)) {
      ++n;
    }
    return n >= 2;
  })) << output();
  stop();
  std::size_t starts = 0;
  const std::string text = output();
  for (auto at = text.find(started); at != std::string::npos; at = text.find(started, at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, velto::commands::max_running_sessions);
  // Left running by the stand-in, which ignores SIGTERM: ours to end now.
  std::regex left(R"(Session \(pid (\d+)\) is still running)");
  std::size_t reaped = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), left), end; it != end; ++it) {
    const pid_t pid = std::stoi((*it)[1]);
    ::kill(pid, SIGKILL);
    reaped += ::waitpid(pid, nullptr, 0) == pid ? 1 : 0;
  }
  EXPECT_EQ(reaped, velto::commands::max_running_sessions);
}

TEST_F(Bystand, AStartFollowsTheLastOnlyAfterThePause) {
  fs::create_directory(home_dir_ / "polite");
  server_.script("GET", commands_path, {{.body = command_reply(R"(,"dir":"~/polite")")}});
  start({.reap_every = 20ms, .close_grace = 5s, .start_gap = 1h});
  pid_of("polite");
  // The second command is taken, and waits for the pause; stopping ends the wait.
  ASSERT_TRUE(wait_for_polls(2));
  stop();
  EXPECT_EQ(requests_of("GET").size(), 2u);
  EXPECT_EQ(output().find(requested + started), output().rfind(requested)) << output();
  EXPECT_EQ(read_all(tmp_ / "rec-polite.closed"), "closed\n");
}

TEST_F(Bystand, RefusesToListenWithoutALoginForItsServer) {
  struct Case {
    std::optional<std::string> stored;
    std::string server;
    std::string error;
  } cases[] = {
      {std::nullopt, "https://velto.example", "Not logged in. Run `velto login` first."},
      {"https://velto.example", "https://other.example",
       "the stored login is for https://velto.example, not https://other.example"},
      {"http://velto.example", "http://velto.example",
       "refusing plain http to http://velto.example"},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      store(*c.stored);
    } else {
      velto::auth::Credentials::remove();
    }
    // Already stopped: a bystand that went on to listen would end at once, printing.
    auto rx = std::move(velto::rt::make_channel<int>(1).rx);
    std::ostringstream out;
    EXPECT_THAT(error_of([&] {
                  runtime_.block_on(velto::commands::run_bystand(
                      {.server = c.server, .program = program_}, out, until_closed(std::move(rx))));
                }),
                HasSubstr(c.error))
        << c.server;
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_TRUE(server_.requests().empty());
}

// The real program: its exit status and its signals.
TEST(BystandBinary, NotLoggedInIsAnErrorWithStatusOne) {
  velto::testing::BinaryHome binary;
  FakeRestServer server;
  const auto r =
      velto_core::run_process({.argv = {VELTO_BINARY, "bystand", "--server", server.origin()},
                               .env = binary.env({"NO_COLOR=1"}),
                               .timeout = 30s});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Not logged in. Run `velto login` first."));
  EXPECT_TRUE(server.requests().empty());
}

// A stored login of this device at `origin`, in the binary's private home.
void store_login(const velto::testing::BinaryHome& binary, const std::string& origin) {
  write_file(binary.home / ".config/velto/credentials", nlohmann::json{{"server", origin},
                                                                       {"api_key", "k"},
                                                                       {"email", "e"},
                                                                       {"device_id", device_id},
                                                                       {"device_token", "t"}}
                                                            .dump());
}

// A server that answers every poll at once with something that is no command (an empty
// object, a web page) is asked again only after a pause, not as fast as it answers.
TEST(BystandBinary, AServerAnsweringWithoutACommandIsNotHammered) {
  for (const std::string body : {"{}", "<!DOCTYPE html><html><body>Sign in</body></html>"}) {
    SCOPED_TRACE(body);
    velto::testing::BinaryHome binary;
    FakeRestServer server;
    server.script("GET", commands_path, {{.body = body}});
    store_login(binary, server.origin());
    velto::testing::SpawnedProcess velto({VELTO_BINARY, "bystand", "--server", server.origin()},
                                         binary.env({"NO_COLOR=1"}), binary.home.path());
    ASSERT_TRUE(velto.wait_for_output("Listening for remote commands...", 30s)) << velto.err();
    server.wait_for_requests(2);  // the heartbeat and the first poll
    std::this_thread::sleep_for(3s);
    std::size_t polls = 0;
    for (const auto& r : server.requests()) polls += r.method == "GET";
    // Unpaused, it would have asked hundreds of times by now.
    EXPECT_LE(polls, 3u);
    velto.send_signal(SIGTERM);
    EXPECT_EQ(velto.wait(30s), 0) << velto.err();
  }
}

TEST(BystandBinary, SigtermEndsListening) {
  velto::testing::BinaryHome binary;
  FakeRestServer server;
  server.script("GET", commands_path, {idle});
  store_login(binary, server.origin());
  velto::testing::SpawnedProcess velto({VELTO_BINARY, "bystand", "--server", server.origin()},
                                       binary.env({"NO_COLOR=1"}), binary.home.path());
  ASSERT_TRUE(velto.wait_for_output("Listening for remote commands...", 30s)) << velto.err();
  ASSERT_GE(server.wait_for_requests(2).size(), 2u);
  velto.send_signal(SIGTERM);
  EXPECT_EQ(velto.wait(30s), 0) << velto.err();
}

}  // namespace
