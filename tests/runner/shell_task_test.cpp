// Real shells driven through the shell task the way the controller drives it: an input
// channel of 16, an outgoing channel of 64, and a viewer that opens what arrives.
#include "runner/shell_task.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "controller/controller.hpp"
#include "diagnostic/store.hpp"
#include "platform/fs_confinement.hpp"
#include "platform/user_dirs.hpp"
#include "rt/runtime.hpp"
#include "runner/detail/output_buffer.hpp"
#include "shell/hooks_dir.hpp"
#include "shell/runtime_dir.hpp"
#include "support/diagnostic_log.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "transport/channel_stream.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"
#include "velto_core/utf8.hpp"

namespace velto::runner {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using encrypt::Encrypt;
using velto_core::proto::ClientUpdate;

// A guard against a hung shell, not a timing assertion.
constexpr auto patience = 30s;

ShellData data_of(std::string_view text) {
  return ShellData{std::vector<std::uint8_t>(text.begin(), text.end())};
}

const Encrypt& session_key() {
  static const Encrypt key = Encrypt::create("Ab3dEf6hIj9kLm");
  return key;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return velto::util::hex_encode(std::span<const std::uint8_t>(digest, size));
}

// A shell id no earlier run in this process used: the diagnostic log outlives a test,
// --gtest_repeat runs a test again in the same process, and an earlier test's shell may still
// be having its hooks directory (named by process and id) removed.
std::uint32_t fresh_shell_id() {
  static std::uint32_t next = 70000;
  return ++next;
}

// What a viewer rebuilds from the chunks: the text by offset. A chunk may repeat text the
// viewer has (a re-send) but must agree with it, and an offset must always carry the same
// sealed bytes.
struct Viewer {
  std::uint32_t shell_id = fresh_shell_id();
  std::string text;
  std::map<std::uint64_t, std::string> sealed_at;
  std::size_t chunks = 0;
  std::size_t largest_chunk = 0;
  std::size_t resent_bytes = 0;

