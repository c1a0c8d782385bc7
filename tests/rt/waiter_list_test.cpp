#include "rt/waiter_list.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>

#include "rt/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = velto::rt;

// An owner of a value that tasks wait for, as the runtime's users keep one.
struct Owner : std::enable_shared_from_this<Owner> {
  std::mutex mu;
  std::optional<int> value;
  rt::WaiterList<int> waiters;

  auto ready() {
    return [this]() -> rt::WaiterList<int>::Answer {
      if (!value) return std::nullopt;
      return std::tuple<int>(*value);
    };
  }
};

// One task's wait: how it waits, and what it has come to ("waiting", a value, "aborted").
struct Task {
  asio::cancellation_signal signal;
  std::string outcome = "waiting";
};

enum class Way { wait, quietly, to_the_end };

asio::awaitable<void> wait_on(std::shared_ptr<Owner> owner, Way way, Task& task) {
  const auto ready = owner->ready();
  try {
    if (way == Way::wait) {
      task.outcome = std::to_string(co_await owner->waiters.wait(owner, owner->mu, ready));
    } else if (way == Way::to_the_end) {
      task.outcome = std::to_string(co_await owner->waiters.wait_to_the_end(owner->mu, ready));
    } else {
      const auto [error, v] = co_await owner->waiters.wait_quietly(owner, owner->mu, ready);
      task.outcome = error == asio::error::operation_aborted ? "aborted" : std::to_string(v);
    }
  } catch (const boost::system::system_error& e) {
    task.outcome = e.code() == asio::error::operation_aborted ? "aborted" : "failed";
  }
}

// Runs the steps, one a line, on one worker (each step runs once the tasks it woke have run):
//   wait|quietly|to_the_end NAME   a task starts waiting that way
//   cancel NAME                    its wait is cancelled
//   set V                          the value becomes V, nobody is woken
//   all V / first V                every waiter / the first still waiting is woken with V
// and returns each task's outcome, "a=3 b=aborted", with "first V" adding "none" when nobody
// was waiting.
std::string run(const std::string& steps) {
  rt::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto owner = std::make_shared<Owner>();
  std::map<std::string, Task> tasks;
  std::string outcomes, extra;
  auto script = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::istringstream lines(steps);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string verb, arg;
      words >> verb >> arg;
      if (verb == "wait" || verb == "quietly" || verb == "to_the_end") {
        const Way way = verb == "wait"      ? Way::wait
                        : verb == "quietly" ? Way::quietly
                                            : Way::to_the_end;
        Task& task = tasks[arg];
        asio::co_spawn(ex, wait_on(owner, way, task),
                       asio::bind_cancellation_slot(task.signal.slot(), asio::detached));
      } else if (verb == "cancel") {
        tasks.at(arg).signal.emit(asio::cancellation_type::terminal);
      } else if (verb == "set") {
        std::lock_guard lock(owner->mu);
        owner->value = std::stoi(arg);
      } else if (verb == "all") {
        rt::Wakeups<int> wake;
        {
          std::lock_guard lock(owner->mu);
          wake = owner->waiters.take_all();
        }
        wake.wake(std::stoi(arg));
      } else if (verb == "first") {
        rt::Wakeup<int> one;
        {
          std::lock_guard lock(owner->mu);
          one = owner->waiters.take_first();
        }
        if (!one) extra += " none";
        one.wake(std::stoi(arg));
      } else {
        ADD_FAILURE() << "no such step: " << line;
      }
      // The tasks this step started or woke run before the next step.
      for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
    }
    for (const auto& [name, task] : tasks) {
      outcomes += (outcomes.empty() ? "" : " ") + name + "=" + task.outcome;
    }
    // The tasks still waiting end, so that none outlives the runtime.
    rt::Wakeups<int> rest;
    {
      std::lock_guard lock(owner->mu);
      rest = owner->waiters.take_all();
    }
    rest.wake(0);
    for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
  };
  runtime.block_on(script());
  return outcomes + extra;
}

TEST(WaiterList, StepsAndOutcomes) {
  struct Row {
    const char* steps;
    const char* outcomes;
  };
  const Row rows[] = {
      // A value already there answers at once; until then a task waits for its wake-up.
      {"set 5\nwait a", "a=5"},
      {"wait a\nset 5", "a=waiting"},
      {"wait a\nwait b\nall 3", "a=3 b=3"},
      // The first still waiting, in the order they came; a withdrawn one is passed over.
      {"wait a\nwait b\nfirst 1", "a=1 b=waiting"},
      {"wait a\nwait b\ncancel a\nfirst 1\nfirst 2", "a=aborted b=1 none"},
      {"first 1", " none"},
      // Cancelled, a wait throws, a quiet one reports it; one woken is no longer withdrawn.
      {"wait a\nquietly b\ncancel a\ncancel b\nall 3", "a=aborted b=aborted"},
      {"wait a\nall 3\ncancel a", "a=3"},
      // A wait to the end outlasts its cancellation.
      {"to_the_end a\ncancel a\nfirst 4", "a=4"},
  };
  for (const Row& row : rows) EXPECT_EQ(run(row.steps), row.outcomes) << row.steps;
}

}  // namespace
