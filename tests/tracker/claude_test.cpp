/*
 * Tests drive parse_line one JSON line at a time with a ClaudeParseState that carries the session
 * ids, the last uuid, a window of recent uuids and the fork source from line to line, and they
 * check the TrackerEvent list each line yields. Fixture cases replay whole .jsonl transcripts
 * against .expected.jsonl files. The table cases each pin one rule: timestamp fallback, non-object
 * lines, fork and revert detection, the uuid window, text truncation, interrupt markers, token
 * counts, session_start, tool blocks and UTF-8 repair in event data. Each test builds its own
 * state, but within a test the same state must be passed to every line in file order.
 */
#include "tracker/claude.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/tracker_fixture.hpp"
#include "tracker/types.hpp"

namespace claude = velto::tracker::claude;
namespace types = velto::tracker::types;
using nlohmann::json;

namespace {

// Resolves the fixture folder through test_source, so a case name finds both its input file and
// its expected file.
std::filesystem::path fixture_dir() {
  return velto::testing::test_source("tracker/fixtures/claude");
}

// Feeds every line of one file through parse_line with one shared state, in file order, and
// flattens the results. State left by earlier lines, such as the last uuid or a fork source,
// shapes the events of later lines.
std::vector<types::TrackerEvent> parse_transcript(const std::filesystem::path& path,
                                                  claude::ClaudeParseState& state) {
  std::vector<types::TrackerEvent> out;
  for (const auto& line : velto::testing::read_json_lines(path)) {
    for (auto& e : claude::parse_line(line, state)) out.push_back(std::move(e));
  }
  return out;
}

// Reduces events to their type names, so sequences compare as plain string vectors.
std::vector<std::string> event_types(const std::vector<types::TrackerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event_type);
  return out;
}

// Parses the data text back to JSON, so the comparison does not depend on key order. Tests that
// care about the exact layout compare the raw string instead.
json data_of(const types::TrackerEvent& e) { return json::parse(e.data); }

// A fresh state with only a session id set. Parent, last uuid, recent uuids and fork source all
// start empty.
claude::ClaudeParseState main_state(std::string session_id = "S1") {
  claude::ClaudeParseState s;
  s.session_id = std::move(session_id);
  return s;
}

std::vector<types::TrackerEvent> parse(const json& line, claude::ClaudeParseState& state) {
  return claude::parse_line(line, state);
}

// Uses a throwaway state, for rules that depend on one line alone.
std::vector<types::TrackerEvent> parse(const json& line) {
  auto state = main_state();
  return claude::parse_line(line, state);
}

// Builds an assistant line with timestamp T. The extra keys are merged into message beside
// content, so tests can add usage, stop_reason or model.
json assistant(json content, json extra = json::object()) {
  json m = {{"content", std::move(content)}};
  m.update(extra);
  return {{"type", "assistant"}, {"timestamp", "T"}, {"message", std::move(m)}};
}

json user(json content) {
  return {{"type", "user"}, {"timestamp", "T"}, {"message", {{"content", std::move(content)}}}};
}

}  // namespace