  void take(const ClientUpdate& update) {
    ASSERT_TRUE(update.has_terminal_output());
    const auto& out = update.terminal_output();
    ASSERT_EQ(out.id(), shell_id);
    const auto opened =
        session_key().open(encrypt::output_stream_base + shell_id, out.offset(), out.data());
    const std::string chunk(opened.begin(), opened.end());
    ASSERT_TRUE(velto_core::is_valid_utf8(chunk)) << "a chunk split a character";
    ASSERT_LE(chunk.size(), max_chunk_bytes);
    ASSERT_LE(out.offset(), text.size()) << "a gap before offset " << out.offset();
    auto [it, fresh] = sealed_at.emplace(out.offset(), out.data());
    ASSERT_EQ(it->second, out.data()) << "offset " << out.offset() << " sealed twice differently";
    const std::size_t overlap = std::min(chunk.size(), text.size() - out.offset());
    ASSERT_EQ(text.compare(out.offset(), overlap, chunk, 0, overlap), 0);
    resent_bytes += overlap;
    text.append(chunk, overlap);
    ++chunks;
    largest_chunk = std::max(largest_chunk, chunk.size());
  }
};

// What the process-wide diagnostic log holds about shell `id`, oldest first. Other tests of the
// process share the log: the ids used here are used nowhere else.
std::vector<std::string> recorded_about(std::uint32_t id) {
  const std::string spawning = fmt::format("spawning shell {}", id);
  const std::string exited = fmt::format("shell {} exited", id);
  std::vector<std::string> messages;
  for (const auto& e : velto::testing::process_diagnostic_events()) {
    if (e.message == spawning || e.message == exited) messages.push_back(e.message);
  }
  return messages;
}

// Whether process `pid` is gone within `patience`.
bool gone_in_time(pid_t pid) {
  for (auto deadline = std::chrono::steady_clock::now() + patience;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
  }
  return false;
}

class ShellTaskTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{2, 2}};
  velto::testing::TempDir home;
  std::optional<ShellInputSender> input;
  std::optional<rt::Receiver<ClientUpdate>> output;
  std::future<void> finished;
  Viewer viewer;
  std::shared_ptr<DirectInput> direct;  // given to the task when set before start()
  // Another sender of the outgoing channel, when set before start() (it keeps the channel
  // open after the task's end).
  bool with_neighbour = false;
  std::optional<rt::Sender<ClientUpdate>> neighbour;

  // A sandboxed shell gets the directory of its run's sandboxed shells, which a session
  // removes as it ends: this process is the run here.
  void TearDown() override { shell::remove_run_sandbox_dir(); }

  void start(std::optional<fs::path> sandbox = std::nullopt) {
    const std::uint32_t shell_id = viewer.shell_id;
    auto [input_tx, input_rx] = make_shell_input_channel();
    // Bounded as the controller's outgoing channel is.
    auto [output_tx, output_rx] = rt::make_channel<ClientUpdate>(
        controller::output_channel_capacity,
        transport::payload_bound(controller::output_channel_byte_limit));
    input.emplace(std::move(input_tx));
    output.emplace(std::move(output_rx));
    if (with_neighbour) neighbour.emplace(output_tx);
    terminal::ShellLaunch launch{
        .settings = {.shell = "/bin/sh", .sandbox = std::move(sandbox)},
        .shell_id = shell_id,
        .osc_auth = "osc-token",
        // Shells read their start-up files from here, never from the real home.
        .session_env = {{"HOME", home.path().string()}},
    };
    finished = asio::co_spawn(runtime.executor(),
                              shell_task(std::move(launch), std::move(input_rx),
                                         std::move(output_tx), session_key(), direct),
                              asio::use_future);
  }

  void start_sized(std::uint32_t rows = 24, std::uint32_t cols = 80) {
    start();
    send(ShellResize{rows, cols});
  }

  // Sends like the controller: waiting for room, here at most `patience`.
  void send(ShellInput message) {
    auto& tx = *input;
    const bool taken =
        runtime.block_on([](ShellInputSender& tx, ShellInput m) -> asio::awaitable<bool> {
          asio::steady_timer timer(co_await asio::this_coro::executor, patience);
          auto sending = tx.send(std::move(m));
          auto result = co_await (std::move(sending) || timer.async_wait(asio::use_awaitable));
          co_return result.index() == 0;
        }(tx, std::move(message)));
    ASSERT_TRUE(taken) << "the shell task stopped taking input";
  }

  void type(std::string_view text) { send(data_of(text)); }

  // Offers `piece` again and again until the task has stopped taking it for a while (or took
  // `at_most`); the bytes it took. Until it has taken `at_least` it is offered for as long as
  // `patience`, whatever the pauses: a loaded machine may stall the task for a while.
  std::size_t offer_until_full(const std::string& piece, std::size_t at_most,
                               std::size_t at_least = 0) {
    std::size_t taken = 0;
    int full_in_a_row = 0;
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (taken < at_most) {
      if (taken < at_least ? std::chrono::steady_clock::now() >= give_up : full_in_a_row >= 100) {
        break;
      }
      switch (input->try_send(data_of(piece))) {
        case rt::TrySend::ok:
          taken += piece.size();
          full_in_a_row = 0;
          break;
        case rt::TrySend::full:
          ++full_in_a_row;
          std::this_thread::sleep_for(10ms);
          break;
        case rt::TrySend::closed:
          ADD_FAILURE() << "the shell task ended";
          return taken;
      }
    }
    return taken;
  }

  // The next message from the task; nothing once its output channel is closed and empty.
  std::optional<ClientUpdate> next_update() {
    auto& rx = *output;
    const bool ready =
        runtime.block_on([](rt::Receiver<ClientUpdate>& rx) -> asio::awaitable<bool> {
          asio::steady_timer timer(co_await asio::this_coro::executor, patience);
          auto waiting = rx.wait_ready();
          auto result = co_await (std::move(waiting) || timer.async_wait(asio::use_awaitable));
          co_return result.index() == 0;
        }(rx));
    if (!ready) {
      const std::string_view t = viewer.text;
      throw Error("no output from the shell in time; it last printed: " +
                  console::escape_control(t.substr(t.size() > 300 ? t.size() - 300 : 0)));
    }
    auto got = rx.try_recv();
    return std::move(got.value);
  }

  // Takes output until the rebuilt text shows `marker` past `from`.
  void read_until(std::string_view marker, std::size_t from = 0) {
    while (viewer.text.find(marker, from) == std::string::npos) {
      auto update = next_update();
      ASSERT_TRUE(update) << "output ended before " << marker << "; got: " << viewer.text;
      viewer.take(*update);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // Takes output until the shell's prompt ("$ ", or "# " for root) ends it.
  void read_until_prompt() {
    auto at_prompt = [&] {
      const std::string_view t = viewer.text;
      return t.size() >= 2 && (t.ends_with("$ ") || t.ends_with("# "));
    };
    while (!at_prompt()) {
      auto update = next_update();
      ASSERT_TRUE(update) << "output ended before a prompt";
      viewer.take(*update);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // Takes output until the task ends; it must end without error, and before the rebuilt text
  // passes `at_most` bytes.
  void read_to_end(std::size_t at_most = std::numeric_limits<std::size_t>::max()) {
    while (auto update = next_update()) {
      viewer.take(*update);
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_LE(viewer.text.size(), at_most) << "the output went on";
    }
    ASSERT_EQ(finished.wait_for(patience), std::future_status::ready);
    finished.get();
  }
};

TEST_F(ShellTaskTest, TypedCommandRunsAndItsOutputArrivesSealed) {
  start_sized();
  type("echo hello-$((6*7))\r");
  read_until("hello-42");
  input.reset();
  read_to_end();
}

TEST_F(ShellTaskTest, CharacterSplitAcrossReadsArrivesWhole) {
  start_sized();
  // é and € printed in parts, with pauses so they reach the task in separate reads.
  type(
      "printf 'x\\303'; sleep 0.3; printf '\\251\\342\\202'; sleep 0.3; printf '\\254-ok\\n';"
      " echo end-$((1+1))\r");
  read_until("end-2");
  EXPECT_NE(viewer.text.find("x\xC3\xA9\xE2\x82\xAC-ok"), std::string::npos) << viewer.text;
  EXPECT_EQ(viewer.text.find("\xEF\xBF\xBD"), std::string::npos) << viewer.text;
}

TEST_F(ShellTaskTest, MalformedBytesBecomeReplacementsBesideACharacterSplitAcrossReads) {
  start_sized();
  // A byte that starts no character, then é cut after its first byte: the read with the bad
  // byte is decoded apart, and the cut character still completes with the next read.
  type("printf 'a\\377b\\303'; sleep 0.3; printf '\\251-ok\\n'; echo end-$((2+1))\r");
  read_until("end-3");
  EXPECT_NE(viewer.text.find("a\xEF\xBF\xBD"
                             "b\xC3\xA9-ok"),
            std::string::npos)
      << viewer.text;
}

TEST_F(ShellTaskTest, ResizeSetsTheTerminalSize) {
  start_sized(33, 101);
  type("stty size\r");
  read_until("33 101");
  const std::size_t seen = viewer.text.size();
  send(ShellResize{50, 70000});  // a size past 16 bits clamps instead of wrapping
  type("stty size\r");
  read_until("50 65535", seen);
  const std::size_t seen_wide = viewer.text.size();
  send(ShellResize{0, 0});  // no room at all becomes one cell
  type("stty size\r");
  read_until("1 1\r\n", seen_wide);
}

TEST_F(ShellTaskTest, WithoutAResizeTheShellRunsAt24x80) {
  start();
  type("stty size\r");  // written at once, while the task still waits for a size
  read_until("24 80");
}

TEST_F(ShellTaskTest, ClosingTheInputEndsTheShellAndItsProcess) {
  velto::testing::process_diagnostic_log();
  start_sized();
  type("printf 'pid-%s-%s\\n' $$ end\r");
  read_until("-end");
  const auto at = viewer.text.rfind("pid-");
  const pid_t pid = std::stoi(viewer.text.substr(at + 4));
  ASSERT_GT(pid, 1);

  input.reset();
  read_to_end();
  EXPECT_TRUE(gone_in_time(pid)) << "shell process " << pid << " still there";

  EXPECT_EQ(recorded_about(viewer.shell_id),
            (std::vector<std::string>{fmt::format("spawning shell {}", viewer.shell_id),
                                      fmt::format("shell {} exited", viewer.shell_id)}));
}

TEST_F(ShellTaskTest, DirectInputOpensOnceQueuedInputIsFinishedAndClosesWithTheShell) {
  direct = std::make_shared<DirectInput>();
  start();
  // As the controller's feed does: what goes through the channel counts as unfinished.
  direct->enqueue();
  send(ShellResize{24, 80});
  direct->enqueue();
  type("echo queued-$((1+1))\r");
  read_until("queued-2");
  // Both were taken and applied: the terminal takes the next keystrokes straight away.
  const std::string line = "echo direct-$((2+2))\r";
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line.data()),
                                      line.size());
  EXPECT_TRUE(direct->write(bytes));
  EXPECT_TRUE(bytes.empty());
  read_until("direct-4");
  input.reset();
  read_to_end();
  // The shell is gone: input is dropped, not written anywhere.
  const std::string late = "late\r";
  std::span<const std::uint8_t> late_bytes(reinterpret_cast<const std::uint8_t*>(late.data()),
                                           late.size());
  EXPECT_TRUE(direct->write(late_bytes));
}

TEST_F(ShellTaskTest, InputClosedBeforeTheFirstSizeEndsQuietly) {
  velto::testing::process_diagnostic_log();
  start();
  input.reset();
  read_to_end();
  EXPECT_EQ(recorded_about(viewer.shell_id),
            (std::vector<std::string>{fmt::format("spawning shell {}", viewer.shell_id)}));
}

TEST_F(ShellTaskTest, SandboxedShellRunsConfinedToItsWorkspace) {
  if (auto why = velto::platform::fs_confinement_unavailable()) GTEST_SKIP() << *why;
  velto::testing::TempDir workspace;
  start(workspace.path());
  send(ShellResize{24, 80});
  type("touch inside && echo in-$((1+1)); touch \"" + home.path().string() +
       "/outside\" || echo out-$((2+2))\r");
  read_until("out-4");
  EXPECT_NE(viewer.text.find("in-2"), std::string::npos);
  // The refusal is reported to the viewers inside the output.
  EXPECT_NE(viewer.text.find("\x1b]7338;auth=osc-token;sandbox_denied;shell="), std::string::npos)
      << viewer.text;
  EXPECT_TRUE(fs::exists(workspace.path() / "inside"));
  EXPECT_FALSE(fs::exists(home.path() / "outside"));
}

// The hooks directory this process set up for its shell `id` (the newest, when it had several).
fs::path hooks_dir_of(std::uint32_t id) {
  fs::path found;
  for (const auto& entry : shell::registered_hooks_dirs()) {
    if (entry.dir.filename().string().starts_with(shell::hooks_dir_stem(::getpid(), id))) {
      found = entry.dir;
    }
  }
  return found;
}

TEST_F(ShellTaskTest, TheShellGetsItsHooksDirectory) {
  start_sized();
  type("echo \"ID=$VELTO_SHELL_ID A=$VELTO_OSC_AUTH H=$VELTO_HOOKS_DIR P=${PATH%%:*}\"-$((1+1))\r");
  read_until("-2");
  const fs::path hooks = hooks_dir_of(viewer.shell_id);
  EXPECT_EQ(hooks.parent_path(), fs::canonical("/tmp"));
  EXPECT_NE(viewer.text.find(fmt::format("ID={} A=osc-token H={} P={}/bin-2", viewer.shell_id,
                                         hooks.string(), hooks.string())),
            std::string::npos)
      << viewer.text;
}

// Where no runtime directory can be made (not even a fresh one) there is no hooks directory:
// the shell still starts, and still knows its id and token.
TEST_F(ShellTaskTest, AFailedHooksSetUpStillStartsTheShellWithItsIdAndToken) {
  // Nothing can be made there, by root either.
  velto::testing::ScopedEnv tmpdir("TMPDIR", "/proc");
  start_sized();
  type("echo \"ID=$VELTO_SHELL_ID A=$VELTO_OSC_AUTH H=${VELTO_HOOKS_DIR-none}\"-$((1+1))\r");
  read_until("-2");
  EXPECT_NE(viewer.text.find(fmt::format("ID={} A=osc-token H=none-2", viewer.shell_id)),
            std::string::npos)
      << viewer.text;
}

// A sandboxed shell may replace the files of its hooks directory with links to elsewhere and
// with FIFOs; a hot reload afterwards writes nothing outside and does not hang.
TEST_F(ShellTaskTest, HotReloadAfterTheSandboxedShellPlantedLinksAndFifos) {
  if (auto why = velto::platform::fs_confinement_unavailable()) GTEST_SKIP() << *why;
  velto::testing::TempDir workspace;
  velto::testing::TempDir outside;
  velto::testing::write_file(outside / "victim", "untouched");
  start(workspace.path());
  send(ShellResize{24, 80});
  // (cd is kept inside the workspace; `command cd` is not.)
  type("command cd \"$VELTO_HOOKS_DIR\" && rm -f tools-init.sh tools-gen .zshrc && ln -s '" +
       (outside / "victim").string() + "' tools-init.sh && mkfifo tools-gen && ln -s '" +
       (outside / "planted").string() + "' .zshrc && echo planted-$((1+1))\r");
  read_until("planted-2");
  const fs::path hooks = hooks_dir_of(viewer.shell_id);

  std::optional<shell::HooksReload> reloaded;
  for (auto& r : shell::hot_reload_registered(
           [](const tools::ToolConfig&, bool) { return tools::ToolState{}; })) {
    if (r.dir == hooks) reloaded = std::move(r);
  }
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->gen, std::optional<std::uint64_t>(1)) << reloaded->error;
  EXPECT_EQ(velto::testing::read_all(outside / "victim"), "untouched");
  EXPECT_FALSE(fs::exists(outside / "planted"));
  EXPECT_FALSE(fs::is_symlink(hooks / "tools-init.sh"));
}

