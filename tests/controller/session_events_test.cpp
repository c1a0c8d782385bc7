// Session events and the tool tasks they start, against a running session on the fake session
// server: what the server gets back, what the tool settings and allow-list files hold after,
// and which lines the local user would see.
#include "controller/session_events.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "controller/controller.hpp"
#include "platform/fs_confinement.hpp"
#include "runner/tool_state_report.hpp"
#include "sandbox/allow_list.hpp"
#include "shell/hooks_dir.hpp"
#include "support/child_process.hpp"
#include "support/fake_commands.hpp"
#include "support/fake_session_server.hpp"
#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/viewer_side.hpp"
#include "tools/config.hpp"
#include "tools/dirs.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace pb = velto_core::proto;
using controller::Controller;
using controller::Options;
using testing::FakeSessionServer;
using testing::read_all;
using testing::received_of_all;
using testing::RunningSession;
using testing::wait_for_received;
using testing::write_file;
using Kind = pb::ClientUpdate::ClientMessageCase;

// Wraps one session event in a server update, as the fake server pushes it to the controller;
// events with no shell keep the default shell 0.
pb::ServerUpdate event(std::string type, std::string user, std::string detail,
                       std::uint32_t shell = 0) {
  pb::ServerUpdate u;
  auto* e = u.mutable_session_event();
  e->set_event_type(std::move(type));
  e->set_user_name(std::move(user));
  e->set_detail(std::move(detail));
  e->set_shell_id(shell);
  return u;
}

// Builds the event through `event` and unwraps it, so the line tests get the same bare event that
// the session would handle.
pb::SessionEvent plain_event(std::string type, std::string user, std::string detail,
                             std::uint32_t shell = 0) {
  return event(std::move(type), std::move(user), std::move(detail), shell).session_event();
}

// A running session on stream 0, in a home of its own.
struct Session {
  // Declared first, so it is built before the server, runtime and controller and destroyed after
  // all of them; everything the session writes lands in this home while it exists.
  testing::IsolatedHome home{testing::IsolatedHome::Dirs::created};
  FakeSessionServer server;
  rt::Runtime rt;
  Controller c;
  std::optional<RunningSession> running;

  // The options are final before `create` runs, and `adjust` swaps the controller's hooks before
  // the session starts, so no event can reach the original hooks. The wait then requires one
  // message with no kind set from the server, which shows the stream is up before the test sends
  // anything.
  explicit Session(const std::function<void(Options&)>& adjust_options = {},
                   const std::function<void(Controller&)>& adjust = {})
      : c(rt.block_on(Controller::create(options(server, adjust_options)))) {
    if (adjust) adjust(c);
    running.emplace(rt, c);
    EXPECT_TRUE(wait_for_received(server, Kind::CLIENT_MESSAGE_NOT_SET, 1));
  }
  // Stops the run in the destructor body, while the controller, runtime and server that it uses
  // are still alive.
  ~Session() { running.reset(); }

  // Starts from the harness defaults for this server. The test's function runs before `create`, so
  // stubs made there are in place when the controller is created. An empty function keeps the
  // defaults.
  static Options options(const FakeSessionServer& s, const std::function<void(Options&)>& f) {
    auto o = testing::session_options(s);
    if (f) f(o);
    return o;
  }

  // Targets the newest stream. With one stream this is stream 0, and after the server finishes a
  // stream it is the replacement. It needs at least one stream, which the constructor's wait
  // provides.
  void send(pb::ServerUpdate u) { server.send(server.stream_count() - 1, std::move(u)); }
  // Collects tool results from every stream in the order they were received. Tests compare them as
  // sets wherever jobs may finish in either order.
  std::vector<std::string> results() {
    std::vector<std::string> out;
    for (const auto& u : received_of_all(server, Kind::kToolResult)) out.push_back(u.tool_result());
    return out;
  }
  // Counts results across all streams since the session began, not new ones: after three results,
  // `wait_results(7)` waits for four more.
  bool wait_results(std::size_t n) { return wait_for_received(server, Kind::kToolResult, n); }
  // A ping round trip: the loop has dispatched everything sent before it.
  void sync() {
    // Static, so ping ids keep growing across calls and across sessions in this process.
    static std::uint64_t n = 5000;
    // Counts pongs before the ping. With 2 already received, the wait is for 3, meaning the pong
    // for this ping.
    const auto before = received_of_all(server, Kind::kPong).size();
    send(testing::ping(++n));
    EXPECT_TRUE(wait_for_received(server, Kind::kPong, before + 1));
  }
};

