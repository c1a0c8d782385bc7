// Server messages against a running session with echo shells, seen by a viewer.
#include "controller/detail/dispatch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#include "controller/controller.hpp"
#include "controller/shell_feed.hpp"
#include "shell/hooks_dir.hpp"
#include "shell/runtime_dir.hpp"
#include "support/fake_session_server.hpp"
#include "support/files.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/viewer.hpp"
#include "util/console.hpp"

using namespace velto::controller;
using namespace std::chrono_literals;
using velto::rt::Runtime;
using velto::testing::FakeSessionServer;
using velto::testing::ping;
using velto::testing::received_of_all;
using velto::testing::RunningSession;
using velto::testing::session_options;
using velto::testing::Viewer;
using velto::testing::wait_for_received;
using Kind = pb::ClientUpdate::ClientMessageCase;

namespace {

pb::ServerUpdate new_shell(std::uint32_t id, std::int32_t x = 80, std::int32_t y = 24) {
  pb::ServerUpdate u;
  auto* s = u.mutable_new_shell();
  s->set_id(id);
  s->set_x(x);
  s->set_y(y);
  return u;
}

pb::ServerUpdate input(std::uint32_t id, std::uint64_t offset, std::string sealed) {
  pb::ServerUpdate u;
  auto* in = u.mutable_terminal_input();
  in->set_id(id);
  in->set_data(std::move(sealed));
  in->set_offset(offset);
  return u;
}

// A running session on stream 0 with the viewer of its link.
struct Session {
  FakeSessionServer server;
  Runtime rt;
  Controller c;
  std::optional<RunningSession> running;
  std::optional<Viewer> viewer;

  explicit Session(const std::function<void(Options&)>& adjust = {},
                   velto::testing::FakeServerOptions server_options = {})
      : server(std::move(server_options)),
        c(rt.block_on(Controller::create(options(server, adjust)))) {
    viewer.emplace(c.identity.link);
    running.emplace(rt, c);
    EXPECT_TRUE(wait_for_received(server, Kind::CLIENT_MESSAGE_NOT_SET, 1));
  }
  ~Session() { running.reset(); }

  static Options options(const FakeSessionServer& s, const std::function<void(Options&)>& f) {
    auto o = session_options(s);
    if (f) f(o);
    return o;
  }

  void send(pb::ServerUpdate u) { server.send(0, std::move(u)); }
  std::vector<pb::ClientUpdate> got(Kind kind) { return received_of_all(server, kind); }
  bool wait(Kind kind, std::size_t n) { return wait_for_received(server, kind, n); }
  // A ping round trip: everything sent before it has been dispatched.
  void sync() {
    static std::uint64_t n = 1000;
    const auto before = got(Kind::kPong).size();
    send(ping(++n));
    EXPECT_TRUE(wait(Kind::kPong, before + 1));
  }
  std::string output_text(std::size_t index) {
    const auto out = got(Kind::kTerminalOutput).at(index).terminal_output();
    return viewer->open_output(out.id(), out.offset(), out.data());
  }
};

}  // namespace

TEST(Dispatch, EchoShellReturnsSealedInputAsOutputAtByteOffsets) {
  const auto hooks_dirs = [] {
    return velto::testing::entries_starting_with(velto::shell::runtime_base_dir(),
                                                 velto::shell::hooks_dir_stem(::getpid(), 1))
        .size();
  };
  const std::size_t hooks_before = hooks_dirs();
  Session s;
  auto request = new_shell(1, 100, 30);
  request.mutable_new_shell()->set_cwd("/tmp");
  request.mutable_new_shell()->set_history_scope("proj");
  s.send(request);
  ASSERT_TRUE(s.wait(Kind::kShellCreated, 1));
  const auto created = s.got(Kind::kShellCreated)[0].shell_created();
  EXPECT_EQ(created.id(), 1u);
  EXPECT_EQ(created.x(), 100);
  EXPECT_EQ(created.y(), 30);
  EXPECT_FALSE(created.has_cwd());
  EXPECT_EQ(created.history_scope(), "proj");
  // An echo shell runs no program: it gets no hooks directory.
  EXPECT_EQ(hooks_dirs(), hooks_before);

  s.send(input(1, 0, s.viewer->seal_input(0, "ab")));
  s.send(input(1, 2, s.viewer->seal_input(2, "c")));
  s.send(input(1, 3, s.viewer->seal_input(3, "\xff")));
  ASSERT_TRUE(s.wait(Kind::kTerminalOutput, 3));
  const auto outs = s.got(Kind::kTerminalOutput);
  EXPECT_EQ(outs[0].terminal_output().offset(), 0u);
  EXPECT_EQ(s.output_text(0), "ab");
  EXPECT_EQ(outs[1].terminal_output().offset(), 2u);
  EXPECT_EQ(s.output_text(1), "c");
  EXPECT_EQ(outs[2].terminal_output().offset(), 3u);
  EXPECT_EQ(s.output_text(2), "\xef\xbf\xbd");

  // Sealed at another offset, or for another stream: dropped before the shell.
  s.send(input(1, 5, s.viewer->seal_input(4, "x")));
  s.send(input(1, 4, s.viewer->key().seal(velto::encrypt::output_stream_base + 1, 4, "y")));
  s.send(input(1, 4, s.viewer->seal_input(4, "z")));
  ASSERT_TRUE(s.wait(Kind::kTerminalOutput, 4));
  s.sync();
  ASSERT_EQ(s.got(Kind::kTerminalOutput).size(), 4u);
  EXPECT_EQ(s.output_text(3), "z");
  EXPECT_EQ(s.got(Kind::kTerminalOutput)[3].terminal_output().offset(), 6u);
}