TEST_F(ShellTaskTest, TwentyMegabytesArriveCompleteAndInOrder) {
  start_sized();
  // Raw output: no echo, no CR inserted before LF, so the text is what the shell wrote.
  type("stty -echo -onlcr\r");
  type(
      "head -c 20000000 /dev/urandom | base64 > \"$HOME/out\"; printf '%s\\n' \"<<B$((1+1))>>\";"
      " cat \"$HOME/out\"; printf '%s\\n' \"<<E$((1+1))>>\"; sha256sum \"$HOME/out\";"
      " printf '%s\\n' \"<<D$((1+1))>>\"\r");
  read_until("<<D2>>");
  const auto begin = viewer.text.find("<<B2>>\n");
  const auto end = viewer.text.find("<<E2>>\n");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::string_view body = std::string_view(viewer.text).substr(begin + 7, end - (begin + 7));
  EXPECT_GT(body.size(), 26000000u);
  const auto digest_at = end + 7;
  const std::string shell_digest = viewer.text.substr(digest_at, 64);
  EXPECT_EQ(sha256_hex(body), shell_digest);
  EXPECT_EQ(viewer.resent_bytes, 0u);
}

// Output already waiting in the terminal leaves in chunks of more than one read.
TEST_F(ShellTaskTest, WaitingOutputLeavesInChunksLargerThanOneRead) {
  start();  // the terminal is not read before the first size
  // Once the file is there, two reads' worth of output waits in the terminal, which holds more.
  type(
      "head -c 8192 /dev/zero | tr '\\0' '\\121'; touch \"$HOME/waiting\";"
      " head -c 21808 /dev/zero | tr '\\0' '\\121'; echo fin-$((1+1))\r");
  bool waiting = false;
  for (auto deadline = std::chrono::steady_clock::now() + patience;
       !waiting && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    waiting = fs::exists(home / "waiting");
  }
  ASSERT_TRUE(waiting) << "the shell did not write its output";
  send(ShellResize{24, 80});
  read_until("fin-2");
  EXPECT_EQ(std::count(viewer.text.begin(), viewer.text.end(), 'Q'), 30000);
  EXPECT_GT(viewer.largest_chunk, read_size);
}