// Polls until `done` holds, at most `limit`: a guard against a hung session, not a timing.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  // The deadline only bounds a hung session. A condition that already holds returns at once
  // without sleeping.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Returns an empty string when the settings file is absent, so before/after comparisons work
// whether or not the file was ever written.
std::string tools_json() {
  const fs::path path = tools::tool_config_path();
  return fs::exists(path) ? read_all(path) : std::string();
}

// ---- the lines the local user sees -----------------------------------------------------------

TEST(SessionEventLine, EveryTypeHasItsLineWithRemoteTextEscaped) {
  // The label shared by every event type that has no tag of its own.
  const std::string session = "\x1b[36m[session]\x1b[0m";
  struct Case {
    pb::SessionEvent event;
    std::string line;
  };
  // The user and detail carry control bytes, which must come out as printable backslash escapes.
  // The install line trims whitespace around the tool id. Type names that differ only by case or
  // by a suffix fall through to the generic line, which shows the raw type, the shell and the
  // user.
  const Case cases[] = {
      {plain_event("user_connect", "eve\x1b]0;pwned\x07", "viewer\r\n", 3),
       "  \x1b[32m[connect]\x1b[0m eve\\x1b]0;pwned\\x07 (viewer\\r\\n) joined.\n"},
      {plain_event("user_disconnect", "bob", "web"),
       "  \x1b[33m[disconnect]\x1b[0m bob (web) left.\n"},
      {plain_event("adopt_request", "bob", "", 4),
       "  " + session + " bob requested to adopt shell #4.\n"},
      {plain_event("adopt_approve", "bob", "", 4),
       "  " + session + " bob approved adoption of shell #4.\n"},
      {plain_event("adopt_deny", "bob", "", 4),
       "  " + session + " bob denied adoption of shell #4.\n"},
      {plain_event("shell_create", "bob", "zsh", 2),
       "  " + session + " Shell #2 created by bob (zsh).\n"},
      {plain_event("shell_close", "bob", "exit", 2),
       "  " + session + " Shell #2 closed by bob (exit).\n"},
      {plain_event("tool_config", "bob", "e30="),
       "  " + session + " Tool config updated by bob.\n"},
      {plain_event("tool_install", "bob", " \tbat\n"),
       "  " + session + " bob requested install of 'bat'.\n"},
      {plain_event("tool_uninstall", "bob", "bat"),
       "  " + session + " bob requested uninstall of 'bat'.\n"},
      {plain_event("sandbox_approve_rw", "bob", "/srv/data"),
       "  \x1b[32m[sandbox]\x1b[0m bob approved rw access to /srv/data (new shells and the file "
       "panel)\n"},
      {plain_event("sandbox_approve_ro", "bob", "/srv/data"),
       "  \x1b[32m[sandbox]\x1b[0m bob approved ro access to /srv/data (new shells and the file "
       "panel)\n"},
      // Only the exact type counts.
      {plain_event("User_Connect", "bob", "", 7),
       "  " + session + " Event 'User_Connect' on shell #7 by bob.\n"},
      {plain_event("user_connectx", "bob", "", 7),
       "  " + session + " Event 'user_connectx' on shell #7 by bob.\n"},
      {plain_event("\x1b[2J", "bob", "", 0),
       "  " + session + " Event '\\x1b[2J' on shell #0 by bob.\n"},
  };
  // The type is put on the trace, so a failure shows which case broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.event_type());
    EXPECT_EQ(controller::event_line(c.event), c.line);
  }
}

