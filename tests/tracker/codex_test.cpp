/*
 * Tests drive parse_line over rollout JSON lines with a CodexParseState. The state holds the
 * session id, which session_meta may replace, along with cwd, model, parent and fork ids, a
 * meta_seen flag and the last token totals. Fixture cases replay whole files against expected
 * event files, and table cases pin session_meta handling, turn_context model announcements, web
 * search mapping, output unwrapping, reasoning summaries and token deltas. The CodexTools tests
 * call the helpers directly: decode_tool_arguments turns argument text into JSON, parse_patch and
 * finish_patch_change split patch text into per-file changes, and classify_tool_call builds the
 * tool_call plus any file_change or subagent_start that follows it.
 */
#include "tracker/codex.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/tracker_fixture.hpp"
#include "tracker/detail/codex_tools.hpp"
#include "tracker/types.hpp"

namespace codex = velto::tracker::codex;
namespace types = velto::tracker::types;
using nlohmann::json;

namespace {

std::filesystem::path fixture_dir() {
  return velto::testing::test_source("tracker/fixtures/codex");
}

std::vector<std::string> event_types(const std::vector<types::TrackerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event_type);
  return out;
}

// Parses each event's data so whole event lists compare as JSON values, regardless of key order.
std::vector<json> data_of(const std::vector<types::TrackerEvent>& events) {
  std::vector<json> out;
  for (const auto& e : events) out.push_back(json::parse(e.data));
  return out;
}

// Starts with session id rollout-stem, which events carry until a session_meta line supplies
// another.
codex::CodexParseState file_state() {
  codex::CodexParseState s;
  s.session_id = "rollout-stem";
  return s;
}

std::vector<types::TrackerEvent> parse(const json& line, codex::CodexParseState& state) {
  return codex::parse_line(line, state);
}

std::vector<types::TrackerEvent> parse(const json& line) {
  auto state = file_state();
  return codex::parse_line(line, state);
}

// Wraps a payload in one of the two top-level line kinds the parser dispatches on, each with
// timestamp T.
json item(json payload) {
  return {{"timestamp", "T"}, {"type", "response_item"}, {"payload", std::move(payload)}};
}

json event_msg(json payload) {
  return {{"timestamp", "T"}, {"type", "event_msg"}, {"payload", std::move(payload)}};
}

json token_count(json info) { return event_msg({{"type", "token_count"}, {"info", info}}); }

// Calls classify_tool_call directly with timestamp T, call id call_9 and a fresh state.
std::vector<types::TrackerEvent> call(const std::string& name, const json& arguments) {
  return codex::classify_tool_call("T", file_state(), name, "call_9", arguments);
}

}  // namespace

