/*
 * Drives the opencode tracker against SQLite databases built by OpencodeDb. Each test writes
 * sessions, messages and parts, then polls through a Tracker that carries the read position, seen
 * parts, message snapshots and announced children from one poll to the next, and compares the
 * events' one-line summaries. The scenarios cover the order and kinds of events over many polls,
 * reverts, forks and sub-agents, rows or databases that cannot be read, a locked database, a view
 * put in place of a table, the per-poll row share and directory matching. The part conversion, the
 * revert diff and the log labels are also tested directly, without polling.
 */
#include "tracker/opencode.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/logging.hpp"
#include "support/opencode_db.hpp"
#include "tracker/opencode_parts.hpp"
#include "tracker/types.hpp"
#include "util/sqlite.hpp"

namespace opencode = velto::tracker::opencode;
namespace types = velto::tracker::types;
namespace sqlite = velto::sqlite;
using nlohmann::json;
using std::chrono_literals::operator""ms;

namespace {

using velto::testing::OpencodeDb;
using velto::testing::TempDir;

// Part data of the given kind carrying a text; kind "reasoning" gives the thinking parts, and the
// default gives ordinary text parts.
json text_part(const char* text, const char* type = "text") {
  return {{"type", type}, {"text", text}};
}

// Message data with only a role, used where a message carries no model and no error.
const json user = {{"role", "user"}};
const json assistant = {{"role", "assistant"}};

// "event_type session [<parent] data"
std::string summary(const types::TrackerEvent& e) {
  std::string s = e.event_type + " " + e.session_id;
  if (e.parent_session_id) s += " <" + *e.parent_session_id;
  return s + " " + e.data;
}

std::vector<std::string> summaries(const std::vector<types::TrackerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(summary(e));
  return out;
}

// The tracker's side: the poller state kept between polls.
struct Tracker {
  // Directory a session must match to be read; nullopt reads every session. The tests' brace
  // initialiser fills this and then the position's since_ms, so Tracker{dir, 1000} starts reading
  // at 1000 ms.
  std::optional<std::string> filter;
  opencode::ReadPosition position;
  opencode::SeenParts seen;
  opencode::MessageSnapshots snapshots;
  opencode::AnnouncedChildren announced;

  // poll_db is given seen, snapshots and announced as they stand, and only the position is
  // replaced from result.next, so the next poll resumes where this one stopped.
  std::vector<types::TrackerEvent> poll(const std::filesystem::path& db) {
    auto result = opencode::poll_db(db, filter, position, seen, snapshots, announced);
    position = std::move(result.next);
    return std::move(result.events);
  }