// ---- tool_config payloads --------------------------------------------------------------------

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each detail must be refused with an `Error` whose text contains the given part; only a substring
// is matched. An empty detail gets past decoding and fails as JSON. The deep case puts 100000
// nested brackets inside a tool's value.
TEST(ToolSettingsPayload, RefusesWhatIsNotStrictBase64OfAnObjectOfObjects) {
  struct Case {
    std::string label;
    std::string detail;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "failed to parse JSON"},
      {"not base64", "{}", "base64 decode failed"},
      {"non-canonical padding", "e31=", "base64 decode failed"},
      {"missing padding", "e30", "base64 decode failed"},
      {"invalid UTF-8", util::base64_encode("{\"bat\":{\"theme\":\"\xff\"}}"), "invalid UTF-8"},
      {"a tool's value not an object",
       util::base64_encode(R"({"bat":{"theme":"Nord"},"eza":true})"), "failed to parse JSON"},
      {"an array", util::base64_encode("[]"), "failed to parse JSON"},
      {"nested too deep", util::base64_encode(R"({"bat":{"theme":)" + nested(100000) + "}}"),
       "failed to parse JSON"},
  };
  // `ADD_FAILURE` marks a detail that parsed. Only `Error` is caught, so any other exception type
  // fails the test as an escape.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      controller::parse_tool_settings_payload(c.detail);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(ToolSettingsPayload, KeepsOnlyCatalogToolsAndSettingsTheZshRenderingAccepts) {
  // Mixes allowed settings with values that are unsafe, mistyped or unknown, across catalog tools
  // and one tool outside the catalog.
  const auto payload = controller::parse_tool_settings_payload(util::base64_encode(R"js({
    "bat": {"enabled": "yes", "theme": "Solarized (dark)", "line_numbers": "$(touch /tmp/x)",
            "settings_script": "rm -rf ~", "page_output": false},
    "oh_my_zsh": {"zstyle_lines": "zstyle x", "bindkey_lines": "bindkey y", "theme": "../../x",
                  "enabled": false},
    "eza": {"custom_aliases": "ll, la", "icons": [true]},
    "zoxide": {"custom_aliases": "ok, $(id)", "bad key": 1},
    "not_a_tool": {"enabled": true}})js"));
  // Traced from the input: bat's `"yes"` becomes `enabled: true`, and its command-substituted
  // `line_numbers` and its `settings_script` are dropped. oh_my_zsh keeps only `enabled`, losing
  // its path-like theme and its raw lines. eza loses the array-valued `icons`. zoxide stays with
  // no settings at all. `not_a_tool` disappears entirely.
  const controller::ToolSettingsPayload expected = {
      {"bat", {{"enabled", true}, {"theme", "Solarized (dark)"}, {"page_output", false}}},
      {"oh_my_zsh", {{"enabled", false}}},
      {"eza", {{"custom_aliases", "ll, la"}}},
      {"zoxide", {}},
  };
  // Compared as a whole, so any extra key or tool left in the parsed result fails the test.
  EXPECT_EQ(payload, expected);
}

// ---- tool settings through the session -------------------------------------------------------

// A hooks directory of this process, as a shell's set-up leaves it.
fs::path registered_hooks_dir(const testing::TempDir& tmp, std::uint32_t id) {
  // The shell id names the hooks directory, and each test uses its own id so their directories
  // stay apart.
  const shell::HooksRequest request{
      .shell_id = id, .server = "http://127.0.0.1:1", .executable = "/usr/bin/velto"};
  // The detect function reports no tools, and setup leaves `tools-gen` at "1", which is the
  // starting point the reload tests count from.
  return shell::setup_hooks_in(tmp.path(), request,
                               [](const tools::ToolConfig&, bool) { return tools::ToolState{}; });
}