// Expected ids differ per case because the files' own session_meta lines set them. Cases without
// one keep rollout-stem.
TEST(CodexParser, FixtureSessions) {
  struct Case {
    const char* name;
    const char* session_id;
    std::optional<std::string> parent;
  } cases[] = {
      {"turn", "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", std::nullopt},
      {"apply_patch", "rollout-stem", std::nullopt},
      {"spawn_agent", "rollout-stem", std::nullopt},
      {"subagent", "child-0001", "parent-abcdef"},
      {"fork", "fork-1", std::nullopt},
      {"token_count", "rollout-stem", std::nullopt},
      {"token_last_turn", "rollout-stem", std::nullopt},
      {"aborted", "rollout-stem", std::nullopt},
      {"rollback", "rollout-stem", std::nullopt},
      {"ignored", "rollout-stem", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state per file, so meta_seen and the token totals start over.
    auto state = file_state();
    std::vector<types::TrackerEvent> events;
    for (const auto& line :
         velto::testing::read_json_lines(fixture_dir() / (std::string(c.name) + ".jsonl"))) {
      for (auto& e : codex::parse_line(line, state)) events.push_back(std::move(e));
    }
    velto::testing::expect_events(
        events, fixture_dir() / (std::string(c.name) + ".expected.jsonl"),
        {.agent = "codex", .session_id = c.session_id, .parent_session_id = c.parent});
  }
}

// Only the first session_meta counts. It yields session_start then fork_start, sets the session id
// and fork source, and replaces the cwd. With no timestamp key its events carry an empty
// timestamp. Later meta lines yield nothing and change none of these fields.
TEST(CodexParser, SessionMetaIsTakenFromTheFirstLineOnly) {
  auto state = file_state();
  state.cwd = "/from/watcher";
  const json meta = {{"type", "session_meta"},
                     {"payload", {{"id", "S1"}, {"forked_from_id", "F1"}, {"cwd", 4}}}};
  const auto first = parse(meta, state);
  EXPECT_EQ(event_types(first), (std::vector<std::string>{"session_start", "fork_start"}));
  EXPECT_EQ(first[0].timestamp, "");
  EXPECT_EQ(state.session_id, "S1");
  EXPECT_EQ(state.cwd, std::nullopt);  // a cwd that is not a string clears the watcher's guess
  EXPECT_TRUE(state.meta_seen);

  json other = meta;
  other["payload"] = {{"id", "S2"}, {"cwd", "/x"}, {"forked_from_id", "F2"}};
  EXPECT_TRUE(parse(other, state).empty());
  EXPECT_EQ(state.session_id, "S1");
  EXPECT_EQ(state.cwd, std::nullopt);
  EXPECT_EQ(state.forked_from, "F1");
}

// A thread_spawn source with a parent thread id first emits subagent_start in the parent's session
// with no parent of its own, then session_start in this file's session with the parent set.
// agent_id is the file's session id, agent_type is subagent and prompt is empty. The negative
// depth does not block either event.
TEST(CodexParser, SubagentMetaDefaults) {
  auto state = file_state();
  const json meta = {
      {"type", "session_meta"},
      {"payload",
       {{"source",
         {{"subagent", {{"thread_spawn", {{"parent_thread_id", "P"}, {"depth", -2}}}}}}}}}};
  const auto events = parse(meta, state);
  ASSERT_EQ(event_types(events), (std::vector<std::string>{"subagent_start", "session_start"}));
  EXPECT_EQ(events[0].session_id, "P");
  EXPECT_EQ(events[0].parent_session_id, std::nullopt);
  EXPECT_EQ(json::parse(events[0].data), (json{{"type", "subagent_start"},
                                               {"agent_id", "rollout-stem"},
                                               {"agent_type", "subagent"},
                                               {"prompt", ""}}));
  EXPECT_EQ(events[1].session_id, "rollout-stem");
  EXPECT_EQ(events[1].parent_session_id, "P");
  EXPECT_EQ(state.parent_session_id, "P");
}

// turn_context yields session_start only when model is a string that differs from the saved one. A
// string cwd replaces state.cwd, and a model or cwd that is not a string changes nothing.
TEST(CodexParser, TurnContextAnnouncesModelChanges) {
  auto state = file_state();
  struct Step {
    json payload;
    bool announces;
    std::optional<std::string> cwd;
  } steps[] = {
      {{{"model", "gpt-5"}}, true, std::nullopt},
      {{{"model", "gpt-5"}, {"cwd", "/a"}}, false, "/a"},
      {{{"model", 5}, {"cwd", 6}}, false, "/a"},
      {{{"cwd", "/b"}}, false, "/b"},
      {{{"model", "gpt-5-codex"}}, true, "/b"},
  };
  // The steps share one state, so each expectation depends on the steps before it.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.payload.dump());
    const auto events = parse({{"type", "turn_context"}, {"payload", s.payload}}, state);
    ASSERT_EQ(events.size(), s.announces ? 1u : 0u);
    EXPECT_EQ(state.cwd, s.cwd);
    if (s.announces) {
      EXPECT_EQ(events[0].cwd, s.cwd);  // the event carries the new working directory
      EXPECT_EQ(json::parse(events[0].data),
                (json{{"type", "session_start"}, {"model", s.payload["model"]}}));
    }
  }
  EXPECT_EQ(state.model, "gpt-5-codex");
}