  // Lists one session's snapshot in its stored order, each id tagged ":u" for a user message and
  // ":a" otherwise; a session with no snapshot gives an empty list.
  std::vector<std::string> snapshot_ids(const std::string& session) const {
    std::vector<std::string> out;
    if (const auto it = snapshots.find(session); it != snapshots.end()) {
      for (const auto& e : it->second) out.push_back(e.id + (e.is_user ? ":u" : ":a"));
    }
    return out;
  }
};

// Captures log lines as "<level> <text>" while it lives.
class LogCapture {
 public:
  // The 64-entry ring keeps only the latest 64 formatted lines, and "%l %v" writes the level name
  // before the message, as in "warning failed to prepare ...". The sink is attached both to a new
  // default logger and to velto::log, and the tracker's own logger is raised to trace so its debug
  // lines are captured too.
  LogCapture()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)),
        previous_(spdlog::default_logger()) {
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    velto::log::add_sink(sink_);
    tracker_level_ = tracker_logger_->level();
    tracker_logger_->set_level(spdlog::level::trace);
  }
  // Undoes the constructor in reverse: the tracker logger gets back its level, the sink is removed
  // and the earlier default logger returns.
  ~LogCapture() {
    tracker_logger_->set_level(tracker_level_);
    velto::log::remove_sink(sink_);
    spdlog::set_default_logger(previous_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
  // Initialised before the constructor body runs, and the body then saves its level into
  // tracker_level_, so the info default below is always overwritten.
  velto::log::Logger tracker_logger_ = velto::log::get("velto::tracker::opencode");
  spdlog::level::level_enum tracker_level_ = spdlog::level::info;
};

// rfind with start 0 can only match at the front, so this is a prefix test: a captured line passes
// when it begins with want, whatever follows.
bool contains_line(const std::vector<std::string>& lines, const std::string& want) {
  for (const auto& l : lines) {
    if (l.rfind(want, 0) == 0) return true;
  }
  return false;
}

// Runs a scripted session step by step: each step writes rows, polls once with the state kept from
// earlier steps, and expects exactly the listed summaries, every event with agent opencode and the
// tracker's directory.
TEST(OpencodePoll, ScriptedSessionAcrossPolls) {
  OpencodeDb db;
  const std::string dir = "/home/u/proj";
  db.session("ses_main", dir);
  // Reading starts at 1000 ms: p_old, written at 999, is never reported, while p_u1 at 1000 is.
  Tracker tracker{dir, 1000};

  struct Step {
    const char* what;
    std::function<void()> script;
    std::vector<std::string> want;
  };
  // An assistant message naming its model; the session_start event it yields carries modelID as
  // model and providerID as version.
  const json model_msg = {{"role", "assistant"},
                          {"model", {{"modelID", "gpt-x"}, {"providerID", "openai"}}}};
  const std::string model_event =
      R"(session_start ses_main {"model":"gpt-x","type":"session_start","version":"openai"})";
  const std::vector<Step> steps = {
      {"user/assistant exchange; a tool still running; empty and malformed parts wait",
       [&] {
         // In this step the empty text part p_a1 and the unparsable p_bad give nothing yet, and
         // the running tool gives only its call.
         db.message("u1", "ses_main", 999, user);
         db.part("p_old", "u1", 999, text_part("before the tracker"));
         db.part("p_u1", "u1", 1000, text_part("hello"));
         db.message("a1", "ses_main", 1001, model_msg);
         db.part("p_r1", "a1", 1002, text_part("let me look", "reasoning"));
         db.part("p_a1", "a1", 1003, text_part(""));
         db.part("p_t1", "a1", 1004,
                 {{"type", "tool"},
                  {"tool", "bash"},
                  {"callID", "call_1"},
                  {"state", {{"status", "running"}, {"input", {{"command", "ls"}}}}}});
         db.part_raw("p_bad", "a1", 1005, 1005, "{oops");
       },
       {R"(user_message ses_main {"text":"hello","type":"user_message"})", model_event,
        R"(thinking ses_main {"text":"let me look","type":"thinking"})",
        R"(tool_call ses_main {"call_id":"call_1","tool_input":{"command":"ls"},"tool_name":"bash","type":"tool_call"})"}},
      {"the tool completes (result only), the text arrives, the step finishes",
       [&] {
         // Filling p_a1 reports its text now, and the completed tool yields only its result
         // because its call was told in the first step. The step-finish with reason stop gives
         // token usage, with cache.read as cached, and then the turn's end.
         db.update_part("p_a1", 1006, text_part("Here it is"));
         db.update_part("p_t1", 1007,
                        {{"type", "tool"},
                         {"tool", "bash"},
                         {"callID", "call_1"},
                         {"state",
                          {{"status", "completed"},
                           {"input", {{"command", "ls"}}},
                           {"output", "a.txt\nb.txt"}}}});
         db.part("p_s1", "a1", 1008,
                 {{"type", "step-finish"},
                  {"reason", "stop"},
                  {"cost", 0.25},
                  {"tokens", {{"input", 10}, {"output", 5}, {"cache", {{"read", 3}}}}}});
       },
       {model_event,
        R"(assistant_message ses_main {"text":"Here it is","type":"assistant_message"})",
        R"(tool_result ses_main {"call_id":"call_1","is_error":false,"output":"a.txt\nb.txt","type":"tool_result"})",
        R"(token_usage ses_main {"cached":3,"cost":0.25,"input":10,"output":5,"type":"token_usage"})",
        R"(turn_complete ses_main {"type":"turn_complete"})"}},
      {"nothing new", [] {}, {}},
      {"another tool starts: the poll's first row of the message reports its model",
       [&] {
         // A pending tool counts as started: its call is told, preceded by the model event.
         db.part("p_t3", "a1", 1009,
                 {{"type", "tool"},
                  {"tool", "grep"},
                  {"callID", "call_3"},
                  {"state", {{"status", "pending"}, {"input", {{"pattern", "x"}}}}}});
       },
       {model_event,
        R"(tool_call ses_main {"call_id":"call_3","tool_input":{"pattern":"x"},"tool_name":"grep","type":"tool_call"})"}},
      {"it completes alone: its result, and nothing it reported already",
       [&] {
         // Only the status and output change, so the result is the one new event; neither the call
         // nor the model event comes again.
         db.update_part(
             "p_t3", 1010,
             {{"type", "tool"},
              {"tool", "grep"},
              {"callID", "call_3"},
              {"state",
               {{"status", "completed"}, {"input", {{"pattern", "x"}}}, {"output", "x.txt"}}}});
       },
       {R"(tool_result ses_main {"call_id":"call_3","is_error":false,"output":"x.txt","type":"tool_result"})"}},
      {"an aborted message with an aborted tool: one abort report for its two parts",
       [&] {
         db.message("u2", "ses_main", 1010, user);
         db.part("p_u2", "u2", 1010, text_part("edit it"));
         // The abort of a2 is told once, right after the user message and before any of a2's
         // parts: an interrupt with reason message_aborted, then the turn's end.
         db.message("a2", "ses_main", 1011,
                    {{"role", "assistant"}, {"error", {{"name", "MessageAbortedError"}}}});
         // The tool in error gives its call, a result flagged as error with the error text as
         // output, and a tool_aborted interrupt naming the tool.
         db.part("p_t2", "a2", 1011,
                 {{"type", "tool"},
                  {"tool", "edit"},
                  {"callID", "call_2"},
                  {"state",
                   {{"status", "error"},
                    {"input", {{"file", "x"}}},
                    {"error", "Tool execution aborted"}}}});
         db.part("p_a2", "a2", 1012, text_part("partial"));
       },
       {R"(user_message ses_main {"text":"edit it","type":"user_message"})",
        R"(interrupt ses_main {"reason":"message_aborted","type":"interrupt"})",
        R"(turn_complete ses_main {"type":"turn_complete"})",
        R"(tool_call ses_main {"call_id":"call_2","tool_input":{"file":"x"},"tool_name":"edit","type":"tool_call"})",
        R"(tool_result ses_main {"call_id":"call_2","is_error":true,"output":"Tool execution aborted","type":"tool_result"})",
        R"(interrupt ses_main {"reason":"tool_aborted","tool_name":"edit","type":"interrupt"})",
        R"(assistant_message ses_main {"text":"partial","type":"assistant_message"})"}},
      {"a sub-agent session is announced before its first part",
       [&] {
         // A parent plus a title ending in "(@explore subagent)" makes a sub-agent. The parent
         // session gets subagent_start with agent type explore and the title before that suffix as
         // prompt, then comes the child's session_start, and the child's events name the parent
         // after '<'.
         db.session("ses_child", dir, "ses_main", "Find callers (@explore subagent)");
         db.message("c1", "ses_child", 1020, assistant);
         db.part("p_c1", "c1", 1020, text_part("found 3"));
       },
       {R"(subagent_start ses_main {"agent_id":"ses_child","agent_type":"explore","prompt":"Find callers","type":"subagent_start"})",
        R"(session_start ses_child <ses_main {"type":"session_start"})",
        R"(assistant_message ses_child <ses_main {"text":"found 3","type":"assistant_message"})"}},
      {"the sub-agent's later parts keep their parent",
       [&] { db.part("p_c2", "c1", 1021, text_part("done")); },
       {R"(assistant_message ses_child <ses_main {"text":"done","type":"assistant_message"})"}},
      {"forks found by title, in the same directory only; a fork of a fork goes to the origin",
       [&] {
         // Outside the filtered directory, so never read, though its title matches.
         db.session("ses_decoy", "/elsewhere", std::nullopt, "Refactor parser");
         // The origin has no messages and gets no events; it is only the target of the fork links.
         db.session("ses_base", dir, std::nullopt, "Refactor parser");
         db.session("ses_fork1", dir, std::nullopt, "Refactor parser (fork #1)");
         // A fork of a fork is linked to ses_base, not to ses_fork1.
         db.session("ses_fork2", dir, std::nullopt, "Refactor parser (fork #1) (fork #1)");
         // The upper-case suffix is not taken as a fork mark: this session reports only its
         // message.
         db.session("ses_caps", dir, std::nullopt, "Refactor parser (FORK #2)");
         // Each fork's fork_start carries the origin after '<', while the fork's own user message
         // has no parent.
         db.message("f1", "ses_fork1", 1030, user);
         db.part("p_f1", "f1", 1030, text_part("go"));
         db.message("f2", "ses_fork2", 1031, user);
         db.part("p_f2", "f2", 1031, text_part("go"));
         db.message("f3", "ses_caps", 1032, user);
         db.part("p_f3", "f3", 1032, text_part("go"));
       },
       {R"(fork_start ses_fork1 <ses_base {"forked_from_session":"ses_base","type":"fork_start"})",
        R"(user_message ses_fork1 {"text":"go","type":"user_message"})",
        R"(fork_start ses_fork2 <ses_base {"forked_from_session":"ses_base","type":"fork_start"})",
        R"(user_message ses_fork2 {"text":"go","type":"user_message"})",
        R"(user_message ses_caps {"text":"go","type":"user_message"})"}},
      {"one more turn",
       [&] {
         // a3 has no parts, so this turn yields only the user message.
         db.message("u3", "ses_main", 1040, user);
         db.part("p_u3", "u3", 1040, text_part("again"));
         db.message("a3", "ses_main", 1041, assistant);
       },
       {R"(user_message ses_main {"text":"again","type":"user_message"})"}},
      {"the last turn is rolled back and the user writes anew: the revert comes first",
       [&] {
         // Parts go first, then their messages: a rollback of u3 and a3, which the next poll tells
         // as a revert with messages_removed 2 before the new user message.
         db.exec("DELETE FROM part WHERE message_id IN ('u3', 'a3')");
         db.exec("DELETE FROM message WHERE id IN ('u3', 'a3')");
         db.message("u4", "ses_main", 1050, user);
         db.part("p_u4", "u4", 1050, text_part("instead"));
       },
       {R"(revert ses_main {"messages_removed":2,"type":"revert"})",
        R"(user_message ses_main {"text":"instead","type":"user_message"})"}},
      {"a message with malformed data neither stops the snapshot nor looks like a roll-back",
       [&] { db.message_raw("m_bad", "ses_main", 1005, "{not json"); },
       {}},
  };

  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.script();
    const auto events = tracker.poll(db.path());
    EXPECT_EQ(summaries(events), step.want);
    for (const auto& e : events) {
      EXPECT_EQ(e.agent, "opencode");
      EXPECT_EQ(e.cwd, dir);
    }
    // Only the rollback step begins with a revert; its stamp of 1049 is one less than the 1050 of
    // p_u4, which is also that poll's last event.
    if (!events.empty() && events.front().event_type == "revert") {
      // Just before the poll's first event of that session.
      EXPECT_EQ(events.front().timestamp, types::iso8601_from_millis(1049));
      EXPECT_EQ(events.back().timestamp, types::iso8601_from_millis(1050));
    }
  }
  // The position ends at the newest part update read, p_u4's 1050.
  EXPECT_EQ(tracker.position.since_ms, 1050);
  // The snapshot is in creation order over the whole run: m_bad, written at 1005 with unreadable
  // data, sits between a1 and u2 as a non-user entry, and the rolled-back u3 and a3 are gone.
  EXPECT_EQ(tracker.snapshot_ids("ses_main"),
            (std::vector<std::string>{"u1:u", "a1:a", "m_bad:a", "u2:u", "a2:a", "u4:u"}));
}