TEST(SessionEvents, ToolConfigIsStoredAndHotReloadedIntoThisProcesssHooksDirectories) {
  // Holds the registered hooks directory for the length of the test.
  testing::TempDir tmp;
  std::atomic<int> detections = 0;
  // Replaces tool probing with a function that counts its calls and reports every enabled tool as
  // enabled.
  Session s({}, [&](Controller& c) {
    c.events.detect_tools = [&](const tools::ToolConfig& config, bool) {
      ++detections;
      tools::ToolState state;
      for (const auto& [id, entry] : config.tools) {
        if (entry.enabled) state.enabled.push_back(id);
      }
      return state;
    };
  });
  // Existing settings on disk: eza enabled with a setting, and dua on the removed list. Both must
  // survive the merge.
  tools::ToolConfig before;
  before.tools["eza"] = tools::ToolEntry{true, {{"icons", true}}};
  before.removed = {"dua"};
  tools::write_tool_config(before);
  // A hooks directory registered by this process; each reload raises its generation file by one.
  const fs::path hooks = registered_hooks_dir(tmp, 901);
  ASSERT_EQ(read_all(hooks / "tools-gen"), "1");

  // `enabled: 1` is taken as true, and `settings_script` is dropped.
  s.send(event(
      "tool_config", "bob",
      util::base64_encode(R"({"bat":{"enabled":1,"theme":"Nord","settings_script":"evil"}})")));
  // The generation going from 1 to 2 shows the stored settings were reloaded into the hooks
  // directory.
  ASSERT_TRUE(eventually([&] { return read_all(hooks / "tools-gen") == "2"; }));
  // The merge adds bat and leaves eza and the removed list as they were.
  tools::ToolConfig after = before;
  after.tools["bat"] = tools::ToolEntry{true, {{"theme", "Nord"}}};
  EXPECT_EQ(tools::read_tool_config(), after);
  EXPECT_GE(detections.load(), 1);

  // A refused payload changes nothing and reloads nothing.
  const std::string text = tools_json();
  // The first two payloads are refused. The generation then reaching 3, and not more, shows that
  // only the third reloaded. Because events are handled in order, it also shows the two refusals
  // were handled first.
  s.send(event("tool_config", "bob", "not base64!"));
  s.send(event("tool_config", "bob", util::base64_encode("{\"bat\":" + nested(200) + "}")));
  s.send(event("tool_config", "bob", util::base64_encode(R"({"eza":{"enabled":false}})")));
  ASSERT_TRUE(eventually([&] { return read_all(hooks / "tools-gen") == "3"; }));
  // Only `enabled` changes for eza; its stored `icons` setting is kept.
  after.tools["eza"].enabled = false;
  EXPECT_EQ(tools::read_tool_config(), after);
  EXPECT_NE(text, tools_json());
}

// The loop answers pings while an event's work runs, and the worker keeps the events' order.
TEST(SessionEvents, PingsAreAnsweredWhileASlowToolConfigIsAppliedAndLaterEventsWait) {
  testing::TempDir tmp;
  // `entered` is set once through the `exchange` guard, because a promise's value can be set only
  // once and detection may run more than once.
  std::promise<void> entered;
  std::atomic<bool> entered_once = false;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> installs;
  Session s({}, [&](Controller& c) {
    // Holds the worker inside the reload until `release`. The 120 s bound keeps a failed test from
    // hanging forever.
    c.events.detect_tools = [&, released](const tools::ToolConfig&, bool) {
      if (!entered_once.exchange(true)) entered.set_value();
      released.wait_for(120s);
      return tools::ToolState{};
    };
    // The install runs on another thread, so the ids it records are guarded by `mu`.
    c.events.tool_jobs.install = [&](std::string id, std::stop_token) {
      std::lock_guard lock(mu);
      installs.push_back(id);
      return true;
    };
  });
  registered_hooks_dir(tmp, 902);
  // The install is queued behind the reload, and the worker keeps that order.
  s.send(event("tool_config", "bob", util::base64_encode(R"({"bat":{"theme":"Nord"}})")));
  s.send(event("tool_install", "bob", "zoxide"));
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

  // A pong coming back while detection is still held shows the event loop is not blocked by the
  // worker.
  s.sync();  // answered while the reload is held
  {
    std::lock_guard lock(mu);
    // No install yet: the later event did not overtake the held one.
    EXPECT_TRUE(installs.empty());
  }
  release.set_value();
  ASSERT_TRUE(s.wait_results(1));
  // An install that succeeds is reported as `ok:<id>`.
  EXPECT_EQ(s.results(), std::vector<std::string>{"ok:zoxide"});
}

