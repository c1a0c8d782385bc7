#include "runner/shell_input.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"

using namespace velto::runner;

TEST(ShellInputChannel, SeventeenthSendWaitsUntilTheShellTakesOne) {
  velto::testing::run_async([]() -> boost::asio::awaitable<void> {
    auto ch = make_shell_input_channel();
    for (std::uint64_t i = 0; i < shell_input_capacity; ++i) co_await ch.tx.send(ShellAck{i});
    bool sent = false;
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](ShellInputSender tx, bool& sent) -> boost::asio::awaitable<void> {
          co_await tx.send(ShellResize{.rows = 24, .cols = 80});
          sent = true;
        }(ch.tx, sent),
        boost::asio::detached);
    co_await velto::testing::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(sent);
    auto first = co_await ch.rx.recv();
    EXPECT_EQ(std::get<ShellAck>(*first).offset, 0u);
    co_await velto::testing::yield_now();
    co_await velto::testing::yield_now();
    EXPECT_TRUE(sent);
    ch.tx.reset();
    std::size_t rest = 0;
    while (auto msg = co_await ch.rx.recv()) ++rest;
    EXPECT_EQ(rest, shell_input_capacity);  // 15 acks and the resize, then closed
  });
}
