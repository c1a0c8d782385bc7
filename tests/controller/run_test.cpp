// The run loop: back-off, the end of the session, close and the shutdown race.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <thread>

#include "controller/controller.hpp"
#include "controller/detail/backoff.hpp"
#include "diagnostic/store.hpp"
#include "support/diagnostic_log.hpp"
#include "support/fake_session_server.hpp"
#include "support/loopback.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "transport/status.hpp"

using namespace velto::controller;
using namespace std::chrono_literals;
using velto::rt::Runtime;
using velto::testing::FakeSessionServer;
using velto::testing::LogCapture;
using velto::testing::RunningSession;
using velto::testing::session_options;
using velto::testing::StreamRecord;

namespace {

bool streams_reach(FakeSessionServer& server, std::size_t n) {
  return server.wait_until([&](const std::vector<StreamRecord>& s) { return s.size() >= n; }, 30s);
}

std::vector<std::string> lines_with(LogCapture& log, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::vector<velto::diagnostic::DiagnosticEvent> diagnostic_events() {
  return velto::testing::process_diagnostic_events();
}

}  // namespace

TEST(Backoff, QuickFailuresDoubleUpToSixteenAndALongLivedOneResets) {
  struct Step {
    bool lived_long;
    std::uint32_t delay;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"six quick failures",
       {{false, 1}, {false, 2}, {false, 4}, {false, 8}, {false, 16}, {false, 16}}},
      {"a long-lived failure resets", {{false, 1}, {false, 2}, {false, 4}, {true, 1}, {false, 2}}},
      {"long-lived first", {{true, 1}, {false, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::uint32_t counter = 0;
    for (const auto& step : c.steps) {
      const auto next = backoff_step(counter, step.lived_long);
      EXPECT_EQ(next.delay_units, step.delay);
      counter = next.counter + 1;  // the run loop counts the wait
    }
  }
  // A stream that lived out its lifetime leaves the counter alone: after three quick
  // failures the next quick one waits 8.
  EXPECT_EQ(backoff_step(3, false).delay_units, 8u);
  EXPECT_EQ(backoff_step(1000, false).delay_units, 16u);
}

TEST(RunLoop, FailedStreamsAreRetriedWithTheBackoffTable) {
  velto::testing::process_diagnostic_log();
  LogCapture log;
  FakeSessionServer server;
  server.fail_next_streams(4, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  Runtime rt;
  auto c = rt.block_on(Controller::create(session_options(server)));
  RunningSession session(rt, c);
  ASSERT_TRUE(streams_reach(server, 5));
  ASSERT_TRUE(velto::testing::wait_for_received(server, pb::ClientUpdate::kSessionAttach, 1));
  session.stop();
  const auto lines = lines_with(log, "disconnected, retrying in ");
  ASSERT_EQ(lines.size(), 4u);
  const char* delays[] = {"1s...", "2s...", "4s...", "8s..."};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(lines[i].find(delays[i]), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(R"(err="status: Unavailable, message: \"down\"")"), std::string::npos);
  }
  const auto events = diagnostic_events();
  std::size_t retries = 0;
  for (const auto& e : events) {
    if (e.category == "connection" && e.message == "disconnected, retrying in 1s") ++retries;
  }
  EXPECT_GE(retries, 1u);
}

TEST(RunLoop, EndsWhenTheServerSaysTheSessionIsGone) {
  velto::testing::process_diagnostic_log();
  LogCapture log;
  FakeSessionServer server;
  server.fail_next_streams(
      1, grpc::Status(grpc::StatusCode::NOT_FOUND, "could not find the requested session"));
  Runtime rt;
  auto c = rt.block_on(Controller::create(session_options(server)));
  RunningSession session(rt, c);
  ASSERT_TRUE(session.ended_by_itself(30s));
  EXPECT_EQ(log.count("session no longer exists, exiting"), 1u);
  EXPECT_EQ(log.count("disconnected"), 0u);
  // The newest event of the session is the end (other tests of this process write too).
  std::optional<velto::diagnostic::DiagnosticEvent> last;
  for (const auto& e : diagnostic_events()) {
    if (e.category == "session") last = e;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->level, "error");
  EXPECT_EQ(last->message, "session no longer exists");
}

TEST(RunLoop, ConnectionAndResolverFailuresAreRetriedNotTakenForAGoneSession) {
  LogCapture log;
  FakeSessionServer server;
  // A resolver's "not found" comes from the transport, not from the server.
  server.fail_next_streams(2, grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                           "DNS resolution failed: Domain name not found"));
  Runtime rt;
  auto c = rt.block_on(Controller::create(session_options(server)));
  {
    RunningSession session(rt, c);
    ASSERT_TRUE(streams_reach(server, 3));
    EXPECT_FALSE(session.ended_by_itself(50ms));
  }
  // Nothing listens: retried for as long as it takes.
  const velto::testing::RefusingPort nobody;
  c.identity.origin = nobody.url();
  RunningSession session(rt, c);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (log.count("disconnected, retrying in") < 5 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(log.count("disconnected, retrying in"), 5u);
  EXPECT_FALSE(session.ended_by_itself(10ms));
  EXPECT_EQ(log.count("session no longer exists"), 0u);
}

TEST(Close, SendsNameAndTokenOnAFreshConnectionOrFailsWithTheStatus) {
  FakeSessionServer server;
  Runtime rt;
  auto c = rt.block_on(Controller::create(session_options(server)));
  rt.block_on(c.close());
  ASSERT_EQ(server.close_requests().size(), 1u);
  EXPECT_EQ(server.close_requests()[0].name(), "test-session");
  EXPECT_EQ(server.close_requests()[0].token(), "test-token");

  server.set_close_status(grpc::Status(grpc::StatusCode::INTERNAL, "close failed"));
  try {
    rt.block_on(c.close());
    ADD_FAILURE() << "closed";
  } catch (const velto::transport::StatusError& e) {
    EXPECT_EQ(e.code(), velto::transport::StatusCode::internal);
  }
}

TEST(ShutdownRace, SigtermEndsTheRaceAndTheSessionIsStillClosed) {
  FakeSessionServer server;
  Runtime rt;
  velto::rt::ShutdownSignals signals(rt.executor());
  auto c = rt.block_on(Controller::create(session_options(server)));
  auto race = asio::co_spawn(rt.executor(), run_until_shutdown(c, signals), asio::use_future);
  ASSERT_TRUE(velto::testing::wait_for_received(server, pb::ClientUpdate::kSessionAttach, 1));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(race.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(race.get(), SessionEnd::signal);
  rt.block_on(c.close());
  EXPECT_EQ(server.close_requests().size(), 1u);
}

TEST(ShutdownRace, AGoneSessionEndsTheRaceByItself) {
  FakeSessionServer server;
  server.fail_next_streams(1, grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"));
  Runtime rt;
  velto::rt::ShutdownSignals signals(rt.executor());
  auto c = rt.block_on(Controller::create(session_options(server)));
  EXPECT_EQ(rt.block_on(run_until_shutdown(c, signals)), SessionEnd::session_gone);
}

// Publishing the session's variables runs on the blocking pool and runs on when the run is
// cancelled. Here it starts only after the controller is gone; a job that read the controller
// itself would read freed memory (the sanitizer build stops there).
TEST(RunLoop, ACancelledRunLeavesNoJobThatReadsTheController) {
  FakeSessionServer server;
  Runtime rt(velto::rt::RuntimeOptions{.blocking_threads = 1});
  auto options = session_options(server);
  options.enable_readers = true;
  auto c = std::make_unique<Controller>(rt.block_on(Controller::create(options)));
  // The pool's one thread is held, so the run's first job waits behind it.
  std::promise<void> release;
  velto::rt::spawn_blocking(rt.executor(), [held = release.get_future().share()] { held.wait(); });
  {
    RunningSession session(rt, *c);
    std::this_thread::sleep_for(100ms);  // lets the run reach its first job
  }
  c.reset();
  release.set_value();
  // The pool runs its jobs in order: once this one ran, so did the run's.
  auto done = [] {};
  rt.block_on(velto::rt::run_blocking(std::move(done)));
  EXPECT_EQ(server.stream_count(), 0u);
}