// While the worker is busy, what waits for it is bounded in bytes too: events far fewer than
// the queue's count, carrying large details, are dropped with the warning once their bytes
// would pass the limit.
TEST(SessionEvents, EventsWaitingForABusyWorkerAreBoundedInBytes) {
  testing::LogCapture log;
  testing::TempDir tmp;
  std::promise<void> entered;
  std::atomic<bool> entered_once = false;
  std::promise<void> release;
  auto released = release.get_future().share();
  Session s({}, [&](Controller& c) {
    // Holds the worker as before, so the events that follow can only wait in the queue.
    c.events.detect_tools = [&, released](const tools::ToolConfig&, bool) {
      if (!entered_once.exchange(true)) entered.set_value();
      released.wait_for(120s);
      return tools::ToolState{};
    };
    c.events.tool_jobs.install = [](const std::string&, std::stop_token) { return true; };
  });
  registered_hooks_dir(tmp, 903);
  s.send(event("tool_config", "bob", util::base64_encode(R"({"bat":{"theme":"Nord"}})")));
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

  // Two of these fit within the limit together, a third does not (the tool id is trimmed).
  const std::string padding(controller::session_event_queue_byte_limit / 2 - 64, ' ');
  // Six are sent: tool0 and tool1 wait, and tool2 to tool5 are dropped.
  constexpr int sent = 6;
  for (int i = 0; i < sent; ++i) {
    s.send(event("tool_install", "bob", "tool" + std::to_string(i) + padding));
  }
  // After the round trip, the loop has queued or dropped all six before the log is counted.
  s.sync();
  // The drops of one flood are warned about once (the rest summed up later, not one line each).
  EXPECT_EQ(log.count("session event queue full, dropping event"), 1u);

  release.set_value();
  // Sent after the worker is released, when the queue has room again, so it is admitted.
  s.send(event("tool_install", "bob", "after"));
  ASSERT_TRUE(s.wait_results(3));
  const auto results = s.results();
  EXPECT_EQ(std::set<std::string>(results.begin(), results.end()),
            (std::set<std::string>{"ok:tool0", "ok:tool1", "ok:after"}));
}

// ---- installs and removals -------------------------------------------------------------------