TEST(Dispatch, EdgeCasesAnswerAsSpecified) {
  Session s;
  s.send(new_shell(1));
  s.send(new_shell(2));
  ASSERT_TRUE(s.wait(Kind::kShellCreated, 2));
  pb::ServerUpdate close_two;
  close_two.set_close_shell(2);
  s.send(close_two);
  // One answer from the dispatch, one from the shell task's end.
  ASSERT_TRUE(s.wait(Kind::kShellClosed, 2));

  struct Case {
    const char* label;
    pb::ServerUpdate message;
    std::vector<std::uint32_t> closed;  // ShellClosed answers expected
  };
  pb::ServerUpdate close_unknown;
  close_unknown.set_close_shell(7);
  pb::ServerUpdate seq_unknown;
  (*seq_unknown.mutable_sequence_numbers()->mutable_map())[9] = 5;
  pb::ServerUpdate seq_known;
  (*seq_known.mutable_sequence_numbers()->mutable_map())[1] = 0;
  pb::ServerUpdate size_unknown;
  size_unknown.mutable_terminal_size()->set_id(9);
  pb::ServerUpdate size_known;
  size_known.mutable_terminal_size()->set_id(1);
  pb::ServerUpdate server_error;
  server_error.set_server_error("something broke");
  const Case cases[] = {
      {"duplicate shell", new_shell(1, 1, 1), {}},
      // Answered as a shell that is gone, so the viewer does not wait on it.
      {"shell of a closed id", new_shell(2), {2}},
      {"close of an unknown id", close_unknown, {7}},
      {"sequence numbers of an unknown id", seq_unknown, {9}},
      {"sequence numbers of a known id", seq_known, {}},
      {"size of an unknown id", size_unknown, {}},
      {"size of a known id", size_known, {}},
      {"input for an unknown id", input(9, 0, s.viewer->seal_input(0, "q")), {}},
      {"server error", server_error, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    const auto before = s.got(Kind::kShellClosed).size();
    s.send(k.message);
    s.sync();
    const auto closed = s.got(Kind::kShellClosed);
    std::vector<std::uint32_t> answered;
    for (auto i = before; i < closed.size(); ++i) answered.push_back(closed[i].shell_closed());
    EXPECT_EQ(answered, k.closed);
  }
  EXPECT_EQ(s.got(Kind::kShellCreated).size(), 2u);  // neither the duplicate nor shell 2 again
  EXPECT_EQ(s.server.stream_count(), 1u);            // the server error kept the stream

  for (std::uint64_t value : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    const auto before = s.got(Kind::kPong).size();
    s.send(ping(value));
    ASSERT_TRUE(s.wait(Kind::kPong, before + 1));
    EXPECT_EQ(s.got(Kind::kPong)[before].pong(), value);
  }
}

TEST(Dispatch, AHugeServerErrorIsLoggedCappedAndEscaped) {
  velto::testing::LogCapture log;  // made before, and gone after, the session's threads
  Session s;
  std::string text;
  while (text.size() < (std::size_t{60} << 20))
    text +=
        "\x1b[2J\xC2\x9B"
        "31m";
  pb::ServerUpdate error;
  error.set_server_error(text);
  s.send(std::move(error));
  // A ping round trip: the error was dispatched. Sixty megabytes take their time to arrive
  // (longer still under the sanitizers), so this waits longer than sync() does.
  const auto before = s.got(Kind::kPong).size();
  s.send(ping(77));
  ASSERT_TRUE(wait_for_received(s.server, Kind::kPong, before + 1, std::chrono::seconds(120)));

  std::vector<std::string> logged;
  for (const auto& line : log.lines()) {
    if (line.find("error received from server") != std::string::npos) logged.push_back(line);
  }
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_LT(logged[0].size(), 4 * velto::console::remote_text_cap);
  // Quoted as a field with spaces is, its backslashes doubled.
  EXPECT_NE(logged[0].find("err=\"\\\\x1b[2J\\\\u{009b}31m"), std::string::npos)
      << logged[0].substr(0, 200);
  EXPECT_EQ(logged[0].find('\x1b'), std::string::npos);
  EXPECT_NE(logged[0].find(" more bytes)"), std::string::npos);
  EXPECT_EQ(s.server.stream_count(), 1u);  // the stream goes on
}

TEST(Dispatch, ShellWithRunnerRunsARealShell) {
  Session s(
      [](Options& o) { o.shell_settings = velto::terminal::ShellSettings{.shell = "/bin/sh"}; });
  s.send(new_shell(3));
  ASSERT_TRUE(s.wait(Kind::kShellCreated, 1));
  s.send(input(3, 0, s.viewer->seal_input(0, "echo hi-$((6*7))-$VELTO_SHELL_ID\r")));
  std::string text;
  for (std::size_t n = 1; n < 500 && text.find("hi-42-3") == std::string::npos; ++n) {
    if (!s.wait(Kind::kTerminalOutput, n)) break;
    text += s.output_text(n - 1);
  }
  EXPECT_NE(text.find("hi-42-3"), std::string::npos) << text;
  // Its velto wrapper reaches this session's server.
  const auto hooks = velto::testing::entries_starting_with(
      velto::shell::runtime_base_dir(), velto::shell::hooks_dir_stem(::getpid(), 3));
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_NE(
      velto::testing::read_all(hooks[0] / "bin" / "velto").find("_S='" + s.c.identity.origin + "'"),
      std::string::npos);

  pb::ServerUpdate close;
  close.set_close_shell(3);
  s.send(close);
  ASSERT_TRUE(s.wait(Kind::kShellClosed, 1));
  EXPECT_EQ(s.got(Kind::kShellClosed)[0].shell_closed(), 3u);
  EXPECT_TRUE(s.got(Kind::kShellError).empty());
}

TEST(Dispatch, AStuckShellDoesNotHoldTheLoop) {
  Session s;
  // A shell that takes no input, while the outgoing channel is full.
  auto [tx, stuck] = velto::runner::make_shell_input_channel();
  constexpr int inputs = 100;
  // The map belongs to the loop: stop it while the test touches it.
  s.running.reset();
  s.c.shells.feeds().insert_or_assign(5, ShellFeed(std::move(tx), s.rt.executor(), 5));
  for (int i = 0; i < 64; ++i) {
    pb::ClientUpdate filler;
    filler.set_tool_result("filler");
    ASSERT_EQ(s.c.output_tx.try_send(std::move(filler)), velto::rt::TrySend::ok);
  }
  s.running.emplace(s.rt, s.c);
  ASSERT_TRUE(s.server.wait_until([](const auto& st) { return st.size() == 2; }, 30s));
  for (int i = 0; i < inputs; ++i) {
    const std::string text = std::to_string(i);
    s.server.send(1, input(5, static_cast<std::uint64_t>(i), s.viewer->seal_input(i, text)));
  }
  s.server.send(1, ping(77));
  // A loop that waited on the stuck shell would never answer.
  ASSERT_TRUE(wait_for_received(s.server, Kind::kPong, 1));

  // Nothing was lost or reordered on the way to the shell.
  s.running.reset();
  for (int i = 0; i < inputs; ++i) {
    auto got = s.rt.block_on(stuck.recv());
    ASSERT_TRUE(got.has_value());
    const auto& bytes = std::get<velto::runner::ShellData>(*got).bytes;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::to_string(i));
  }
}