// Subagent is parsed as session A7 under parent S1, fork as F1 and the rest as S1. expect_events
// also checks the agent, session and parent ids on every event.
TEST(ClaudeParser, FixtureTranscripts) {
  struct Case {
    const char* name;
    const char* session_id;
    std::optional<std::string> parent;
  } cases[] = {
      {"turn", "S1", std::nullopt},      {"thinking", "S1", std::nullopt},
      {"sidechain", "S1", std::nullopt}, {"subagent", "A7", "S1"},
      {"fork", "F1", std::nullopt},      {"revert", "S1", std::nullopt},
      {"progress", "S1", std::nullopt},  {"invalid", "S1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each file gets a new state, so nothing recorded for one transcript reaches the next.
    claude::ClaudeParseState state;
    state.session_id = c.session_id;
    state.parent_session_id = c.parent;
    const auto events = parse_transcript(fixture_dir() / (std::string(c.name) + ".jsonl"), state);
    velto::testing::expect_events(
        events, fixture_dir() / (std::string(c.name) + ".expected.jsonl"),
        {.agent = "claude", .session_id = c.session_id, .parent_session_id = c.parent});
  }
}

// A timestamp that is a non-empty string is kept verbatim, with no format check. A missing, empty
// or non-string one is replaced by the current time, which the test brackets between two
// now_iso8601 readings compared as strings.
TEST(ClaudeParser, TimestampRule) {
  struct Case {
    json timestamp;  // null: key left out
    std::optional<std::string> kept;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {5, std::nullopt},
      {"yesterday-ish", "yesterday-ish"},
      {"2026-01-02T03:04:05.678+02:00", "2026-01-02T03:04:05.678+02:00"},
  };
  for (const auto& c : cases) {
    json line = {{"type", "user"}, {"message", {{"content", "hi"}}}, {"cwd", 7}};
    // A null case means the key is left out, not set to a JSON null.
    if (!c.timestamp.is_null()) line["timestamp"] = c.timestamp;
    const std::string before = types::now_iso8601();
    const auto events = parse(line);
    const std::string after = types::now_iso8601();
    ASSERT_EQ(events.size(), 1u) << line;
    EXPECT_EQ(events[0].cwd, std::nullopt);  // a cwd that is not a string counts as absent
    if (c.kept) {
      EXPECT_EQ(events[0].timestamp, *c.kept);
    } else {
      EXPECT_GE(events[0].timestamp, before);
      EXPECT_LE(events[0].timestamp, after);
    }
  }
}

// A line that is not a JSON object yields no events and leaves every part of the state as it was,
// including a preset last_uuid.
TEST(ClaudeParser, ValuesThatAreNotObjectsYieldNothing) {
  for (const json& v : {json(nullptr), json(5), json("user"), json::array({1, 2})}) {
    auto state = main_state();
    state.last_uuid = "x";
    EXPECT_TRUE(parse(v, state).empty()) << v;
    EXPECT_EQ(state.last_uuid, "x");
    EXPECT_TRUE(state.recent_uuids.empty());
    EXPECT_FALSE(state.forked_from);
  }
}

// A sidechain line carrying forkedFrom.sessionId yields a single fork_start even though it has
// user content. Its uuid s1 is neither stored as last_uuid nor added to the window. The fork
// source becomes the event's parent session, and with no source message the data holds "?".
TEST(ClaudeParser, SidechainForkLineYieldsForkStartAlone) {
  auto state = main_state("abcdefghijkl");
  const json line = {{"type", "user"},
                     {"uuid", "s1"},
                     {"isSidechain", true},
                     {"timestamp", "T"},
                     {"forkedFrom", {{"sessionId", "P0"}}},
                     {"message", {{"content", "hi"}}}};
  const auto events = parse(line, state);
  ASSERT_EQ(event_types(events), std::vector<std::string>{"fork_start"});
  EXPECT_EQ(
      data_of(events[0]),
      (json{{"type", "fork_start"}, {"forked_from_session", "P0"}, {"forked_from_message", "?"}}));
  EXPECT_EQ(events[0].session_id, "abcdefghijkl");
  EXPECT_EQ(events[0].parent_session_id, "P0");
  EXPECT_EQ(state.forked_from, "P0");
  EXPECT_FALSE(state.last_uuid);
  EXPECT_TRUE(state.recent_uuids.empty());
  EXPECT_TRUE(parse(line, state).empty());  // at most one fork_start per transcript
}

// The window grows to 200 entries. The 201st string uuid trims it to the newest 101, so u101
// through u201 remain (201 - 101 + 1 = 101).
TEST(ClaudeParser, RecentUuidsKeepNewest101After201) {
  auto state = main_state();
  // Bare lines holding only a uuid are enough to record it.
  for (int i = 1; i <= 200; ++i) parse({{"uuid", "u" + std::to_string(i)}}, state);
  EXPECT_EQ(state.recent_uuids.size(), 200u);
  parse({{"uuid", 17}}, state);  // not a string: not counted
  EXPECT_EQ(state.recent_uuids.size(), 200u);
  parse({{"uuid", "u201"}}, state);
  ASSERT_EQ(state.recent_uuids.size(), 101u);
  EXPECT_EQ(state.recent_uuids.front(), "u101");
  EXPECT_EQ(state.recent_uuids.back(), "u201");
  EXPECT_EQ(state.last_uuid, "u201");
}

// 128 bytes is the longest uuid kept. A 129-byte one stays out of the window and clears last_uuid
// instead of leaving the previous value. A child whose parentUuid is that dropped id is then an
// ordinary user_message, because no last uuid exists to compare against.
TEST(ClaudeParser, AnOverLongUuidIsNotKeptAndItsChildIsNoRevert) {
  auto state = main_state();
  const std::string longest(128, 'a');
  const std::string too_long(129, 'b');
  parse({{"uuid", longest}}, state);
  parse({{"uuid", too_long}}, state);
  EXPECT_EQ(state.recent_uuids, std::vector<std::string>{longest});
  EXPECT_FALSE(state.last_uuid);

  json child = user("next");
  child["parentUuid"] = too_long;
  child["uuid"] = "c1";
  EXPECT_EQ(event_types(parse(child, state)), std::vector<std::string>{"user_message"});
  EXPECT_EQ(state.recent_uuids, (std::vector<std::string>{longest, "c1"}));
  EXPECT_EQ(state.last_uuid, "c1");
}

// With window a, b, c, d and last uuid d, a typed prompt whose parentUuid is not the last uuid is
// a revert to that parent. messages_removed is the window size minus the parent's index: b at
// index 1 gives 4 - 1 = 3, a gives 4, and a parent not in the window gives 2. There is no revert
// when the parent is d, the parentUuid is missing, only tool results are sent, the text is not a
// string, or no last uuid exists.
TEST(ClaudeParser, RevertDetection) {
  const json typed = "back";
  const json typed_array = json::array({{{"type", "text"}, {"text", "back"}}});
  const json results_only = json::array({{{"type", "tool_result"}, {"content", "x"}}});
  const json text_not_string = json::array({{{"type", "text"}, {"text", 5}}});
  struct Case {
    const char* name;
    json parent;  // null: no "parentUuid"
    json content;
    bool has_last = true;
    std::optional<int> removed = std::nullopt;
  } cases[] = {
      {"middle", "b", typed, true, 3},
      {"oldest", "a", typed_array, true, 4},
      {"unknown", "zz", typed, true, 2},
      {"previous uuid", "d", typed},
      {"no parentUuid", nullptr, typed},
      {"tool results only", "b", results_only},
      {"text that is not a string", "b", text_not_string},
      {"first prompt of a file", "b", typed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = main_state();
    // The window and last uuid are seeded directly, so each case exercises detection alone.
    state.recent_uuids = {"a", "b", "c", "d"};
    if (c.has_last) state.last_uuid = "d";
    json line = user(c.content);
    if (!c.parent.is_null()) line["parentUuid"] = c.parent;
    const auto events = parse(line, state);
    // Only the first event is inspected, so the test expects a revert to lead the line's events.
    const bool reverted = !events.empty() && events[0].event_type == "revert";
    ASSERT_EQ(reverted, c.removed.has_value());
    if (c.removed) {
      EXPECT_EQ(
          data_of(events[0]),
          (json{{"type", "revert"}, {"to_uuid", c.parent}, {"messages_removed", *c.removed}}));
    }
  }
}

// Text of up to 20000 bytes passes whole. Longer text is cut to at most 20000 bytes and gets "..."
// appended. The cut backs off to a character boundary: 19999 x's plus the two-byte e_acute make
// 20001 bytes, and cutting at 20000 would split the character, so only the 19999 x's remain.
TEST(ClaudeParser, ThinkingTextIsCutAt20000Bytes) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string text;
    std::string out;
  } cases[] = {
      {std::string(20000, 'x'), std::string(20000, 'x')},
      {std::string(20001, 'x'), std::string(20000, 'x') + "..."},
      {std::string(19999, 'x') + e_acute, std::string(19999, 'x') + "..."},
  };
  for (const auto& c : cases) {
    const auto events =
        parse(assistant(json::array({{{"type", "thinking"}, {"thinking", c.text}}})));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(data_of(events[0])["text"], c.out);
  }
}

