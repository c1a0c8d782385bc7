#include "controller/shell_feed.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <variant>

#include "platform/openpty.hpp"
#include "support/async.hpp"
#include "support/session_harness.hpp"
#include "util/fd.hpp"

using namespace velto::controller;
using velto::rt::Runtime;
using velto::runner::ShellAck;
using velto::runner::ShellInput;

namespace {

std::uint64_t offset_of(const ShellInput& in) { return std::get<ShellAck>(in).offset; }

velto::runner::ShellData data_of(std::string_view text) {
  return velto::runner::ShellData{std::vector<std::uint8_t>(text.begin(), text.end())};
}

// A raw pseudo-terminal: what is written to the master arrives unchanged on the slave, which
// is read without waiting.
struct RawPty {
  velto::util::OwnedFd master, slave;
  RawPty() {
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return;
    master.reset(m);
    slave.reset(s);
    termios t{};
    tcgetattr(s, &t);
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  }
  // The master as a shell task opens it for direct input.
  velto::util::OwnedFd input() const {
    velto::util::OwnedFd fd(fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    return fd;
  }
  std::string arrived() const {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(slave.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
};

std::string text_of(const ShellInput& in) {
  const auto& bytes = std::get<velto::runner::ShellData>(in).bytes;
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(ShellFeed, NeverWaitsKeepsOrderAndDropsPastTheBound) {
  Runtime rt;
  auto [tx, rx] = velto::runner::make_shell_input_channel();
  ShellFeed feed(std::move(tx), rt.executor(), 1);
  const std::size_t total =
      velto::runner::shell_input_capacity + shell_overflow_limit + 5;  // 5 too many
  for (std::size_t i = 0; i < total; ++i) feed.push(ShellAck{i});
  // Everything arrives in order up to the bound (one more may be in the forwarder's hands).
  const std::size_t kept = velto::runner::shell_input_capacity + shell_overflow_limit;
  std::vector<std::uint64_t> got;
  for (std::size_t i = 0; i < kept; ++i) {
    auto next = rt.block_on(rx.recv());
    ASSERT_TRUE(next);
    got.push_back(offset_of(*next));
  }
  feed.push(ShellAck{7777});  // room again
  for (;;) {
    auto next = rt.block_on(rx.recv());
    ASSERT_TRUE(next);
    got.push_back(offset_of(*next));
    if (got.back() == 7777) break;
  }
  EXPECT_GE(got.size() - 1, kept);
  EXPECT_LE(got.size() - 1, kept + 1);
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    if (i < velto::runner::shell_input_capacity) {
      EXPECT_EQ(got[i], i);
    }
    if (i > 0) {
      EXPECT_LT(got[i - 1], got[i]);
    }
  }
}

TEST(ShellFeed, DroppingItEndsTheShellsInputEvenWithAForwarderWaiting) {
  Runtime rt;
  auto [tx, rx] = velto::runner::make_shell_input_channel();
  {
    ShellFeed feed(std::move(tx), rt.executor(), 1);
    for (std::uint64_t i = 0; i < 40; ++i) feed.push(ShellAck{i});
  }
  // What was already in the channel drains; then the input ends.
  std::size_t received = 0;
  for (;;) {
    auto got = rt.block_on(rx.recv());
    if (!got) break;
    EXPECT_EQ(offset_of(*got), received);
    ++received;
  }
  EXPECT_GE(received, velto::runner::shell_input_capacity);
  EXPECT_LT(received, 40u);
}

TEST(ShellFeed, InputForAnEndedShellIsDropped) {
  Runtime rt;
  auto [tx, rx] = velto::runner::make_shell_input_channel();
  ShellFeed feed(std::move(tx), rt.executor(), 1);
  { auto gone = std::move(rx); }
  for (std::uint64_t i = 0; i < 100; ++i) feed.push(ShellAck{i});  // neither waits nor throws
}

TEST(ShellFeed, BoundsTheQueuedTerminalInputInBytes) {
  Runtime rt;
  auto [tx, rx] = velto::runner::make_shell_input_channel();
  ShellFeed feed(std::move(tx), rt.executor(), 1);
  // Far fewer messages than the count bound, far more bytes than the byte bound; the shell
  // takes nothing meanwhile.
  const std::size_t piece = 64 * 1024;
  const std::size_t pushed = 400;
  for (std::size_t i = 0; i < pushed; ++i) {
    feed.push(velto::runner::ShellData{std::vector<std::uint8_t>(piece, 'p')});
  }
  feed.push(ShellAck{1});  // other input still fits: it carries no terminal bytes

  std::size_t bytes = 0;
  bool acked = false;
  while (!acked) {
    auto next = rt.block_on(rx.recv());
    ASSERT_TRUE(next);
    if (const auto* data = std::get_if<velto::runner::ShellData>(&*next)) {
      bytes += data->bytes.size();
    } else {
      acked = true;
    }
  }
  // The channel's 16, the byte bound, and one more in the forwarder's hands.
  EXPECT_LE(bytes, (velto::runner::shell_input_capacity + 1) * piece + shell_overflow_byte_limit);
  EXPECT_GE(bytes, shell_overflow_byte_limit);
}

// A large paste into a shell that takes nothing: one warning at once, and the rest summed up
// instead of a line for each dropped piece.
TEST(ShellFeed, AFloodOfDroppedInputIsWarnedOnceAndSummedUp) {
  velto::testing::LogCapture log;
  Runtime rt;
  auto [tx, rx] = velto::runner::make_shell_input_channel();
  constexpr std::string_view warning = "shell input queue is full, dropping input";
  {
    ShellFeed feed(std::move(tx), rt.executor(), 3);
    const std::size_t piece = 64 * 1024;
    for (std::size_t i = 0; i < 400; ++i) {
      feed.push(velto::runner::ShellData{std::vector<std::uint8_t>(piece, 'p')});
    }
    // A piece larger than the queue holds is dropped the same way.
    feed.push(
        velto::runner::ShellData{std::vector<std::uint8_t>(shell_overflow_byte_limit + 1, 'q')});
    ASSERT_EQ(log.count(warning), 1u);
    EXPECT_EQ(log.count("id=3 times=1"), 1u);
  }
  // Closed: what was dropped since the first line, in one more.
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    if (line.find(warning) != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u);
  const auto times = lines[1].find("times=");
  ASSERT_NE(times, std::string::npos) << lines[1];
  EXPECT_GE(std::stoul(lines[1].substr(times + 6)), 300u) << lines[1];
}

// The shells of a session share one budget for the input they hold: a message counts until
// it is gone (here: taken and dropped), and past the budget any shell's input is dropped.
TEST(ShellFeed, TheSessionsShellsShareOneBudgetForHeldInput) {
  Runtime rt;
  const HeldInput held(250);
  auto [tx_a, rx_a] = velto::runner::make_shell_input_channel();
  auto [tx_b, rx_b] = velto::runner::make_shell_input_channel();
  ShellFeed a(std::move(tx_a), rt.executor(), 1, nullptr, held);
  ShellFeed b(std::move(tx_b), rt.executor(), 2, nullptr, held);
  const auto hundred = [](char c) {
    return velto::runner::ShellData{std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(c))};
  };
  a.push(hundred('a'));
  b.push(hundred('b'));
  b.push(hundred('c'));  // past the budget: dropped
  b.push(ShellAck{1});   // carries no terminal bytes: still taken
  {
    auto first = rx_a.try_recv();  // taken and gone: its bytes count no more
    ASSERT_EQ(first.status, velto::rt::TryRecvStatus::ok);
    EXPECT_EQ(text_of(*first.value), std::string(100, 'a'));
  }
  b.push(hundred('d'));

  std::vector<std::string> got;
  for (auto next = rx_b.try_recv(); next.status == velto::rt::TryRecvStatus::ok;
       next = rx_b.try_recv()) {
    got.push_back(std::holds_alternative<ShellAck>(*next.value) ? "ack" : text_of(*next.value));
  }
  EXPECT_EQ(got, (std::vector<std::string>{std::string(100, 'b'), "ack", std::string(100, 'd')}));
}

TEST(ShellFeed, KeystrokesGoStraightIntoTheTerminalUnlessQueuedInputIsAheadOfThem) {
  Runtime rt;
  RawPty pty;
  ASSERT_TRUE(pty.master);
  auto direct = std::make_shared<velto::runner::DirectInput>();
  auto [tx, rx] = velto::runner::make_shell_input_channel();
  ShellFeed feed(std::move(tx), rt.executor(), 1, direct);

  // Before the terminal is up, input waits in the channel.
  feed.push(data_of("early"));
  direct->open(pty.input());
  // Behind it, so in the channel too, in order.
  feed.push(data_of("-1"));
  EXPECT_EQ(pty.arrived(), "");
  EXPECT_EQ(text_of(*rx.try_recv().value), "early");
  EXPECT_EQ(text_of(*rx.try_recv().value), "-1");
  direct->finish();  // the shell task wrote both
  direct->finish();

  // Nothing queued: written at once, nothing for the shell task.
  feed.push(data_of("ab"));
  EXPECT_EQ(pty.arrived(), "ab");
  EXPECT_EQ(rx.try_recv().status, velto::rt::TryRecvStatus::empty);

  // A size queued ahead holds later keystrokes behind it until the shell task applied it.
  feed.push(velto::runner::ShellResize{30, 100});
  feed.push(data_of("cd"));
  EXPECT_EQ(pty.arrived(), "");
  EXPECT_TRUE(std::holds_alternative<velto::runner::ShellResize>(*rx.try_recv().value));
  EXPECT_EQ(text_of(*rx.try_recv().value), "cd");
  direct->finish();
  direct->finish();
  feed.push(data_of("ef"));
  EXPECT_EQ(pty.arrived(), "ef");

  // The shell ended: its input is dropped.
  direct->close();
  feed.push(data_of("gh"));
  EXPECT_EQ(pty.arrived(), "");
  EXPECT_EQ(rx.try_recv().status, velto::rt::TryRecvStatus::empty);
}