// What the stream's thread carries out by itself never overtakes what it left to the loop.
TEST(EarlyDispatch, LeavesEverythingToTheLoopWhileAnEarlierUpdateWaitsThere) {
  Runtime rt;
  const auto key = velto::encrypt::Encrypt::create("early-dispatch-secret");
  const auto typed = [&](std::uint64_t offset, std::string_view text) {
    return input(1, offset, key.seal(velto::encrypt::input_stream, offset, text));
  };
  ShellFeeds shells;
  auto [tx, rx] = velto::runner::make_shell_input_channel();
  shells.insert_or_assign(1, ShellFeed(std::move(tx), rt.executor(), 1));
  const EarlyDispatch early(shells, key);
  const auto hook = early.hook();
  const auto received = [&] {
    auto got = rx.try_recv();
    if (got.status != velto::rt::TryRecvStatus::ok) return std::string("(nothing)");
    const auto& bytes = std::get<velto::runner::ShellData>(*got.value).bytes;
    return std::string(bytes.begin(), bytes.end());
  };

  auto a = typed(0, "a");
  EXPECT_TRUE(hook(a));
  EXPECT_EQ(received(), "a");
  pb::ServerUpdate acks;
  (*acks.mutable_sequence_numbers()->mutable_map())[9] = 4;  // a shell that is gone
  EXPECT_FALSE(hook(acks));
  auto b = typed(1, "b");
  EXPECT_FALSE(hook(b));  // the acknowledgements before it are not dispatched yet
  EXPECT_EQ(received(), "(nothing)");
  early.dispatched();
  early.dispatched();
  auto c = typed(2, "c");
  EXPECT_TRUE(hook(c));
  EXPECT_EQ(received(), "c");
}

