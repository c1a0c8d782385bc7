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
#include <type_traits>

#include "rt/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = velto::rt;

// An owner of a value that tasks wait for, as the runtime's users keep one; its waiters carry a
// number as their mark when List is a MarkedWaiterList.
template <class List>
struct Owner : std::enable_shared_from_this<Owner<List>> {
  std::mutex mu;
  std::optional<int> value;
  List waiters;

  auto ready() {
    return [this]() -> typename List::Answer {
      if (!value) return std::nullopt;
      return std::tuple<int>(*value);
    };
  }
};

using Plain = rt::WaiterList<int>;
using Marked = rt::MarkedWaiterList<int, int>;

// One task's wait: how it waits, and what it has come to ("waiting", a value, "aborted").
struct Task {
  asio::cancellation_signal signal;
  std::string outcome = "waiting";
};

enum class Way { wait, quietly, to_the_end, leaves };

template <class List>
asio::awaitable<void> wait_on(std::shared_ptr<Owner<List>> owner, Way way, int mark, Task& task) {
  const auto ready = owner->ready();
  auto& list = owner->waiters;
  try {
    if constexpr (std::is_same_v<List, Plain>) {
      if (way == Way::wait) {
        task.outcome = std::to_string(co_await list.wait(owner, owner->mu, ready));
      } else if (way == Way::to_the_end) {
        task.outcome = std::to_string(co_await list.wait_to_the_end(owner->mu, ready));
      } else if (way == Way::leaves) {
        // Leaving, it hands the first one behind it 9.
        const auto withdrawn = [owner] {
          return [next = owner->waiters.take_first()]() mutable { next.wake(9); };
        };
        task.outcome =
            std::to_string(co_await list.wait_or_withdraw(owner, owner->mu, ready, withdrawn));
      } else {
        const auto [error, v] = co_await list.wait_quietly(owner, owner->mu, ready);
        task.outcome = error == asio::error::operation_aborted ? "aborted" : std::to_string(v);
      }
    } else {
      if (way == Way::wait) {
        task.outcome = std::to_string(co_await list.wait(mark, owner, owner->mu, ready));
      } else if (way == Way::to_the_end) {
        task.outcome = std::to_string(co_await list.wait_to_the_end(mark, owner->mu, ready));
      } else {
        const auto [error, v] = co_await list.wait_quietly(mark, owner, owner->mu, ready);
        task.outcome = error == asio::error::operation_aborted ? "aborted" : std::to_string(v);
      }
    }
  } catch (const boost::system::system_error& e) {
    task.outcome = e.code() == asio::error::operation_aborted ? "aborted" : "failed";
  }
}

// Runs the steps, one a line, on one worker (each step runs once the tasks it woke have run):
//   wait|quietly|to_the_end NAME [M]  a task starts waiting that way, marked M (a marked list)
//   leaves NAME                       (a plain list) it waits, and wakes the first one still
//                                     waiting with 9 when its wait is withdrawn
//   cancel NAME                       its wait is cancelled
//   set V                             the value becomes V, nobody is woken
//   all V / first V                   every waiter / the first still waiting is woken with V
//   upto M V / head M V               (a marked list) every waiter marked M or less / the first
//                                     still waiting when it is marked M or less, woken with V
// and returns each task's outcome, "a=3 b=aborted", with "first V" and "head M V" adding
// "none" when they took nobody, and "left N" at the end when N are still enlisted.
template <class List = Plain>
std::string run(const std::string& steps) {
  rt::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto owner = std::make_shared<Owner<List>>();
  std::map<std::string, Task> tasks;
  std::string outcomes, extra;
  auto script = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::istringstream lines(steps);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string verb, arg;
      int number = 0;  // a wait's mark, or the value that upto/head wake with
      words >> verb >> arg >> number;
      if (verb == "wait" || verb == "quietly" || verb == "to_the_end" || verb == "leaves") {
        const Way way = verb == "wait"         ? Way::wait
                        : verb == "quietly"    ? Way::quietly
                        : verb == "to_the_end" ? Way::to_the_end
                                               : Way::leaves;
        Task& task = tasks[arg];
        asio::co_spawn(ex, wait_on(owner, way, number, task),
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
      } else if (verb == "upto" || verb == "head") {
        const int most = std::stoi(arg);
        const auto within = [most](int m) { return m <= most; };
        rt::Wakeups<int> wake;
        rt::Wakeup<int> one;
        if constexpr (std::is_same_v<List, Marked>) {
          std::lock_guard lock(owner->mu);
          if (verb == "upto") {
            wake = owner->waiters.take_if(within);
          } else {
            one = owner->waiters.take_first_if(within);
            if (!one) extra += " none";
          }
        } else {
          ADD_FAILURE() << "a plain list has no marks: " << line;
        }
        wake.wake(number);
        one.wake(number);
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
      if (!owner->waiters.empty()) extra += " left " + std::to_string(owner->waiters.size());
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
      {"wait a\nset 5", "a=waiting left 1"},
      {"wait a\nwait b\nall 3", "a=3 b=3"},
      // The first still waiting, in the order they came; a withdrawn one is passed over.
      {"wait a\nwait b\nfirst 1", "a=1 b=waiting left 1"},
      {"wait a\nwait b\ncancel a\nfirst 1\nfirst 2", "a=aborted b=1 none"},
      {"first 1", " none"},
      // Cancelled, a wait throws, a quiet one reports it; one woken is no longer withdrawn.
      {"wait a\nquietly b\ncancel a\ncancel b\nall 3", "a=aborted b=aborted"},
      {"wait a\nall 3\ncancel a", "a=3"},
      // A wait to the end outlasts its cancellation.
      {"to_the_end a\ncancel a\nfirst 4", "a=4"},
      // What a withdrawn waiter leaves to do runs once, and only when it is withdrawn.
      {"leaves a\nwait b\ncancel a", "a=aborted b=9"},
      {"leaves a\nwait b\nfirst 1\ncancel a", "a=1 b=waiting left 1"},
  };
  for (const Row& row : rows) EXPECT_EQ(run(row.steps), row.outcomes) << row.steps;
}

TEST(WaiterList, MarkedWaitersAreTakenByTheirMarks) {
  struct Row {
    const char* steps;
    const char* outcomes;
  };
  const Row rows[] = {
      // Every waiter whose mark a change serves, wherever it stands; the others wait on.
      {"wait a 3\nwait b 1\nwait c 5\nupto 3 7", "a=7 b=7 c=waiting left 1"},
      {"wait a 3\nwait b 1\nwait c 5\nupto 0 7", "a=waiting b=waiting c=waiting left 3"},
      // Only the head, and only when it fits: nobody passes one that came before it.
      {"wait a 5\nwait b 1\nhead 3 7", "a=waiting b=waiting none left 2"},
      {"wait a 1\nwait b 5\nhead 3 7\nhead 3 8", "a=7 b=waiting none left 1"},
      // A withdrawn head no longer holds back the one behind it.
      {"wait a 5\nwait b 1\ncancel a\nhead 3 7", "a=aborted b=7"},
      {"quietly a 2\ncancel a\nupto 9 7", "a=aborted"},
      // A state already there answers at once, whatever the mark.
      {"set 4\nwait a 9", "a=4"},
      {"to_the_end a 1\ncancel a\nupto 1 6", "a=6"},
  };
  for (const Row& row : rows) EXPECT_EQ(run<Marked>(row.steps), row.outcomes) << row.steps;
}

}  // namespace