// A tool seen running, then its message aborted: the abort is news when the part changes, and
// is told once however often the part changes afterwards.
TEST(OpencodePoll, AMessageAbortedWhileItsToolRunsIsReportedOnce) {
  OpencodeDb db;
  const std::string dir = "/home/u/proj";
  db.session("ses_main", dir);
  Tracker tracker{dir, 1000};
  // Builds the bash tool part in a given status, adding an error text only when one is given.
  const auto tool = [](const char* status, std::optional<const char*> error = std::nullopt) {
    json state = {{"status", status}, {"input", {{"command", "sleep 60"}}}};
    if (error) state["error"] = *error;
    return json{{"type", "tool"}, {"tool", "bash"}, {"callID", "call_9"}, {"state", state}};
  };
  db.message("a9", "ses_main", 1001, assistant);
  db.part("p_t9", "a9", 1001, tool("running"));
  EXPECT_EQ(
      summaries(tracker.poll(db.path())),
      (std::vector<std::string>{
          R"(tool_call ses_main {"call_id":"call_9","tool_input":{"command":"sleep 60"},"tool_name":"bash","type":"tool_call"})"}));

  // Aborted while the tool still shows as running: the abort alone is new.
  const json aborted = {{"role", "assistant"}, {"error", {{"name", "MessageAbortedError"}}}};
  // Rewriting the message alone leaves the part's update time as it was, so the part is then
  // updated at 1002, still running, and the changed part brings the abort into the next poll.
  db.exec("UPDATE message SET data = '" + aborted.dump() + "' WHERE id = 'a9'");
  db.update_part("p_t9", 1002, tool("running"));
  EXPECT_EQ(summaries(tracker.poll(db.path())),
            (std::vector<std::string>{
                R"(interrupt ses_main {"reason":"message_aborted","type":"interrupt"})",
                R"(turn_complete ses_main {"type":"turn_complete"})"}));

  // The tool's end follows; the abort is not told again.
  db.update_part("p_t9", 1003, tool("error", "Tool execution aborted"));
  // The tool's end brings its result flagged as error and a tool_aborted interrupt naming bash.
  EXPECT_EQ(
      summaries(tracker.poll(db.path())),
      (std::vector<std::string>{
          R"(tool_result ses_main {"call_id":"call_9","is_error":true,"output":"Tool execution aborted","type":"tool_result"})",
          R"(interrupt ses_main {"reason":"tool_aborted","tool_name":"bash","type":"interrupt"})"}));
}