// A stream started at a renewal leaves its keystrokes to the loop while the renewed one, still
// read beside it, has left something there: the NewShell the server sent before them.
TEST(EarlyDispatch, ANewStreamWaitsForWhatTheRenewedOneLeftToTheLoop) {
  Runtime rt;
  const auto key = velto::encrypt::Encrypt::create("early-dispatch-secret");
  ShellFeeds shells;
  auto [tx, rx] = velto::runner::make_shell_input_channel();
  shells.insert_or_assign(1, ShellFeed(std::move(tx), rt.executor(), 1));
  const EarlyDispatch renewed(shells, key);
  const EarlyDispatch next(shells, key, {&renewed});
  const auto typed = [&](std::uint64_t offset) {
    return input(1, offset, key.seal(velto::encrypt::input_stream, offset, "x"));
  };

  auto first = typed(0);
  EXPECT_TRUE(next.hook()(first));  // nothing waits: carried out at once
  pb::ServerUpdate created = new_shell(2);
  EXPECT_FALSE(renewed.hook()(created));
  auto second = typed(1);
  EXPECT_FALSE(next.hook()(second));  // the NewShell before it is not dispatched yet
  renewed.dispatched();
  next.dispatched();
  auto third = typed(2);
  EXPECT_TRUE(next.hook()(third));

  // A renewed stream that ended with an update left and never handed on holds nothing back.
  pb::ServerUpdate lost = new_shell(3);
  EXPECT_FALSE(renewed.hook()(lost));
  renewed.over();
  auto fourth = typed(3);
  EXPECT_TRUE(next.hook()(fourth));
}

// A keystroke goes to its shell as it is read, even while the loop waits for the server to take
// output: a viewer can still stop a flood that the network holds up.
TEST(Dispatch, AKeystrokeReachesTheShellWhileItsOutputWaitsForTheServer) {
  velto::testing::TempDir dir;
  // Any pause keeps the server's receive window small; with the flood it stops reading.
  Session s(
      [](Options& o) { o.shell_settings = velto::terminal::ShellSettings{.shell = "/bin/sh"}; },
      {.read_pause = 1us});
  s.send(new_shell(3));
  ASSERT_TRUE(s.wait(Kind::kShellCreated, 1));
  pb::ServerUpdate size;
  size.mutable_terminal_size()->set_id(3);
  size.mutable_terminal_size()->set_rows(24);
  size.mutable_terminal_size()->set_cols(80);
  s.send(size);
  // From here on the server takes no output: a loop that waited for it would wait for good.
  s.server.stop_reading();
  // The shell waits for a line while the flood runs: a prompt would wait for the output.
  const auto marker = dir.path() / "typed";
  const std::string flood = "yes flood-line & read line; touch " + marker.string() + "\r";
  s.send(input(3, 0, s.viewer->seal_input(0, flood)));
  // Time for the flood to fill the server's window and every queue before it.
  std::this_thread::sleep_for(1s);
  s.send(input(3, flood.size(), s.viewer->seal_input(flood.size(), "go\r")));
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  bool reached = false;
  while (!reached && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
    reached = std::filesystem::exists(marker);
  }
  EXPECT_TRUE(reached);
  s.server.resume_reading();
}

