// The outbox's rules on their own, as rows of steps: what it takes from the outgoing channel,
// what leaves it for a request channel, what waits for the next stream and in which order.
#include "controller/outbox.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace velto::controller {
namespace {

// A message written as the rows write it: "pong 5", "shell 2" (its output), "attach", "report"
// (a tool-state report), "keepalive".
pb::ClientUpdate message(const std::string& text) {
  std::istringstream in(text);
  std::string kind;
  std::uint64_t n = 0;
  in >> kind >> n;
  pb::ClientUpdate u;
  if (kind == "pong") {
    u.set_pong(n);
  } else if (kind == "shell") {
    u.mutable_terminal_output()->set_id(static_cast<std::uint32_t>(n));
    u.mutable_terminal_output()->set_data("x");
  } else if (kind == "attach") {
    u.set_session_attach("name,token");
  } else if (kind == "report") {
    u.set_tool_state_report("{}");
  }
  return u;
}

std::string text_of(const pb::ClientUpdate& u) {
  switch (u.client_message_case()) {
    case pb::ClientUpdate::kPong:
      return "pong " + std::to_string(u.pong());
    case pb::ClientUpdate::kTerminalOutput:
      return "shell " + std::to_string(u.terminal_output().id());
    case pb::ClientUpdate::kSessionAttach:
      return "attach";
    case pb::ClientUpdate::kToolStateReport:
      return "report";
    default:
      return "keepalive";
  }
}

// Messages separated by ", ".
std::deque<pb::ClientUpdate> messages(const std::string& list) {
  std::deque<pb::ClientUpdate> out;
  std::size_t from = 0;
  while (from < list.size()) {
    const auto comma = list.find(", ", from);
    out.push_back(message(list.substr(from, comma - from)));
    if (comma == std::string::npos) break;
    from = comma + 2;
  }
  return out;
}

struct Row {
  const char* rule;
  std::size_t room;  // messages the request channel takes before it is full
  std::vector<std::string> steps;
  // What the steps answered, in order, the silent ones left out.
  std::string answers;
};

// Steps:
//   out <msg>      a message into the outgoing channel
//   gone           the outgoing channel's last sender goes
//   take           the outbox takes from the outgoing channel: took / none / error
//   hand           the oldest carried message into the request channel: ok / full / closed
//   read           the request channel's next message
//   closed         the request channel's receiver closes
//   drop           the oldest carried message is dropped
//   carry <msg>    an answer waits for the next stream
//   back <msgs>    what a stream that ended had not written comes back
//   fits <n>       whether n more answers may wait: yes / no
//   carried        the carried messages, oldest first
std::string run(const Row& row) {
  auto [output_tx, output_rx] = rt::make_channel<pb::ClientUpdate>(8);
  std::optional<rt::Sender<pb::ClientUpdate>> out(std::move(output_tx));
  auto [requests, request_rx] = rt::make_channel<pb::ClientUpdate>(row.room);
  Outbox outbox(std::move(output_rx));
  std::vector<std::string> answers;
  for (const auto& step : row.steps) {
    const auto space = step.find(' ');
    const auto verb = step.substr(0, space);
    const auto rest = space == std::string::npos ? std::string() : step.substr(space + 1);
    if (verb == "out") {
      EXPECT_EQ(out->try_send(message(rest)), rt::TrySend::ok) << step;
    } else if (verb == "gone") {
      out.reset();
    } else if (verb == "take") {
      try {
        answers.emplace_back(outbox.take() ? "took" : "none");
      } catch (const Error&) {
        answers.emplace_back("error");
      }
    } else if (verb == "hand") {
      const char* const words[] = {"ok", "full", "closed"};
      answers.emplace_back(words[static_cast<int>(outbox.hand_to(requests))]);
    } else if (verb == "read") {
      auto got = request_rx.try_recv();
      answers.push_back(got.status == rt::TryRecvStatus::ok ? text_of(*got.value) : "nothing");
    } else if (verb == "closed") {
      request_rx.close();
    } else if (verb == "drop") {
      outbox.drop_front();
    } else if (verb == "carry") {
      outbox.carry(message(rest));
    } else if (verb == "back") {
      outbox.carry_back(Outbox::going_on(messages(rest)));
    } else if (verb == "fits") {
      answers.emplace_back(outbox.fits(std::stoul(rest)) ? "yes" : "no");
    } else if (verb == "carried") {
      std::string list;
      for (std::size_t i = 0; i < outbox.size(); ++i) {
        list += (i ? ", " : "") + text_of(outbox.front());
        outbox.carry(std::move(outbox.front()));  // round the deque once, keeping its order
        outbox.drop_front();
      }
      answers.push_back("[" + list + "]");
    } else {
      ADD_FAILURE() << "unknown step " << step;
    }
  }
  std::string joined;
  for (const auto& a : answers) joined += (joined.empty() ? "" : " / ") + a;
  return joined;
}

const Row rows[] = {
    {"takes what the outgoing channel holds, in order, one at a time",
     4,
     {"take", "out pong 1", "out pong 2", "take", "carried", "take", "take", "carried"},
     "none / took / [pong 1] / took / none / [pong 1, pong 2]"},
    {"a message leaves only once the request channel took it",
     1,
     {"out pong 1", "out pong 2", "take", "take", "hand", "hand", "carried", "read", "hand",
      "carried"},
     "took / took / ok / full / [pong 2] / pong 1 / ok / []"},
    {"a closed request channel leaves the message for the next stream",
     4,
     {"carry pong 1", "closed", "hand", "carried"},
     "closed / [pong 1]"},
    {"what a stream handed back goes before what waited, without that stream's own messages",
     4,
     {"carry pong 3", "back attach, shell 1, report, keepalive, pong 2", "carried", "hand", "hand",
      "hand", "read", "read", "read"},
     "[shell 1, pong 2, pong 3] / ok / ok / ok / shell 1 / pong 2 / pong 3"},
    {"a dropped message is never handed",
     4,
     {"carry pong 1", "carry pong 2", "drop", "hand", "read", "read"},
     "ok / pong 2 / nothing"},
    {"answers wait for the next stream up to the bound",
     4,
     {"fits 64", "fits 65", "carry pong 1", "fits 63", "fits 64", "out pong 2", "take", "fits 62",
      "fits 63"},
     "yes / no / yes / no / took / yes / no"},
    {"an outgoing channel without senders is a fault",
     4,
     {"out pong 1", "gone", "take", "take"},
     "took / error"},
};

TEST(Outbox, Rules) {
  for (const auto& row : rows) {
    EXPECT_EQ(run(row), row.answers) << row.rule;
  }
}

}  // namespace
}  // namespace velto::controller