// A session whose directory is longer than SQLite's LIKE pattern limit makes the directory
// match fail when a query reaches that session's rows.
std::string overlong_directory() { return "/" + std::string(60000, 'x'); }

// A row that cannot be read is passed over; the rows around it, and those that come later, are
// read as if it were not there.
TEST(OpencodePoll, AnUnreadableRowIsPassedOver) {
  struct Case {
    const char* name;
    std::string directory;  // of the session the unreadable part belongs to
    std::string data;       // that part's data
  };
  // 9 << 20 is 9437184 characters, a text over the length limit the case is named for.
  const std::string too_long_text = text_part(std::string(9 << 20, 'x').c_str()).dump();
  const std::vector<Case> cases = {
      {"directory too long to match", overlong_directory(), text_part("fail").dump()},
      {"value over the length limit", "/w", too_long_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpencodeDb db;
    db.session("ses_ok", "/w");
    // The unreadable part belongs to this session, made unreadable either by the session's
    // directory or by the part's data.
    db.session("ses_bad", c.directory);
    db.message("m1", "ses_ok", 1, user);
    db.message("m2", "ses_bad", 2, user);
    db.message("m3", "ses_ok", 3, user);
    // In creation order: a late update, the unreadable row, then an earlier update.
    db.part_raw("p_late", "m1", 1, 500, text_part("late").dump());
    // Arguments are id, message, creation time, update time and data: p_fail is created between
    // the other two, and its update of 300 falls between theirs.
    db.part_raw("p_fail", "m2", 2, 300, c.data);
    db.part_raw("p_early", "m3", 3, 200, text_part("early").dump());
    // Starting at 100, all three updates are after the bound. The events come in creation order,
    // late before early, and the position moves to the newest update, 500.
    Tracker tracker{"/w", 100};

    EXPECT_EQ(summaries(tracker.poll(db.path())),
              (std::vector<std::string>{
                  R"(user_message ses_ok {"text":"late","type":"user_message"})",
                  R"(user_message ses_ok {"text":"early","type":"user_message"})"}));
    EXPECT_EQ(tracker.position.since_ms, 500);

    // A later row is read as usual, so the failed row left nothing that holds the reading back.
    db.message("m4", "ses_ok", 4, user);
    db.part_raw("p_next", "m4", 4, 600, text_part("next").dump());
    EXPECT_EQ(
        summaries(tracker.poll(db.path())),
        (std::vector<std::string>{R"(user_message ses_ok {"text":"next","type":"user_message"})"}));
  }
}

// A snapshot read that stops at a row it cannot read must not be taken for a rollback of the rows
// it never reached.
TEST(OpencodePoll, SnapshotReadBrokenOffReportsNoRevert) {
  OpencodeDb db;
  db.session("ses_ok", "/w");
  db.message("m1", "ses_ok", 1, user);
  db.message("m3", "ses_ok", 3, assistant);
  Tracker tracker{"/w", 100};
  // Messages without parts give no events but are recorded in the snapshot.
  EXPECT_TRUE(tracker.poll(db.path()).empty());
  EXPECT_EQ(tracker.snapshot_ids("ses_ok"), (std::vector<std::string>{"m1:u", "m3:a"}));

  // m2, created at 2, lies between m1 and m3 in a session whose directory breaks the match, so a
  // read stopping there would see ses_ok without m3. The snapshot stays as it was, and no revert
  // is told.
  db.session("ses_long", overlong_directory());
  db.message("m2", "ses_long", 2, user);
  EXPECT_TRUE(tracker.poll(db.path()).empty());
  EXPECT_EQ(tracker.snapshot_ids("ses_ok"), (std::vector<std::string>{"m1:u", "m3:a"}));

  // With ses_long moved out of the filter the read completes again. The real removal of m3, an
  // assistant message, is then told as a revert with messages_removed 0, as in RevertDetection's
  // case without a user message.
  db.exec("UPDATE session SET directory = '/other' WHERE id = 'ses_long'");
  db.exec("DELETE FROM message WHERE id = 'm3'");
  const auto events = tracker.poll(db.path());
  EXPECT_EQ(summaries(events),
            (std::vector<std::string>{R"(revert ses_ok {"messages_removed":0,"type":"revert"})"}));
}

// A poll blocked by another connection's lock reports nothing and keeps its position, so the rows
// written under the lock are read by a later poll.
TEST(OpencodePoll, LockedDatabaseLosesNothing) {
  OpencodeDb db;
  db.session("ses", "/w");
  db.message("m1", "ses", 10, user);
  // Reading from 0; the first poll sees only a message and gives no events.
  Tracker tracker{"/w", 0};
  EXPECT_TRUE(tracker.poll(db.path()).empty());

  // The test's own connection takes an exclusive lock, and its write of p1 stays uncommitted until
  // COMMIT.
  db.exec("BEGIN EXCLUSIVE");
  db.part("p1", "m1", 10, text_part("while locked"));
  LogCapture log;
  EXPECT_TRUE(tracker.poll(db.path()).empty());  // waits out the busy time-out, then gives up
  EXPECT_EQ(tracker.position.since_ms, 0);
  EXPECT_TRUE(contains_line(log.lines(),
                            R"(warning failed to prepare opencode query err="database is locked")"))
      << testing::PrintToString(log.lines());
  db.exec("COMMIT");

  // After the commit the part is read, and the position moves to its update time, 10.
  EXPECT_EQ(summaries(tracker.poll(db.path())),
            (std::vector<std::string>{
                R"(user_message ses {"text":"while locked","type":"user_message"})"}));
  EXPECT_EQ(tracker.position.since_ms, 10);
}

// Neither a missing file nor a file that is not a database gives events or moves the position. The
// first is logged at debug level and the second as a warning.
TEST(OpencodePoll, UnreadableDatabaseYieldsNothing) {
  TempDir dir;
  LogCapture log;
  Tracker tracker{std::nullopt, 42};
  EXPECT_TRUE(tracker.poll(dir.path() / "missing.db").empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.db"));  // read-only: never created
  EXPECT_TRUE(contains_line(
      log.lines(), R"(debug failed to open opencode db err="unable to open database file")"));

  // 4096 bytes of 'j': the open succeeds, and the file is rejected only when the query is
  // prepared.
  std::ofstream(dir.path() / "junk.db") << std::string(4096, 'j');
  EXPECT_TRUE(tracker.poll(dir.path() / "junk.db").empty());
  EXPECT_TRUE(contains_line(
      log.lines(), R"(warning failed to prepare opencode query err="file is not a database")"));
  EXPECT_EQ(tracker.position.since_ms, 42);
}

// The tracker after one poll and the events it gave, from a thread of its own, so that a poll
// that never ends shows as a failure: none after a generous wait. That thread is then left
// to run, with its own copy of the state, until the test program ends.
std::optional<std::pair<Tracker, std::vector<types::TrackerEvent>>> poll_in_time(
    Tracker tracker, const std::filesystem::path& db) {
  // The promise is shared with the thread, so it outlives this function when the wait runs out and
  // the detached thread sets its value later.
  auto done =
      std::make_shared<std::promise<std::pair<Tracker, std::vector<types::TrackerEvent>>>>();
  auto polled = done->get_future();
  // The tracker is moved into the thread, which polls with that copy; the resulting state comes
  // back only through the promise.
  std::thread([tracker = std::move(tracker), db, done]() mutable {
    auto events = tracker.poll(db);
    done->set_value({std::move(tracker), std::move(events)});
  }).detach();
  // After 30 seconds without a result, the poll counts as never ending and nullopt is returned.
  if (polled.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
  return polled.get();
}

// A sandboxed shell can rewrite the database. A view in the place of a table, here one over an
// endless recursive query, must not hold the tracker's tick: such a database is not read.
TEST(OpencodePoll, AViewInPlaceOfATableIsRefusedUnread) {
  // One case per table: the named table is dropped and replaced by a view with the same columns.
  struct Case {
    std::string table;
    const char* columns;  // of the view's rows, as the table's
  };
  const Case cases[] = {
      {"part",
       R"('p' || x AS id, 'm1' AS message_id, 'ses' AS session_id, x AS time_created, x AS time_updated, '{"type":"text","text":"hi"}' AS data)"},
      {"message", R"('m' || x AS id, 'ses' AS session_id, x AS time_created, '{}' AS data)"},
      {"session", R"('s' || x AS id, '/w' AS directory, NULL AS parent_id, NULL AS title)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    OpencodeDb db;
    db.session("ses", "/w");
    db.message("m1", "ses", 10, user);
    db.part("p1", "m1", 10, text_part("hi"));
    // Rows that no query would take, so that a read of the view costs only time.
    db.exec("DROP TABLE " + c.table + "; CREATE VIEW " + c.table +
            " AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT " +
            c.columns + " FROM c WHERE x < 0");
    LogCapture log;
    // The recursion has no end and its WHERE clause never holds, so a read of the view would not
    // return; the poll must still end within poll_in_time's wait.
    const auto polled = poll_in_time(Tracker{"/w", 0}, db.path());
    // ASSERT stops this case on a time-out, before polled is dereferenced.
    ASSERT_TRUE(polled) << "the poll did not end";
    EXPECT_TRUE(polled->second.empty());
    // A refused database leaves the position at 0 and records no snapshot.
    EXPECT_EQ(polled->first.position.since_ms, 0);
    EXPECT_TRUE(polled->first.snapshots.empty());
    EXPECT_TRUE(contains_line(log.lines(),
                              R"(warning refusing opencode db why=")" + c.table + R"( is a view")"))
        << testing::PrintToString(log.lines());
  }
}

// More rows than one poll takes: the next poll goes on after the last one taken, under the
// same bound, so a row updated before that bound but created later is not lost; and a row of
// the first poll that changes meanwhile is read again once the read is through.
TEST(OpencodePoll, APollTakesAtMostItsShareOfRowsAndTheNextGoesOn) {
  OpencodeDb db;
  db.session("ses", "/w");
  db.message("m1", "ses", 1, user);
  // rows is the per-poll share, and the part times below are built from it.
  const auto rows = static_cast<std::int64_t>(opencode::rows_per_poll);
  // Created 1..rows and updated late, the first still empty; then one created last.
  db.part_raw("p1", "m1", 1, rows + 1, text_part("").dump());
  // Parts p2 to p<rows> are created at 2..rows and updated at rows + 2..2 * rows, after p1's
  // update at rows + 1. Together with p1 they fill exactly one share, so p_last, created at rows +
  // 1 but updated at 2, is left for the next poll.
  db.exec("WITH RECURSIVE c(x) AS (SELECT 2 UNION ALL SELECT x + 1 FROM c WHERE x < " +
          std::to_string(rows) + ") INSERT INTO part SELECT 'p' || x, 'm1', 'ses', x, " +
          std::to_string(rows) + R"( + x, '{"type":"text","text":"hi"}' FROM c)");
  db.part_raw("p_last", "m1", rows + 1, 2, text_part("last").dump());
  // Starting at 1, every part's update is after the bound.
  Tracker tracker{"/w", 1};

  // One share of rows less p1, whose text is still empty; the position stays at 1 while the read
  // is unfinished.
  EXPECT_EQ(tracker.poll(db.path()).size(), opencode::rows_per_poll - 1);
  EXPECT_EQ(tracker.position.since_ms, 1);
  // The first part gets its text, then the last one is written to.
  db.exec(R"(UPDATE part SET data = '{"type":"text","text":"filled"}', time_updated = )" +
          std::to_string(2 * rows + 1) + " WHERE id = 'p1'");
  // p1 now has update 2 * rows + 1, just past the newest update of the first share, and p_last
  // moves to 3 * rows.
  db.exec("UPDATE part SET time_updated = " + std::to_string(3 * rows) + " WHERE id = 'p_last'");
  // The second poll carries on after the first share and finds p_last, while p1's new text waits
  // because it changed after the read began.
  EXPECT_EQ(
      summaries(tracker.poll(db.path())),
      (std::vector<std::string>{R"(user_message ses {"text":"last","type":"user_message"})"}));
  // The read is through: the position moves to 2 * rows, the newest update of the first share, and
  // no resume point is kept.
  EXPECT_EQ(tracker.position.since_ms, 2 * rows);
  EXPECT_FALSE(tracker.position.after.has_value());

  // p1, now past the position, is read again with its filled text, together with the new part;
  // p_last's text was told in the second poll and does not come again.
  db.part_raw("p_new", "m1", rows + 2, 3 * rows + 1, text_part("new").dump());
  EXPECT_EQ(summaries(tracker.poll(db.path())),
            (std::vector<std::string>{R"(user_message ses {"text":"filled","type":"user_message"})",
                                      R"(user_message ses {"text":"new","type":"user_message"})"}));
}

// A session matches when its directory equals the filter, lies below it or lies above it, on whole
// path components. LIKE makes the comparison ignore ASCII case, and '_' and '%' count only as
// themselves on either side.
TEST(OpencodePoll, DirectoryMatching) {
  struct Case {
    const char* filter;
    const char* session_dir;
    bool matches;
  };
  const Case cases[] = {
      {"/home/u/proj", "/home/u/proj", true},      // equal
      {"/home/u/proj", "/home/u/proj/sub", true},  // below
      {"/home/u/proj", "/home/u", true},           // above
      {"/home/u/proj", "/HOME/U/proj/sub", true},  // LIKE ignores ASCII case
      {"/home/u/proj", "/home/u/project", false},  // a longer name is no child
      {"/home/u/proj", "/home/u/pro", false},
      {"/home/u/my_app", "/home/u/my_app/sub", true},
      {"/home/u/my_app", "/home/u/myXapp/sub", false},  // '_' in the filter is literal
      {"/home/u/myXapp/sub", "/home/u/my_app", false},  // ... and in the session's directory
      {"/home/u/100%", "/home/u/100x/sub", false},
      {"/home/u/100%/a", "/home/u/100%", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " vs " + c.session_dir);
    OpencodeDb db;
    db.session("ses", c.session_dir);
    db.message("m", "ses", 1, user);
    db.part("p", "m", 1, text_part("hi"));
    Tracker tracker{c.filter, 0};
    // A matching session gives its one part as an event and gets a snapshot; a session that does
    // not match gives neither.
    EXPECT_EQ(tracker.poll(db.path()).size(), c.matches ? 1u : 0u);
    EXPECT_EQ(tracker.snapshots.contains("ses"), c.matches);
  }
}

// Without a filter, both sessions in different directories give their part and get a snapshot.
TEST(OpencodePoll, NoFilterReadsEverySession) {
  OpencodeDb db;
  db.session("a", "/one");
  db.session("b", "/two");
  db.message("ma", "a", 1, user);
  db.message("mb", "b", 2, user);
  db.part("pa", "ma", 1, text_part("x"));
  db.part("pb", "mb", 2, text_part("y"));
  Tracker tracker{std::nullopt, 0};
  EXPECT_EQ(tracker.poll(db.path()).size(), 2u);
  EXPECT_EQ(tracker.snapshots.size(), 2u);
}

// A child whose title lacks "subagent" is a fork, told with fork_start, and its own messages carry
// no parent. The child titled with it is a sub-agent of agent type general with an empty prompt,
// and its events carry the parent.
TEST(OpencodePoll, ChildWithParentButNoSubagentTitleIsAFork) {
  OpencodeDb db;
  db.session("ses_parent", "/w");
  db.session("ses_child", "/w", "ses_parent", "cleanup");
  db.session("ses_sub", "/w", "ses_parent", "cleanup subagent");
  db.message("m1", "ses_child", 1, user);
  db.message("m2", "ses_sub", 2, user);
  db.part("p1", "m1", 1, text_part("a"));
  db.part("p2", "m2", 2, text_part("b"));
  Tracker tracker{"/w", 0};
  EXPECT_EQ(
      summaries(tracker.poll(db.path())),
      (std::vector<std::string>{
          R"(fork_start ses_child <ses_parent {"forked_from_session":"ses_parent","type":"fork_start"})",
          R"(user_message ses_child {"text":"a","type":"user_message"})",
          R"(subagent_start ses_parent {"agent_id":"ses_sub","agent_type":"general","prompt":"","type":"subagent_start"})",
          R"(session_start ses_sub <ses_parent {"type":"session_start"})",
          R"(user_message ses_sub <ses_parent {"text":"b","type":"user_message"})"}));
}

// Converts single parts directly: each case gives a part, its message's role and the expected
// events, all stamped from 1234 ms and carrying the session, directory and parent passed in.
TEST(OpencodeParts, PartToEvents) {
  struct Case {
    const char* what;
    json part;
    const char* role;
    std::vector<std::string> want;  // "event_type data"
  };
  // One character over each cap: text is cut to 20000 characters and tool output to 10000, each
  // followed by "...".
  const std::string long_text(20001, 'a');
  const std::string long_output(10001, 'o');
  // Any role other than user gives an assistant message, and missing tool fields become "unknown",
  // "" and null. A completed tool without output gives no result, and an error without text gives
  // "Error". A step-finish whose reason is not stop gives no turn end, with negative or fractional
  // counts read as 0 and a missing cost as 0.0. Other kinds and a non-object part give nothing.
  const Case cases[] = {
      {"user text",
       text_part("hi"),
       "user",
       {R"(user_message {"text":"hi","type":"user_message"})"}},
      {"other role's text",
       text_part("hi"),
       "unknown",
       {R"(assistant_message {"text":"hi","type":"assistant_message"})"}},
      {"empty text", text_part(""), "user", {}},
      {"long text is cut",
       text_part(long_text.c_str()),
       "assistant",
       {R"(assistant_message {"text":")" + long_text.substr(0, 20000) +
        R"(...","type":"assistant_message"})"}},
      {"reasoning",
       text_part("hmm", "reasoning"),
       "assistant",
       {R"(thinking {"text":"hmm","type":"thinking"})"}},
      {"tool without fields",
       {{"type", "tool"}},
       "assistant",
       {R"(tool_call {"call_id":"","tool_input":null,"tool_name":"unknown","type":"tool_call"})"}},
      {"tool completed without output",
       {{"type", "tool"}, {"tool", "read"}, {"callID", "c"}, {"state", {{"status", "completed"}}}},
       "assistant",
       {R"(tool_call {"call_id":"c","tool_input":null,"tool_name":"read","type":"tool_call"})"}},
      {"tool output is cut",
       {{"type", "tool"},
        {"tool", "read"},
        {"callID", "c"},
        {"state", {{"status", "completed"}, {"input", {1, 2}}, {"output", long_output}}}},
       "assistant",
       {R"(tool_call {"call_id":"c","tool_input":[1,2],"tool_name":"read","type":"tool_call"})",
        R"(tool_result {"call_id":"c","is_error":false,"output":")" + long_output.substr(0, 10000) +
            R"(...","type":"tool_result"})"}},
      {"tool error without text",
       {{"type", "tool"}, {"tool", "bash"}, {"state", {{"status", "error"}}}},
       "assistant",
       {R"(tool_call {"call_id":"","tool_input":null,"tool_name":"bash","type":"tool_call"})",
        R"(tool_result {"call_id":"","is_error":true,"output":"Error","type":"tool_result"})"}},
      {"step-finish not stopping, odd counts",
       {{"type", "step-finish"},
        {"reason", "tool-calls"},
        {"tokens", {{"input", -3}, {"output", 1.5}, {"cache", {{"read", 7}}}}}},
       "assistant",
       {R"(token_usage {"cached":7,"cost":0.0,"input":0,"output":0,"type":"token_usage"})"}},
      {"step-finish without tokens",
       {{"type", "step-finish"}, {"reason", "stop"}},
       "assistant",
       {R"(turn_complete {"type":"turn_complete"})"}},
      {"other kinds", {{"type", "step-start"}}, "assistant", {}},
      {"no kind", json::array(), "assistant", {}},
  };
  // Given to every case, so every event must carry this parent as passed in.
  const std::optional<std::string> parent = "ses_parent";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto events = opencode::part_to_events(c.part, c.role, "ses", "/d", 1234, parent);
    std::vector<std::string> got;
    for (const auto& e : events) {
      got.push_back(e.event_type + " " + e.data);
      // 1234 ms after the epoch is 1.234 seconds into 1970-01-01, in UTC.
      EXPECT_EQ(e.timestamp, "1970-01-01T00:00:01.234Z");
      EXPECT_EQ(e.session_id, "ses");
      EXPECT_EQ(e.cwd, "/d");
      EXPECT_EQ(e.parent_session_id, parent);
    }
    EXPECT_EQ(got, c.want);
  }
}

// diff_message_snapshots compares each stored session list with the messages now in the database
// and replaces the list with what it finds.
TEST(OpencodeParts, RevertDetection) {
  struct Case {
    const char* what;
    std::vector<opencode::MessageSnapshotEntry> previous;
    std::vector<const char*> current;  // ids; a leading 'u' marks a user message
    std::optional<int> messages_removed;
  };
  const std::vector<opencode::MessageSnapshotEntry> four = {
      {"u1", true}, {"a1", false}, {"u2", true}, {"a2", false}};
  // Traced: in "last turn removed" the region runs from u2, the first missing message, to the end,
  // so u2 and a2 give 2. In "a gap" u2 is again the first missing, so the region is still u2 and
  // a2 though a2 remains. A region of only assistant messages counts 0, and growth or an empty
  // previous list gives no revert.
  const Case cases[] = {
      {"last turn removed", four, {"u1", "a1"}, 2},
      {"a gap: the region runs from the first removed message", four, {"u1", "a2"}, 2},
      {"growth only", {{"u1", true}, {"a1", false}}, {"u1", "a1", "u2"}, std::nullopt},
      {"no user message in the region", {{"u1", true}, {"a1", false}, {"a2", false}}, {"u1"}, 0},
      {"empty previous list", {}, {"u1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpencodeDb db;
    db.session("ses", "/d");
    std::int64_t created = 0;
    for (const char* id : c.current) {
      // Creation times 1, 2, ... keep the messages in list order.
      db.message(id, "ses", ++created, id[0] == 'u' ? user : assistant);
    }
    // "gone" has no messages in the database, so its snapshot must be left as it was.
    opencode::MessageSnapshots snapshots{{"ses", c.previous}, {"gone", c.previous}};
    // Opened read-only with no busy wait.
    sqlite::Db reader(db.path(), sqlite::OpenMode::read_only, 0ms);
    const auto events = opencode::diff_message_snapshots(reader, std::string("/d"), snapshots);
    if (c.messages_removed) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(summary(events[0]),
                "revert ses {\"messages_removed\":" + std::to_string(*c.messages_removed) +
                    ",\"type\":\"revert\"}");
      EXPECT_EQ(events[0].cwd, "/d");
    } else {
      EXPECT_TRUE(events.empty());
    }
    // Whatever the diff found, the session's snapshot becomes the current ids in order.
    ASSERT_EQ(snapshots["ses"].size(), c.current.size());
    for (std::size_t i = 0; i < c.current.size(); ++i) {
      EXPECT_EQ(snapshots["ses"][i].id, c.current[i]);
    }
    EXPECT_EQ(snapshots["gone"].size(), c.previous.size());  // absent sessions keep theirs
  }
}

TEST(OpencodeParts, LogLabels) {
  // short_id keeps at most six characters, turn_label wraps a user message's first eight
  // characters in USER(...), and compact_label prefixes a non-user id's short form with "a:".
  EXPECT_EQ(opencode::short_id("msg_0123456789"), "msg_01");
  EXPECT_EQ(opencode::short_id("ab"), "ab");
  EXPECT_EQ(opencode::turn_label({"msg_0123456789", true}), "USER(msg_0123)");
  EXPECT_EQ(opencode::compact_label({"msg_0123456789", false}), "a:msg_01");
}

}  // namespace