// Input that a shell does not read waits within a fixed byte budget, however large the messages:
// whole messages past it are dropped, and a keystroke behind them still arrives once the shell
// reads.
TEST(Dispatch, InputAShellDoesNotReadStaysWithinAByteBudget) {
  velto::testing::TempDir dir;
  Session s(
      [](Options& o) { o.shell_settings = velto::terminal::ShellSettings{.shell = "/bin/sh"}; });
  s.send(new_shell(4));
  ASSERT_TRUE(s.wait(Kind::kShellCreated, 1));
  pb::ServerUpdate size;
  size.mutable_terminal_size()->set_id(4);
  size.mutable_terminal_size()->set_rows(24);
  size.mutable_terminal_size()->set_cols(80);
  s.send(size);
  std::uint64_t offset = 0;
  const auto type = [&](const std::string& text) {
    s.send(input(4, offset, s.viewer->seal_input(offset, text)));
    offset += text.size();
  };
  // A guard against a shell that never gets there, not a timing.
  const auto appeared = [](const std::filesystem::path& path) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (std::filesystem::exists(path) && !velto::testing::read_all(path).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  const auto ready = dir.path() / "ready";
  const auto go = dir.path() / "go";
  const auto count = dir.path() / "count";
  // Raw, so that the terminal passes long lines on as they are; nothing reads it until `go`.
  type("stty raw -echo; echo x > " + ready.string() + "; until [ -e " + go.string() +
       " ]; do sleep 0.05; done; sed /END/q | wc -c > " + count.string() + "\r");
  ASSERT_TRUE(appeared(ready));

  const std::string huge = std::string((std::size_t{8} << 20) - 1, 'h') + "\n";
  const std::string large = std::string((std::size_t{3} << 20) - 1, 'l') + "\n";
  type(huge);
  type(huge);
  for (int i = 0; i < 15; ++i) type(large);
  type("END\n");
  s.sync();
  std::ofstream(go).put('x');
  ASSERT_TRUE(appeared(count));

  const std::size_t got = std::stoull(velto::testing::read_all(count));
  const std::size_t kept = got - std::string_view("END\n").size();
  EXPECT_LE(kept, shell_input_budget);
  EXPECT_GE(kept, large.size());  // what fits still goes in
  EXPECT_EQ(kept % large.size(), 0u) << "only whole messages of the smaller size arrive";
}

// Starting a shell blocks (files, the sandbox's plan, fork); with one runtime thread, a start
// that ran on it would stop the loop. Planning a sandboxed shell reads the allow-list, here a
// FIFO that nobody writes yet: the start stays blocked until the test lets it go on.
namespace {

// Live child processes of this process.
std::size_t child_count() {
  std::size_t n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after its closing parenthesis.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state != "Z") ++n;
  }
  return n;
}

}  // namespace

TEST(Dispatch, AShellThatIsSlowToStartDoesNotHoldTheLoop) {
  // A sandboxed shell's start plans its child from the allow-list: a long list makes the start
  // slow, and on the loop's only thread the Ping behind it would wait for the fork.
  velto::testing::TempDir workspace;
  const std::filesystem::path allow_list =
      std::filesystem::path(std::getenv("HOME")) / ".config" / "velto" / "sandbox_paths.json";
  std::filesystem::create_directories(allow_list.parent_path());
  {
    std::ofstream out(allow_list);
    out << R"({"allowed_ro": [)";
    for (int i = 0; i < 200000; ++i) out << (i ? "," : "") << "\"/nonexistent/" << i << '"';
    out << R"(], "allowed_rw": []})";
  }
  struct Remove {
    std::filesystem::path path;
    ~Remove() { std::filesystem::remove(path); }
  } cleanup{allow_list};

  FakeSessionServer server;
  Runtime rt(velto::rt::RuntimeOptions{.worker_threads = 1});
  auto options = session_options(server);
  options.shell_settings =
      velto::terminal::ShellSettings{.shell = "/bin/sh", .sandbox = workspace.path()};
  auto c = rt.block_on(Controller::create(options));
  RunningSession session(rt, c);
  ASSERT_TRUE(wait_for_received(server, Kind::CLIENT_MESSAGE_NOT_SET, 1));
  const std::size_t before = child_count();
  server.send(0, new_shell(1));
  server.send(0, ping(9));
  ASSERT_TRUE(wait_for_received(server, Kind::kPong, 1));
  EXPECT_EQ(child_count(), before) << "the Ping waited for the shell's start";
}