// A web_search_call becomes a tool_call whose call_id is the payload id. open_page maps to
// WebFetch with the url as query, and find_in_page maps to FindInPage with the pattern. Any other
// type, or none, maps to WebSearch. A missing action or type counts as search, and only search
// reads query, so scroll keeps an empty query.
TEST(CodexParser, WebSearchCalls) {
  struct Case {
    json action;  // null: no "action"
    const char* tool;
    const char* action_type;
    const char* query;
  } cases[] = {
      {nullptr, "WebSearch", "search", ""},
      {{{"type", "search"}, {"query", "asio channels"}}, "WebSearch", "search", "asio channels"},
      {{{"query", "no type"}}, "WebSearch", "search", "no type"},
      {{{"type", "open_page"}, {"url", "https://a.test/"}, {"query", "x"}},
       "WebFetch",
       "open_page",
       "https://a.test/"},
      {{{"type", "find_in_page"}, {"pattern", "TODO"}}, "FindInPage", "find_in_page", "TODO"},
      {{{"type", "scroll"}, {"query", "ignored"}}, "WebSearch", "scroll", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action.dump());
    json payload = {{"type", "web_search_call"}, {"id", "ws_1"}};
    if (!c.action.is_null()) payload["action"] = c.action;
    EXPECT_EQ(
        data_of(parse(item(payload))),
        std::vector<json>({{{"type", "tool_call"},
                            {"tool_name", c.tool},
                            {"tool_input", {{"action_type", c.action_type}, {"query", c.query}}},
                            {"call_id", "ws_1"}}}));
  }
}

// Both output kinds are unwrapped alike. If output is text holding a JSON object with an inner
// output string, that string becomes the text. is_error is then set by a nonzero integer
// metadata.exit_code or by the payload flag, and fractional or out-of-range codes are ignored. An
// object with no inner string keeps its original text, yet a negative code still marks an error.
// Plain text or non-object JSON is kept, with is_error taken only from a boolean flag. Non-string
// output gives empty text. 9999 x's plus a two-byte character is 10001 bytes, which backs off to
// 9999 plus "...".
TEST(CodexParser, ToolOutputs) {
  const std::string long_text = std::string(9999, 'x') + "\xC3\xA9";
  struct Case {
    const char* name;
    json payload;
    std::string text;
    bool is_error;
  } cases[] = {
      {"wrapped failure",
       {{"output", R"({"output":"boom","metadata":{"exit_code":1}})"}},
       "boom",
       true},
      {"wrapped success",
       {{"output", R"({"output":"ok","metadata":{"exit_code":0}})"}},
       "ok",
       false},
      {"wrapped success flagged by the payload",
       {{"output", R"({"output":"ok","metadata":{"exit_code":0}})"}, {"is_error", true}},
       "ok",
       true},
      {"exit code not an integer",
       {{"output", R"({"output":"ok","metadata":{"exit_code":1.5}})"}},
       "ok",
       false},
      {"exit code beyond the signed range",
       {{"output", R"({"output":"ok","metadata":{"exit_code":18446744073709551615}})"}},
       "ok",
       false},
      {"negative exit code",
       {{"output", R"({"metadata":{"exit_code":-9}})"}},
       R"({"metadata":{"exit_code":-9}})",
       true},
      {"plain text", {{"output", "hello"}, {"is_error", true}}, "hello", true},
      {"plain text, flag not a boolean",
       {{"output", "hello"}, {"is_error", "yes"}},
       "hello",
       false},
      {"JSON that is not an object", {{"output", "42"}}, "42", false},
      {"output not a string", {{"output", {{"output", "x"}}}}, "", false},
      {"long", {{"output", long_text}}, std::string(9999, 'x') + "...", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* kind : {"function_call_output", "custom_tool_call_output"}) {
      json payload = c.payload;
      payload["type"] = kind;
      payload["call_id"] = "c";
      EXPECT_EQ(data_of(parse(item(payload))), std::vector<json>({{{"type", "tool_result"},
                                                                   {"call_id", "c"},
                                                                   {"output", c.text},
                                                                   {"is_error", c.is_error}}}));
    }
  }
}