// detect_interrupt matches the exact, case-sensitive marker anywhere in the text, and empty text
// matches nothing. The for-tool-use form adds tool_name and is reported when both forms appear in
// the order shown.
TEST(ClaudeParser, Interrupts) {
  struct Case {
    const char* text;
    std::optional<json> data;
  } cases[] = {
      {"[Request interrupted by user for tool use]",
       json{{"type", "interrupt"}, {"reason", "user_interrupt"}, {"tool_name", "tool use"}}},
      {"x [Request interrupted by user] y",
       json{{"type", "interrupt"}, {"reason", "user_interrupt"}}},
      {"[Request interrupted by user for tool use] and [Request interrupted by user]",
       json{{"type", "interrupt"}, {"reason", "user_interrupt"}, {"tool_name", "tool use"}}},
      {"[request interrupted by user]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claude::detect_interrupt(c.text), c.data) << c.text;
  }

  // Inside a user line the marker yields an interrupt followed by turn_complete, with no
  // user_message.
  const auto events = parse(user(
      json::array({{{"type", "text"}, {"text", "[Request interrupted by user for tool use]"}}})));
  EXPECT_EQ(event_types(events), (std::vector<std::string>{"interrupt", "turn_complete"}));
}

// Counts that are negative, fractional or strings become 0, while the largest unsigned 64-bit
// value is kept intact as cache_creation. A streaming line with a null stop_reason yields nothing
// even when it has usage. tool_use yields only token_usage, end_turn adds turn_complete after it,
// and a line with no usage gets no token_usage.
TEST(ClaudeParser, TokenUsageCounts) {
  const json usage = {{"input_tokens", -3},
                      {"output_tokens", 2.5},
                      {"cache_read_input_tokens", "7"},
                      {"cache_creation_input_tokens", 18446744073709551615ull}};
  struct Case {
    const char* name;
    json extra;
    std::vector<std::string> types;
  } cases[] = {
      {"streaming", {{"usage", usage}, {"stop_reason", nullptr}}, {}},
      {"no usage", {{"stop_reason", "end_turn"}}, {"turn_complete"}},
      {"stopped for a tool", {{"usage", usage}, {"stop_reason", "tool_use"}}, {"token_usage"}},
      {"finished",
       {{"usage", usage}, {"stop_reason", "end_turn"}},
       {"token_usage", "turn_complete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = parse(assistant(json::array(), c.extra));
    ASSERT_EQ(event_types(events), c.types);
    if (!events.empty() && events[0].event_type == "token_usage") {
      // Compared as exact text to pin the sorted key order and the full unsigned number.
      EXPECT_EQ(events[0].data,
                R"({"cache_creation":18446744073709551615,"cached":0,"input":0,"output":0,)"
                R"("type":"token_usage"})");
    }
  }
}

// session_start needs a string model other than "<synthetic>" (an empty model is accepted) and a
// string version. A gitBranch of the wrong type is simply left out of the data rather than
// blocking the event.
TEST(ClaudeParser, SessionStartNeedsModelAndVersion) {
  struct Case {
    json model;
    json version;
    bool yields;
  } cases[] = {
      {"claude-opus-4", "2.1.0", true}, {"", "2.1.0", true},
      {"<synthetic>", "2.1.0", false},  {"claude-opus-4", nullptr, false},
      {"claude-opus-4", 2, false},      {7, "2.1.0", false},
  };
  for (const auto& c : cases) {
    json line = assistant(json::array(), {{"model", c.model}});
    if (!c.version.is_null()) line["version"] = c.version;
    line["gitBranch"] = 3;  // not a string: left out
    const auto events = parse(line);
    EXPECT_EQ(events.size(), c.yields ? 1u : 0u) << line;
    if (c.yields) {
      EXPECT_EQ(data_of(events[0]),
                (json{{"type", "session_start"}, {"model", c.model}, {"version", c.version}}));
    }
  }
}

// Every tool_use block yields a tool_call. A missing name becomes "unknown", a missing id gives an
// empty call_id, and a missing input gives null. Write with a string file_path adds a file_change
// with action write, while Edit with a non-string path adds none. Agent adds a subagent_start
// whose agent_id is the call id, with agent_type general-purpose and the prompt taken from
// description, or empty.
TEST(ClaudeParser, ToolUseBlocks) {
  struct Case {
    const char* name;
    json block;
    std::vector<json> data;
  } cases[] = {
      {"no name",
       {{"type", "tool_use"}, {"input", {{"file_path", "/a"}}}},
       {{{"type", "tool_call"},
         {"tool_name", "unknown"},
         {"tool_input", {{"file_path", "/a"}}},
         {"call_id", ""}}}},
      {"Edit without a string path",
       {{"type", "tool_use"}, {"name", "Edit"}, {"id", "c1"}, {"input", {{"file_path", 1}}}},
       {{{"type", "tool_call"},
         {"tool_name", "Edit"},
         {"tool_input", {{"file_path", 1}}},
         {"call_id", "c1"}}}},
      {"Write",
       {{"type", "tool_use"}, {"name", "Write"}, {"id", "c2"}, {"input", {{"file_path", "/w"}}}},
       {{{"type", "tool_call"},
         {"tool_name", "Write"},
         {"tool_input", {{"file_path", "/w"}}},
         {"call_id", "c2"}},
        {{"type", "file_change"}, {"path", "/w"}, {"action", "write"}}}},
      {"Agent with a description only",
       {{"type", "tool_use"}, {"name", "Agent"}, {"id", "c3"}, {"input", {{"description", "d"}}}},
       {{{"type", "tool_call"},
         {"tool_name", "Agent"},
         {"tool_input", {{"description", "d"}}},
         {"call_id", "c3"}},
        {{"type", "subagent_start"},
         {"agent_id", "c3"},
         {"agent_type", "general-purpose"},
         {"prompt", "d"}}}},
      {"Agent without input",
       {{"type", "tool_use"}, {"name", "Agent"}},
       {{{"type", "tool_call"}, {"tool_name", "Agent"}, {"tool_input", nullptr}, {"call_id", ""}},
        {{"type", "subagent_start"},
         {"agent_id", ""},
         {"agent_type", "general-purpose"},
         {"prompt", ""}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = parse(assistant(json::array({c.block})));
    ASSERT_EQ(events.size(), c.data.size());
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(data_of(events[i]), c.data[i]);
  }
}

// The data is dumped compactly with keys sorted at every level, inside tool_input as well.
TEST(ClaudeParser, ToolCallDataTextIsCompactAndSorted) {
  const auto events = parse(
      assistant(json::array({{{"type", "tool_use"},
                              {"name", "Bash"},
                              {"id", "c"},
                              {"input", {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}}}})));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, R"({"call_id":"c","tool_input":{"a":{"b":null,"y":true},"z":1},)"
                            R"("tool_name":"Bash","type":"tool_call"})");
}

// output is taken in one of three ways. String content is used as it is. For an array, the text
// parts are joined with newlines and other items are skipped. Anything else is dumped compactly,
// giving "null" when content is absent. is_error is true only for a boolean true, and output over
// 10000 bytes becomes 10000 bytes plus "...".
TEST(ClaudeParser, ToolResultBlocks) {
  const std::string long_output(10001, 'o');
  struct Case {
    const char* name;
    json block;
    std::string output;
    bool is_error;
  } cases[] = {
      {"content absent", {{"type", "tool_result"}, {"tool_use_id", "c"}}, "null", false},
      {"content object",
       {{"type", "tool_result"}, {"content", {{"b", 1}, {"a", "\xC3\xA9"}}}},
       "{\"a\":\"\xC3\xA9\",\"b\":1}",
       false},
      {"two text parts",
       {{"type", "tool_result"},
        {"is_error", true},
        {"content",
         json::array(
             {{{"type", "text"}, {"text", "one"}}, "skip", {{"type", "text"}, {"text", "two"}}})}},
       "one\ntwo",
       true},
      {"is_error not a boolean",
       {{"type", "tool_result"}, {"content", "x"}, {"is_error", "yes"}},
       "x",
       false},
      {"long",
       {{"type", "tool_result"}, {"content", long_output}},
       std::string(10000, 'o') + "...",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = parse(user(json::array({c.block})));
    ASSERT_EQ(event_types(events), std::vector<std::string>{"tool_result"});
    const json data = data_of(events[0]);
    EXPECT_EQ(data["output"], c.output);
    EXPECT_EQ(data["is_error"], c.is_error);
    // value() gives "" where tool_use_id is missing, which is the empty call_id expected then.
    EXPECT_EQ(data["call_id"], c.block.value("tool_use_id", ""));
  }
}

// make_event dumps data with invalid UTF-8 replaced rather than thrown on, unlike nlohmann's
// default dump. The cut-off two-byte lead and the stray byte each become the same three-byte
// sequence, leaving text that json::accept takes.
TEST(ClaudeParser, InvalidUtf8NeverBreaksEventData) {
  const auto state = main_state();
  const auto e = claude::make_event("T", "S1", state, std::nullopt, "user_message",
                                    {{"type", "user_message"}, {"text", "ok\xC3(\xFF"}});
  EXPECT_EQ(e.data, "{\"text\":\"ok\xEF\xBF\xBD(\xEF\xBF\xBD\",\"type\":\"user_message\"}");
  EXPECT_TRUE(json::accept(e.data));

  // The same repair applies when an object holding a bad byte is dumped into a tool_result output.
  const auto result =
      parse(user(json::array({{{"type", "tool_result"}, {"content", {{"k", "\xFF"}}}}})));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(data_of(result[0])["output"], "{\"k\":\"\xEF\xBF\xBD\"}");
}