TEST(SessionEvents, InstallAndUninstallThroughTheToolManagerWithAStubPath) {
  std::optional<testing::FakeCommands> stubs;
  Session s([&](Options&) {
    // The stubs are made inside the options function, so they exist before the controller is
    // created.
    static constexpr std::array programs = {"sh",    "cp",  "mv", "mkdir", "env",
                                            "which", "cat", "rm", "sleep"};
    stubs.emplace(programs);
  });
  // `running` holds one file per cargo build in progress.
  const fs::path gate = s.home.dir / "gate";
  fs::create_directories(gate / "running");
  // cargo: marks itself running, notes how many are, waits for the release, builds.
  stubs->add_script("cargo", "g='" + gate.string() + R"('; pkg=$2; root=$4
: > "$g/running/$pkg"; set -- "$g"/running/*; echo $# >> "$g/counts"
i=0; while [ ! -e "$g/release" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done
rm "$g/running/$pkg"; mkdir -p "$root/bin" && echo built > "$root/bin/$pkg")");

  // zoxide and bat start on the removed list; installing them must take them off it.
  tools::ToolConfig before;
  before.removed = {"zoxide", "bat"};
  tools::write_tool_config(before);
  for (const char* id : {"zoxide", "csvlens", "bat"}) s.send(event("tool_install", "bob", id));
  // Exactly two builds running at once shows the permit count in action.
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(gate / "running")) n += e.is_regular_file();
    return n == 2;
  }));
  s.sync();
  // The stubs were called twice; the third install is still waiting for a permit.
  EXPECT_EQ(stubs->calls().size(), 2u);  // the third waits for a permit
  write_file(gate / "release", "");
  ASSERT_TRUE(s.wait_results(3));
  const auto results = s.results();
  EXPECT_EQ(std::set<std::string>(results.begin(), results.end()),
            (std::set<std::string>{"ok:zoxide", "ok:csvlens", "ok:bat"}));
  EXPECT_EQ(stubs->calls().size(), 3u);
  // Every recorded count is at most 2, so no more than two builds ever overlapped.
  std::istringstream counts(read_all(gate / "counts"));
  for (std::string line; std::getline(counts, line);) {
    EXPECT_LE(std::stoi(line), 2) << read_all(gate / "counts");
  }
  const auto config = tools::read_tool_config();
  for (const char* id : {"zoxide", "csvlens", "bat"}) {
    ASSERT_TRUE(config.tools.contains(id)) << id;
    EXPECT_TRUE(config.tools.at(id).enabled) << id;
  }
  EXPECT_TRUE(config.removed.empty());

  // The trailing newline is trimmed off the id.
  s.send(event("tool_uninstall", "bob", "csvlens\n"));
  // A default tool is skipped but still reported as `uninstall_ok`, and its binary stays (see
  // below).
  s.send(event("tool_uninstall", "bob", "zoxide"));        // a default tool: skipped
  s.send(event("tool_uninstall", "bob", "no_such_tool"));  // unknown here: nothing to remove
  s.send(event("tool_install", "bob", "no_such_tool"));
  ASSERT_TRUE(s.wait_results(7));
  const auto more = s.results();
  // The first three results are the installs, all received before these events were sent.
  EXPECT_EQ(std::set<std::string>(more.begin() + 3, more.end()),
            (std::set<std::string>{"uninstall_ok:csvlens", "uninstall_ok:zoxide",
                                   "uninstall_ok:no_such_tool", "fail:no_such_tool:unknown tool"}));
  EXPECT_FALSE(fs::exists(tools::velto_bin_dir() / "csvlens"));
  EXPECT_TRUE(fs::exists(tools::velto_bin_dir() / "zoxide"));
  // Only the tool actually removed goes on the removed list.
  EXPECT_EQ(tools::read_tool_config().removed, std::vector<std::string>{"csvlens"});
}

// An install step still running when the runtime ends is ended with it: the end does not wait
// out the step, and the step writes nothing afterwards.
TEST(SessionEvents, TheRuntimesEndEndsAnInstallStepStillRunning) {
  testing::TempDir tmp;
  // The stub writes its process id to a `.part` file and renames it, so once `started` exists its
  // content is complete.
  const fs::path started = tmp.path() / "cargo.pid";
  const fs::path built = tmp.path() / "built";
  std::optional<testing::FakeCommands> stubs;
  // Held in a `unique_ptr` so the session can be destroyed on another thread.
  auto s = std::make_unique<Session>([&](Options&) {
    static constexpr std::array programs = {"sh",    "cp",  "mv", "mkdir", "env",
                                            "which", "cat", "rm", "sleep"};
    stubs.emplace(programs);
  });
  // cargo: tells its process id, builds for a while, then leaves a file behind. The build
  // outlasts the wait for the end below, so an end that waited it out is told apart.
  stubs->add_script("cargo", "echo $$ > '" + started.string() + ".part' && mv '" +
                                 started.string() + ".part' '" + started.string() +
                                 "'\nsleep 120\n: > '" + built.string() + "'");
  s->send(event("tool_install", "bob", "zoxide"));
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  const pid_t cargo = std::stoi(read_all(started));

  // Ends the session asynchronously, so a shutdown that waits for the step is caught by the timed
  // wait instead of blocking the test.
  auto ending = std::async(std::launch::async, [&s] { s.reset(); });
  // 60 s is shorter than the stub's 120 s sleep, so a shutdown that waited the build out would
  // miss it.
  EXPECT_EQ(ending.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return testing::process_ended(cargo); }));
  // The build's last write never happened, so the step was ended rather than left to finish.
  EXPECT_FALSE(fs::exists(built));
}

TEST(SessionEvents, ToolResultsCarryTheFailureTextUnchanged) {
  Session s({}, [](Controller& c) {
    // An `Error` keeps its text as is, colons included, in `fail:<id>:<text>`. Any other exception
    // is reported only as `internal error`.
    c.events.tool_jobs.install = [](std::string id, std::stop_token) -> bool {
      if (id == "broken") throw std::logic_error("invariant");
      throw Error("step failed: exit 2: no: space");
    };
    // Returning false, which marks a default tool that is skipped, still gives `uninstall_ok`. A
    // thrown `Error` gives `uninstall_fail:<id>:<text>`.
    c.events.tool_jobs.uninstall = [](std::string id) -> bool {
      if (id == "fd") return false;  // a default tool is skipped
      throw Error("removing /x: denied");
    };
  });
  s.send(event("tool_install", "bob", "bat"));
  s.send(event("tool_install", "bob", "broken"));
  s.send(event("tool_uninstall", "bob", "fd"));
  s.send(event("tool_uninstall", "bob", "eza"));
  ASSERT_TRUE(s.wait_results(4));
  const auto results = s.results();
  EXPECT_EQ(std::set<std::string>(results.begin(), results.end()),
            (std::set<std::string>{"fail:bat:step failed: exit 2: no: space",
                                   "fail:broken:internal error", "uninstall_ok:fd",
                                   "uninstall_fail:eza:removing /x: denied"}));
}

// ---- sandbox approvals ------------------------------------------------------------------------

// Approvals are stored with their links resolved; refused are paths not absolute and normal,
// what no sandboxed shell may ever get (sandbox/never_allowed_test.cpp has the rule), and a path
// below the workspace that passes through a link a shell could have planted there.
TEST(SessionEvents, SandboxApprovalsStoreWhatTheyNameAndRefuseWhatNoShellMayGet) {
  testing::TempDir ws;
  Session s([&](Options& o) {
    // The workspace is the sandbox root, where the planted link below lives.
    o.shell_settings = terminal::ShellSettings{.shell = "/bin/sh", .sandbox = ws.path()};
  });
  // Canonical, so the expected paths match the resolved paths the approvals store.
  const fs::path top = fs::canonical(s.home.dir.path());
  const fs::path home = top / "home";
  fs::create_directories(home / ".ssh");
  fs::create_directories(top / "real-data");
  // link-data leads to real-data, which is the path expected on the read-only list.
  fs::create_directory_symlink(top / "real-data", top / "link-data");
  fs::create_directories(top / "elsewhere");
  // A link inside the workspace that leads out of it; a path through it must be refused.
  fs::create_directory_symlink(top / "elsewhere", ws.path() / "planted");
  struct Case {
    std::string type;
    std::string path;
    bool added;
  };
  // Among the refusals: read-only after read-write on the same path, the home itself with or
  // without a trailing slash, `/`, `.ssh`, `..`, `.`, a double slash, a trailing newline and a
  // 5000-character component.
  const Case cases[] = {
      {"sandbox_approve_ro", (top / "shared").string(), true},
      {"sandbox_approve_rw", (top / "work").string(), true},
      {"sandbox_approve_ro", (top / "work").string(), false},  // already read-write
      {"sandbox_approve_ro", "relative/dir", false},
      {"sandbox_approve_ro", "", false},
      {"sandbox_approve_rw", home.string() + "/", false},
      {"sandbox_approve_rw", home.string(), false},
      {"sandbox_approve_ro", "/", false},
      {"sandbox_approve_ro", (home / ".ssh").string(), false},
      {"sandbox_approve_ro", (top / "link-data").string(), true},  // stored where it leads
      {"sandbox_approve_ro", (ws.path() / "planted" / "x").string(), false},
      {"sandbox_approve_ro", "/srv/../etc", false},
      {"sandbox_approve_ro", "/srv/./x", false},
      {"sandbox_approve_ro", "/srv//x", false},
      {"sandbox_approve_ro", "/srv/x\n", false},
      {"sandbox_approve_ro", "/" + std::string(5000, 'a'), false},
  };
  for (const auto& c : cases) s.send(event(c.type, "bob", c.path));
  // Sent last, so once it appears in the file every earlier event has been handled.
  s.send(event("sandbox_approve_ro", "bob", "/srv/last"));
  sandbox::SandboxConfig expected;
  // Accepted paths in the order they were approved.
  expected.allowed_ro = {top / "shared", top / "real-data", "/srv/last"};
  expected.allowed_rw = {top / "work"};
  ASSERT_TRUE(eventually([&] { return sandbox::SandboxConfig::load_strict() == expected; }))
      << testing::read_all(*sandbox::SandboxConfig::path());
}

TEST(SessionEvents, ABrokenAllowListIsNeverOverwritten) {
  Session s;
  const fs::path file = *sandbox::SandboxConfig::path();
  fs::create_directories(file.parent_path());
  // Truncated JSON that the allow list cannot parse.
  write_file(file, R"({"allowed_ro": ["/kept"], )");
  s.send(event("sandbox_approve_rw", "bob", "/srv/work"));
  // A later event has been handled once the worker gets to it.
  tools::write_tool_config({});
  const std::string settings = tools_json();
  s.send(event("tool_config", "bob", util::base64_encode(R"({"bat":{"theme":"Nord"}})")));
  ASSERT_TRUE(eventually([&] { return tools_json() != settings; }));
  // The broken file is byte for byte as written.
  EXPECT_EQ(read_all(file), R"({"allowed_ro": ["/kept"], )");
}

TEST(ApprovalPath, RefusesAnythingNotNormal) {
  // `/` itself is normal. Its refusal in the session test comes from the never-allowed rule, not
  // from this check.
  for (const char* taken : {"/home/u/project", "/home", "/"}) {
    EXPECT_EQ(controller::approval_path_problem(taken), std::nullopt) << taken;
  }
  // Trailing slash, relative, dot or dot-dot components, a double slash, and names carrying escape
  // bytes.
  for (const char* refused :
       {"/home/u/", "home/u/x", "./x", "/a/..", "/a/.", "//a", "/a\x1b", "/a\xc2\x9b"}) {
    SCOPED_TRACE(refused);
    EXPECT_NE(controller::approval_path_problem(refused), std::nullopt);
  }
}

// A sandboxed shell asked for right after an approval starts with the approved path, even while
// the worker is still busy with an earlier event.
TEST(SessionEvents, ASandboxedShellAskedForAfterAnApprovalStartsWithTheApprovedPath) {
  // Needs filesystem confinement; the test is skipped with the platform's reason when it is
  // unavailable.
  if (auto why = platform::fs_confinement_unavailable()) GTEST_SKIP() << *why;
  testing::TempDir tmp;
  testing::TempDir ws;
  std::promise<void> entered;
  std::atomic<bool> entered_once = false;
  std::promise<void> release;
  auto released = release.get_future().share();
  Session s(
      [&](Options& o) {
        o.shell_settings = terminal::ShellSettings{.shell = "/bin/sh", .sandbox = ws.path()};
      },
      [&](Controller& c) {
        // Holds the worker in a reload, so the approval below waits behind it.
        c.events.detect_tools = [&, released](const tools::ToolConfig&, bool) {
          if (!entered_once.exchange(true)) entered.set_value();
          released.wait_for(120s);
          return tools::ToolState{};
        };
      });
  const fs::path data = s.home.dir / "shared";
  write_file(data / "f", "approved-data\n");
  registered_hooks_dir(tmp, 904);
  s.send(event("tool_config", "bob", util::base64_encode(R"({"bat":{"theme":"Nord"}})")));
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

  // Queued behind the held reload, yet a shell started now must already see this path.
  s.send(event("sandbox_approve_ro", "bob", data.string()));
  testing::ViewerSide viewer(s.server, s.c.identity.link);
  viewer.open_shell(1);
  // The marker is computed by the shell, so `done-2` can appear only as output, never as the echo
  // of the typed text.
  viewer.type(1, "cat " + (data / "f").string() + "; echo done-$((1+1))\r");
  // Gives the shell time to start while the worker is still held.
  std::this_thread::sleep_for(300ms);  // the shell would have started meanwhile
  release.set_value();
  ASSERT_TRUE(viewer.wait_for_text(1, "done-2")) << viewer.text(1);
  EXPECT_NE(viewer.text(1).find("approved-data"), std::string::npos) << viewer.text(1);
}

// ---- the tool-state report -------------------------------------------------------------------

TEST(SessionEvents, EveryStreamStartsWithTheToolStateReportOfTheDetectedTools) {
  std::optional<testing::FakeCommands> stubs;
  const terminal::ShellSettings settings{.shell = "/bin/zsh"};
  Session s([&](Options& o) {
    // A bat stub on top of the basic programs, so detection finds bat.
    stubs.emplace(testing::basic_programs);
    stubs->add_script("bat", "");
    o.shell_settings = settings;
  });
  ASSERT_TRUE(wait_for_received(s.server, Kind::kToolStateReport, 1));
  // The expected report comes from the same startup function the session uses.
  const auto expected = runner::startup_tool_state_report(settings);
  ASSERT_TRUE(expected);
  EXPECT_NE(expected->find("detected=bat"), std::string::npos) << *expected;
  EXPECT_EQ(received_of_all(s.server, Kind::kToolStateReport)[0].tool_state_report(), *expected);

  // Ending stream 0 makes the controller open a second stream, which must start with its own
  // report.
  s.server.finish(0, grpc::Status::OK);
  ASSERT_TRUE(wait_for_received(s.server, Kind::kToolStateReport, 2));
  // Exactly one report on stream 1, identical to the first.
  const auto second = testing::received_of(s.server, 1, Kind::kToolStateReport);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].tool_state_report(), *expected);
}

TEST(SessionEvents, NoToolStateReportWithoutAShellProgram) {
  Session s;
  // After the ping round trip the stream has been running long enough for a report to have been
  // sent, so its absence counts.
  s.sync();
  EXPECT_TRUE(received_of_all(s.server, Kind::kToolStateReport).empty());
}

}  // namespace
}  // namespace velto