// Only string entries of a summary array produce text. They are joined with single spaces and
// other entries are skipped, so "a", 1, "b c" gives "a b c". A missing, empty or non-array
// summary, or one whose strings are all empty or absent, falls back to the fixed notice.
TEST(CodexParser, ReasoningSummaries) {
  const std::string encrypted = "[reasoning trace encrypted by OpenAI]";
  struct Case {
    json summary;  // null: key left out
    std::string text;
  } cases[] = {
      {nullptr, encrypted},
      {json::array(), encrypted},
      {json::array({{{"type", "summary_text"}, {"text", "x"}}}), encrypted},
      {"not an array", encrypted},
      {json::array({"a", 1, "b c"}), "a b c"},
      {json::array({""}), encrypted},
  };
  for (const auto& c : cases) {
    json payload = {{"type", "reasoning"}};
    if (!c.summary.is_null()) payload["summary"] = c.summary;
    EXPECT_EQ(data_of(parse(item(payload))),
              std::vector<json>({{{"type", "thinking"}, {"text", c.text}}}))
        << c.summary;
  }
}

// token_count reports running totals. An event carries the growth since the saved totals, and the
// saved values are replaced on every line. Starting from 500/50, 400/50 grows nothing, so no
// event, but 400 is saved. 450 then gives input 50 and output 0, and cached is null when no cached
// count is given.
TEST(CodexParser, TokenUsageGrowth) {
  auto state = file_state();
  parse(token_count({{"total_token_usage", {{"input_tokens", 500}, {"output_tokens", 50}}}}),
        state);
  // Neither count grew: no event, but the shrunken input becomes the reference.
  EXPECT_TRUE(
      parse(token_count({{"total_token_usage", {{"input_tokens", 400}, {"output_tokens", 50}}}}),
            state)
          .empty());
  EXPECT_EQ(state.last_input_tokens, 400u);
  const auto grown = parse(
      token_count({{"total_token_usage", {{"input_tokens", 450}, {"output_tokens", 50}}}}), state);
  EXPECT_EQ(data_of(grown),
            std::vector<json>(
                {{{"type", "token_usage"}, {"input", 50}, {"output", 0}, {"cached", nullptr}}}));

  // Neither totals nor last-turn counts: the info object itself holds the totals.
  const auto bare = parse(token_count({{"prompt_tokens", 460}, {"completion_tokens", -1}}), state);
  EXPECT_EQ(data_of(bare),
            std::vector<json>(
                {{{"type", "token_usage"}, {"input", 10}, {"output", 0}, {"cached", nullptr}}}));
  // The negative completion count, read as 0, replaced the saved 50.
  EXPECT_EQ(state.last_output_tokens, 0u);
}

// last_token_usage counts are added to the saved totals with saturation. 18446744073709551000 +
// 1000 would exceed the largest 64-bit unsigned value by 385, so the saved input is pinned at that
// maximum instead of wrapping.
TEST(CodexParser, SavedTurnCountsNeverWrap) {
  auto state = file_state();
  state.last_input_tokens = 18446744073709551000ull;
  const auto events = parse(
      token_count({{"last_token_usage", {{"input_tokens", 1000}, {"output_tokens", 1}}}}), state);
  EXPECT_EQ(event_types(events), std::vector<std::string>{"token_usage"});
  EXPECT_EQ(state.last_input_tokens, 18446744073709551615ull);

  // num_turns becomes messages_removed without narrowing, even at the maximum value.
  const auto reverted =
      parse(event_msg({{"type", "thread_rolled_back"}, {"num_turns", 18446744073709551615ull}}));
  EXPECT_EQ(
      data_of(reverted),
      std::vector<json>({{{"type", "revert"}, {"messages_removed", 18446744073709551615ull}}}));
}