// A reader slower than the shell backs the outgoing channel up. What waits there then is a
// few messages of many bytes, not a channel full of one read each: each message costs a slow
// viewer as much as its bytes, so a backlog of small ones held a Ctrl-C back.
TEST_F(ShellTaskTest, BehindASlowReaderACtrlCEndsAFloodWithinAFewMessages) {
  start_sized();
  type("PS1='stop-''prompt '; yes\r");
  read_until("y\r\ny\r\n");
  auto take_slowly = [&] {
    std::this_thread::sleep_for(1ms);
    auto update = next_update();
    ASSERT_TRUE(update);
    viewer.take(*update);
  };
  for (int i = 0; i < 200; ++i) {
    take_slowly();
    if (::testing::Test::HasFatalFailure()) return;
  }
  type("\x03");
  const std::size_t before = viewer.chunks;
  while (viewer.text.find("stop-prompt ") == std::string::npos) {
    take_slowly();
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_LE(viewer.chunks - before, 16u);
}

// The outgoing channel is the session's: a tunnelled download or another shell's flood can
// keep it busy behind a slow viewer for as long as it lasts. A shell's echo still leaves.
TEST_F(ShellTaskTest, AnotherSendersBacklogDoesNotHoldAShellsEcho) {
  with_neighbour = true;
  start_sized();
  read_until_prompt();
  std::atomic<bool> stop = false;
  auto producing = asio::co_spawn(
      runtime.executor(),
      [](rt::Sender<ClientUpdate> tx, std::atomic<bool>& stop) -> asio::awaitable<void> {
        while (!stop) {
          ClientUpdate body;
          body.mutable_tunnel_response_chunk()->set_data(std::string(32 << 10, 'x'));
          auto sending = tx.send(std::move(body));
          co_await std::move(sending);
        }
      }(std::move(*neighbour), stop),
      asio::use_future);
  neighbour.reset();
  type("echo MARK$((40+2))\r");
  // Starved by the other sender it would never come; the bound is only for that.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (viewer.text.find("MARK42") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    auto update = next_update();
    ASSERT_TRUE(update);
    if (update->has_terminal_output()) viewer.take(*update);
    ASSERT_FALSE(HasFatalFailure());
  }
  const bool echoed = viewer.text.find("MARK42") != std::string::npos;
  stop = true;
  while (producing.wait_for(0s) != std::future_status::ready) {
    while (output->try_recv().status == rt::TryRecvStatus::ok) {
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(echoed) << "the echo waited behind the other sender";
}

TEST_F(ShellTaskTest, OutputBeforeTheEndIsAllSentAndARewindDrainsWithoutNewOutput) {
  start_sized();
  type("head -c 300000 /dev/zero | tr '\\0' '\\132'; echo done-$((1+1))\r");
  read_until("done-2");
  read_until_prompt();
  EXPECT_EQ(std::count(viewer.text.begin(), viewer.text.end(), 'Z'), 300000);

  // The server says it holds nothing, three times: everything comes again while the shell
  // sits idle at its prompt.
  const std::size_t had = viewer.text.size();
  for (int i = 0; i < 3; ++i) send(ShellAck{0});
  while (viewer.resent_bytes < had) {
    auto update = next_update();
    ASSERT_TRUE(update);
    viewer.take(*update);
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_EQ(viewer.text.size(), had);

  // Output right before the end of the shell is not lost.
  type("head -c 200000 /dev/zero | tr '\\0' '\\131'; exit\r");
  read_to_end();
  EXPECT_EQ(std::count(viewer.text.begin(), viewer.text.end(), 'Y'), 200000);
}

TEST_F(ShellTaskTest, LargePasteReachesTheShellWhileItsEchoIsRead) {
  start_sized();
  type("cat > \"$HOME/paste\"\r");
  // 3000 lines of 100 bytes, in pieces that do not follow the lines.
  std::string paste;
  for (int i = 0; i < 3000; ++i) paste += fmt::format("{:099d}\r", i);
  auto sending = asio::co_spawn(
      runtime.executor(),
      [](ShellInputSender& tx, std::string text) -> asio::awaitable<void> {
        for (std::size_t at = 0; at < text.size(); at += 3000) {
          const std::string_view piece = std::string_view(text).substr(at, 3000);
          auto op = tx.send(data_of(piece));
          co_await std::move(op);
        }
        // End of input for cat, then count what it wrote.
        auto end = tx.send(data_of("\x04wc -c < \"$HOME/paste\"\r"));
        co_await std::move(end);
      }(*input, paste),
      asio::use_future);
  read_until("300000\r\n");
  ASSERT_EQ(sending.wait_for(patience), std::future_status::ready);
  sending.get();
}

TEST_F(ShellTaskTest, CtrlCStopsAFloodWhoseOutputIsNotBeingRead) {
  start_sized();
  type("yes flood\r");
  read_until("flood\r\nflood\r\n");
  // From now on nothing is read: the outgoing channel fills and the task waits for room. It
  // must still take input, more than its channel holds, and pass it to the shell.
  for (int i = 0; i < 40; ++i) send(ShellResize{24, 80});
  type("\x03");
  type("touch \"$HOME/stopped\"\r");
  bool stopped = false;
  for (auto deadline = std::chrono::steady_clock::now() + patience;
       !stopped && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    stopped = fs::exists(home / "stopped");
  }
  ASSERT_TRUE(stopped) << "Ctrl-C did not reach the flooding shell";

  // Slowly reading what is left, the flood has ended and the shell answers again.
  const std::size_t seen = viewer.text.size();
  type("echo after-$((2+3))\r");
  read_until("after-5", seen);
}

// While the task waits for room in the outgoing channel it still takes input, but only up to
// its pending limit: a huge paste during a flood must not pile up in memory.
TEST_F(ShellTaskTest, InputTakenWhileOutputIsBlockedStaysWithinTheLimit) {
  start_sized();
  // Raw input: the terminal buffers what the flooding program does not read and then takes
  // no more (in line mode it would discard the excess and take everything).
  type("stty raw -echo; yes flood\r");
  read_until("flood\nflood\n");
  // From now on nothing is read: the outgoing channel fills and the task waits for room.
  const std::string piece(64 * 1024, 'x');
  const std::size_t taken = offer_until_full(piece, 64 * std::size_t{1} << 20);
  // The limit, what the input channel holds, and what the terminal itself buffers.
  const std::size_t bound =
      pending_input_limit + shell_input_capacity * piece.size() + (std::size_t{1} << 20);
  EXPECT_LT(taken, bound);
}

// The input the task holds back at its limit must not hide the channel's closing: a viewer
// closing the shell ends it, and its process, while the program in front reads no input, be
// the task idle or busy sending output.
TEST_F(ShellTaskTest, ClosingTheInputEndsTheShellWhileItsInputIsHeldBackAtTheLimit) {
  struct Case {
    std::string_view program;   // in front, reading no input
    std::string_view printing;  // what it prints, followed until the closing
  };
  const Case cases[] = {
      {"sleep 1000", ""},
      // Its output is not read meanwhile: the task waits for room in the outgoing channel.
      {"yes flood", "flood\nflood\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    viewer = Viewer{};
    start_sized();
    // Raw input, so that the terminal takes no more than it buffers.
    type(fmt::format("stty raw -echo; printf 'pid-%s-%s\\n' $$ end; {}\r", c.program));
    read_until("-end");
    const auto at = viewer.text.rfind("pid-");
    const pid_t pid = std::stoi(viewer.text.substr(at + 4));
    ASSERT_GT(pid, 1);
    read_until(c.printing, at);

    // A paste the shell never reads: the terminal, the pending limit and then the input
    // channel fill up.
    const std::string piece(64 * 1024, 'x');
    const std::size_t offered_at_most = 16 * std::size_t{1} << 20;
    const std::size_t taken = offer_until_full(piece, offered_at_most, pending_input_limit + 1);
    ASSERT_LT(taken, offered_at_most) << "the terminal took everything";
    ASSERT_GT(taken, pending_input_limit);

    input.reset();
    read_to_end(viewer.text.size() + (std::size_t{32} << 20));
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(gone_in_time(pid)) << "shell process " << pid << " still there";
  }
}

}  // namespace
}  // namespace velto::runner
