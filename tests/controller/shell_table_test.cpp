// The shell table's rules on their own, as rows of steps against echo shells: which requests
// start a shell, which input reaches one, and what the shells announce in the outgoing channel.
#include "controller/shell_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "support/async.hpp"
#include "support/viewer.hpp"

namespace velto::controller {
namespace {

constexpr const char* passphrase = "tablepassword1";

// A message of the outgoing channel as the rows write it: "created 1", "created 1 admin",
// "output 1 ab" (opened as a viewer would), "closed 1".
std::string text_of(const pb::ClientUpdate& u, const testing::Viewer& viewer) {
  switch (u.client_message_case()) {
    case pb::ClientUpdate::kShellCreated: {
      const auto& c = u.shell_created();
      return "created " + std::to_string(c.id()) + (c.is_admin() ? " admin" : "") +
             (c.has_history_scope() ? " scope=" + c.history_scope() : "");
    }
    case pb::ClientUpdate::kTerminalOutput: {
      const auto& o = u.terminal_output();
      return "output " + std::to_string(o.id()) + " " +
             viewer.open_output(o.id(), o.offset(), o.data());
    }
    case pb::ClientUpdate::kShellClosed:
      return "closed " + std::to_string(u.shell_closed());
    default:
      return "other " + std::to_string(u.client_message_case());
  }
}

// A table of echo shells whose outgoing channel the test reads.
struct Table {
  rt::Runtime rt;
  testing::Viewer viewer{std::string("https://example.test/s/t#") + passphrase};
  std::optional<ShellTable> shells;  // made with the channel below
  rt::Receiver<pb::ClientUpdate> outgoing = make();

  rt::Receiver<pb::ClientUpdate> make() {
    auto [tx, rx] = rt::make_channel<pb::ClientUpdate>(64);
    SessionIdentity session{
        .origin = "https://example.test", .secret = passphrase, .key = viewer.key()};
    shells.emplace(std::nullopt, std::move(session),
                   TaskPlace{.executor = rt.executor(), .output = std::move(tx)},
                   std::make_shared<ApprovalOrder>());
    return std::move(rx);
  }

  // The next message the shells sent.
  std::string next() {
    const auto got = testing::next_within(rt, outgoing);
    return got ? text_of(*got, viewer) : "nothing";
  }

  // Carries out one action: "start 1 [admin] [scope=x]", "close 1", "type 1 text",
  // "ack 1 <offset>", "resize 1 <rows> <cols>"; its verdict ("started", "duplicate", "closed",
  // "taken", "refused"), or "" for a close.
  std::string act(const std::string& action) {
    std::istringstream in(action);
    std::string verb, rest;
    std::uint32_t id = 0;
    in >> verb >> id;
    std::getline(in >> std::ws, rest);
    if (verb == "start") {
      pb::NewShell request;
      request.set_id(id);
      request.set_x(80);
      request.set_y(24);
      std::istringstream words(rest);
      for (std::string w; words >> w;) {
        if (w == "admin") request.set_is_admin(true);
        if (w.starts_with("scope=")) request.set_history_scope(w.substr(6));
      }
      switch (shells->start(std::move(request))) {
        case ShellTable::Start::started:
          return "started";
        case ShellTable::Start::duplicate:
          return "duplicate";
        case ShellTable::Start::closed:
          return "closed";
      }
    }
    if (verb == "close") {
      shells->close(id);
      return "";
    }
    runner::ShellInput input = runner::ShellAck{0};
    if (verb == "type") {
      const auto offset = offsets[id];
      offsets[id] += rest.size();
      input = runner::ShellData{decoded(viewer.seal_input(offset, rest), offset)};
    } else if (verb == "ack") {
      input = runner::ShellAck{std::stoull(rest)};
    } else if (verb == "resize") {
      std::istringstream size(rest);
      std::uint32_t rows = 0, cols = 0;
      size >> rows >> cols;
      input = runner::ShellResize{rows, cols};
    }
    return shells->push(id, std::move(input)) ? "taken" : "refused";
  }

  // What a shell's feed is handed is what the dispatch opened: the plain keystrokes.
  std::vector<std::uint8_t> decoded(const std::string& sealed, std::uint64_t offset) const {
    return viewer.key().open(encrypt::input_stream, offset, sealed);
  }

  std::map<std::uint32_t, std::uint64_t> offsets;
};

// One action, its verdict, and the messages the shells send upon it, in order.
struct Step {
  std::string action;
  std::string verdict;
  std::vector<std::string> sent;
};

struct Case {
  const char* label;
  std::vector<Step> steps;
};

TEST(ShellTable, StartEachIdOnceAndFeedOnlyRunningShells) {
  const Case cases[] = {
      {"a shell is announced, echoes its input and ends when closed",
       {{"start 1 scope=proj", "started", {"created 1 scope=proj"}},
        {"type 1 ab", "taken", {"output 1 ab"}},
        {"resize 1 30 100", "taken", {}},
        {"ack 1 2", "taken", {}},
        {"type 1 c", "taken", {"output 1 c"}},
        {"close 1", "", {"closed 1"}}}},
      {"an admin's shell says so",
       {{"start 4 admin", "started", {"created 4 admin"}}, {"close 4", "", {"closed 4"}}}},
      {"a running id is not started twice",
       {{"start 1", "started", {"created 1"}},
        {"start 1 admin", "duplicate", {}},
        {"type 1 x", "taken", {"output 1 x"}},
        {"close 1", "", {"closed 1"}}}},
      {"a closed id is never started again, nor fed",
       {{"start 2", "started", {"created 2"}},
        {"close 2", "", {"closed 2"}},
        {"start 2", "closed", {}},
        {"type 2 x", "refused", {}},
        {"resize 2 24 80", "refused", {}},
        {"close 2", "", {}},
        {"start 2", "closed", {}}}},
      {"input for an id never started is refused",
       {{"type 9 x", "refused", {}},
        {"ack 9 0", "refused", {}},
        {"resize 9 24 80", "refused", {}}}},
      {"each shell's input reaches it alone",
       {{"start 1", "started", {"created 1"}},
        {"start 2", "started", {"created 2"}},
        {"type 2 to-two", "taken", {"output 2 to-two"}},
        {"type 1 to-one", "taken", {"output 1 to-one"}},
        {"close 2", "", {"closed 2"}},
        {"type 1 still", "taken", {"output 1 still"}},
        {"close 1", "", {"closed 1"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Table t;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.action);
      EXPECT_EQ(t.act(step.action), step.verdict);
      for (const auto& expected : step.sent) EXPECT_EQ(t.next(), expected);
    }
    // Every shell the case started has ended and said so: nothing else was sent.
    EXPECT_EQ(t.outgoing.try_recv().status, rt::TryRecvStatus::empty);
  }
}

}  // namespace
}  // namespace velto::controller