// Argument text that is not JSON is kept under raw, and a missing name becomes unknown.
TEST(CodexParser, FunctionCallArgumentsThatAreNotJson) {
  const auto events =
      parse(item({{"type", "function_call"}, {"call_id", "c"}, {"arguments", "{not json"}}));
  EXPECT_EQ(data_of(events), std::vector<json>({{{"type", "tool_call"},
                                                 {"tool_name", "unknown"},
                                                 {"tool_input", {{"raw", "{not json"}}},
                                                 {"call_id", "c"}}}));
}

// Text under the key is parsed as JSON of any kind when possible, so "7" stays a number. Otherwise
// it is wrapped as raw text, empty text included. A non-string value is returned as it is, and a
// missing key gives null. For apply_patch, text becomes an object with the patch, a summary and
// per-file changes. With no file sections the summary is "Updated patch", and a trailing carriage
// return does not stop a plus line from counting.
TEST(CodexTools, DecodeToolArguments) {
  struct Case {
    const char* name;
    json payload;
    const char* key;
    json decoded;
  } cases[] = {
      {"JSON text",
       {{"arguments", R"({"b":1,"a":[true]})"}},
       "arguments",
       {{"a", {true}}, {"b", 1}}},
      {"JSON text of a number", {{"arguments", "7"}}, "arguments", 7},
      {"not JSON", {{"input", "ls -la"}}, "input", {{"raw", "ls -la"}}},
      {"empty text", {{"input", ""}}, "input", {{"raw", ""}}},
      // Kept as text: re-serialising it later would recurse once per level.
      {"nested past the limit",
       {{"input", std::string(100000, '[') + std::string(100000, ']')}},
       "input",
       {{"raw", std::string(100000, '[') + std::string(100000, ']')}}},
      {"an object", {{"arguments", {{"cmd", "ls"}}}}, "arguments", {{"cmd", "ls"}}},
      {"absent", {{"input", "x"}}, "arguments", nullptr},
      {"patch without sections",
       {{"name", "apply_patch"}, {"input", "*** Begin Patch\n*** End Patch\n"}},
       "input",
       {{"patch", "*** Begin Patch\n*** End Patch\n"},
        {"summary", "Updated patch"},
        {"changes", json::array()}}},
      {"patch of one file",
       {{"name", "apply_patch"}, {"input", "*** Update File: a.c\n+x\r\n"}},
       "input",
       {{"patch", "*** Update File: a.c\n+x\r\n"},
        {"summary", "Updated a.c (+1 -0)"},
        {"changes",
         {{{"path", "a.c"},
           {"action", "edit"},
           {"added", 1},
           {"removed", 0},
           {"summary", "Updated a.c (+1 -0)"}}}}}},
      {"apply_patch given an object",
       {{"name", "apply_patch"}, {"arguments", {{"patch", "p"}}}},
       "arguments",
       {{"patch", "p"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codex::decode_tool_arguments(c.payload, c.key), c.decoded);
  }
}

// Add, Delete and Update headers open a section named by the text after "File: ", with the actions
// write, delete and edit. Lines starting with + or - are counted, but the +++ and --- file markers
// are not. An Add with no counted lines still reports one added line, and a Delete reports one
// removed line. Move to renames only an open section. Lines before the first header are ignored,
// and carriage returns are stripped. The summary is the verb, the path, then the counts in
// parentheses, so an empty path leaves two spaces.
TEST(CodexTools, ParsePatch) {
  struct Change {
    std::string path;
    std::string action;
    std::uint64_t added;
    std::uint64_t removed;
    std::string summary;
  };
  struct Case {
    const char* name;
    std::string patch;
    std::vector<Change> changes;
  } cases[] = {
      {"empty added file",
       "*** Add File: new.txt",
       {{"new.txt", "write", 1, 0, "Added new.txt (+1 -0)"}}},
      {"deleted file",
       "*** Delete File: old.txt\n",
       {{"old.txt", "delete", 0, 1, "Deleted old.txt (+0 -1)"}}},
      {"file and header markers are not counted, single signs are",
       "*** Update File: f\n--- a/f\n+++ b/f\n-\n+\n--\n++\n-x\n",
       {{"f", "edit", 2, 3, "Updated f (+2 -3)"}}},
      {"move renames the open section",
       "*** Update File: a\n*** Move to: b\n-x\n",
       {{"b", "edit", 0, 1, "Updated b (+0 -1)"}}},
      {"move before any header is ignored",
       "*** Move to: b\n-x\n*** Update File: a\n",
       {{"a", "edit", 0, 0, "Updated a (+0 -0)"}}},
      {"lines before the first header are ignored", "+x\n-y\n*** Begin Patch\n", {}},
      {"carriage returns and an empty path",
       "*** Add File: \r\n+a\r\n+b\r\n*** Delete File: d\r\n-gone\r\n",
       {{"", "write", 2, 0, "Added  (+2 -0)"}, {"d", "delete", 0, 1, "Deleted d (+0 -1)"}}},
      {"a header without its space is no header", "*** Add File:x\n+y\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto changes = codex::parse_patch(c.patch);
    ASSERT_EQ(changes.size(), c.changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
      EXPECT_EQ(changes[i].path, c.changes[i].path);
      EXPECT_EQ(changes[i].action, c.changes[i].action);
      EXPECT_EQ(changes[i].added, c.changes[i].added);
      EXPECT_EQ(changes[i].removed, c.changes[i].removed);
      EXPECT_EQ(changes[i].summary, c.changes[i].summary);
    }
  }
}

// Closing when no section is open adds nothing to the change list.
TEST(CodexTools, FinishPatchChangeWithoutSection) {
  std::optional<codex::PatchChange> section;
  std::vector<codex::PatchChange> changes;
  codex::finish_patch_change(section, changes);
  EXPECT_TRUE(changes.empty());
}

// A command yields at most one file_change. A redirection with > or >>, 2> included, to a single
// word wins over the command, while a redirection to &1 or one followed by more words gives none.
// Otherwise the first word decides, read by its base name so /bin/rm counts. rm and unlink delete
// their last argument, while mv, cp, touch, mkdir and tee write it. patch edits, and sed edits
// only with -i. Surrounding spaces and tabs are trimmed, and a command with nothing past its
// options gives none.
TEST(CodexTools, ExecCommandFileChanges) {
  struct Case {
    std::string cmd;
    std::optional<std::pair<std::string, std::string>> change;  // path, action
  } cases[] = {
      {"echo hi > out.txt", std::pair{"out.txt", "write"}},
      {"printf x >>log.txt", std::pair{"log.txt", "write"}},
      {"ls > /dev/null", std::pair{"/dev/null", "write"}},
      {"make 2>&1", std::nullopt},
      {"cat a > b c", std::nullopt},
      {"mv a b 2> err.log", std::pair{"err.log", "write"}},  // the redirection wins
      {"/bin/rm -rf build dist", std::pair{"dist", "delete"}},
      {"unlink stale.lock", std::pair{"stale.lock", "delete"}},
      {"mv a.txt b.txt", std::pair{"b.txt", "write"}},
      {"cp -r src dst", std::pair{"dst", "write"}},
      {"  touch\tnew.c  ", std::pair{"new.c", "write"}},
      {"mkdir -p out/bin", std::pair{"out/bin", "write"}},
      {"mkdir -p", std::nullopt},
      {"tee -a notes.md", std::pair{"notes.md", "write"}},
      {"patch -p1 fix.diff", std::pair{"fix.diff", "edit"}},
      {"sed -i 's/a b/c/' f.txt", std::pair{"f.txt", "edit"}},
      {"sed 's/a/b/' f.txt", std::nullopt},
      {"rm", std::nullopt},
      {"git status", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    std::vector<json> want = {{{"type", "tool_call"},
                               {"tool_name", "exec_command"},
                               {"tool_input", {{"cmd", c.cmd}}},
                               {"call_id", "call_9"}}};
    if (c.change) {
      want.push_back(
          {{"type", "file_change"}, {"path", c.change->first}, {"action", c.change->second}});
    }
    EXPECT_EQ(data_of(call("exec_command", {{"cmd", c.cmd}})), want);
  }
  // Without a command text only the tool_call remains.
  EXPECT_EQ(event_types(call("exec_command", {{"cmd", {"rm", "x"}}})),
            std::vector<std::string>{"tool_call"});
}

TEST(CodexTools, ApplyPatchEventsFollowTheToolCall) {
  // Arguments given as an object still yield the file changes of their patch text.
  const auto events = call("apply_patch", {{"patch", "*** Add File: a\n*** Delete File: b\n"}});
  EXPECT_EQ(
      data_of(events),
      std::vector<json>({{{"type", "tool_call"},
                          {"tool_name", "apply_patch"},
                          {"tool_input", {{"patch", "*** Add File: a\n*** Delete File: b\n"}}},
                          {"call_id", "call_9"}},
                         {{"type", "file_change"}, {"path", "a"}, {"action", "write"}},
                         {{"type", "file_change"}, {"path", "b"}, {"action", "delete"}}}));
  // Arguments holding no patch text, here a raw wrapper, leave only the tool_call.
  EXPECT_EQ(event_types(call("apply_patch", {{"raw", "x"}})),
            std::vector<std::string>{"tool_call"});
}

// The prompt is cut to 2000 bytes plus "..." without splitting a character. 1998 p's plus a
// two-byte character make exactly 2000 bytes and pass whole, while 1999 plus one make 2001 bytes
// and back off to 1999. A non-string prompt falls back to instructions, and no prompt at all gives
// empty text.
TEST(CodexTools, SpawnAgentPromptIsCutAt2000Bytes) {
  struct Case {
    json arguments;
    std::string prompt;
  } cases[] = {
      {{{"prompt", std::string(3000, 'p')}}, std::string(2000, 'p') + "..."},
      {{{"prompt", std::string(1998, 'p') + "\xC3\xA9"}}, std::string(1998, 'p') + "\xC3\xA9"},
      {{{"prompt", std::string(1999, 'p') + "\xC3\xA9"}}, std::string(1999, 'p') + "..."},
      {{{"prompt", 3}, {"instructions", "do it"}}, "do it"},
      {{{"raw", "x"}}, ""},
  };
  for (const auto& c : cases) {
    const auto events = call("spawn_agent", c.arguments);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(json::parse(events[1].data), (json{{"type", "subagent_start"},
                                                 {"agent_id", "call_9"},
                                                 {"agent_type", "codex-subagent"},
                                                 {"prompt", c.prompt}}));
  }
}

// Every event gets the fixed agent label and the passed timestamp, and takes its session, cwd and
// parent from the state. An empty cwd stays an empty string rather than becoming absent. With null
// arguments, spawn_agent still yields both events, and tool_input is null.
TEST(CodexTools, EventsCarryTheFileState) {
  codex::CodexParseState state;
  state.session_id = "S";
  state.cwd = "";
  state.parent_session_id = "P";
  const auto events = codex::classify_tool_call("ts", state, "spawn_agent", "c", nullptr);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.agent, "codex");
    EXPECT_EQ(e.timestamp, "ts");
    EXPECT_EQ(e.session_id, "S");
    EXPECT_EQ(e.cwd, "");
    EXPECT_EQ(e.parent_session_id, "P");
  }
  EXPECT_EQ(events[0].data,
            R"({"call_id":"c","tool_input":null,"tool_name":"spawn_agent","type":"tool_call"})");
}
