#include "tracker/codex.hpp"

#include <cstdint>
#include <limits>

#include "log/logging.hpp"
#include "tracker/detail/codex_tools.hpp"
#include "tracker/detail/json_fields.hpp"
#include "tracker/detail/text_parts.hpp"
#include "util/console.hpp"
#include "util/json_depth.hpp"

namespace velto::tracker::codex {

namespace {
const log::Logger& logger() { return log::logger_of<"velto::tracker::codex">(); }
}  // namespace

using nlohmann::json;
using types::TrackerEvent;

namespace {

constexpr std::size_t tool_output_max = 10000;
constexpr std::string_view reasoning_encrypted = "[reasoning trace encrypted by OpenAI]";

// Everything one line shares: its time text, the file's state and the events so far.
struct LineContext {
  const std::string& timestamp;
  const CodexParseState& state;
  std::vector<TrackerEvent>& out;

  void emit(const char* event_type, const json& data) const {
    out.push_back(make_event(timestamp, state, event_type, data));
  }
};

std::string text_or(const json& obj, const char* key, std::string_view fallback) {
  const std::string* s = string_field(obj, key);
  return s ? *s : std::string(fallback);
}

// Ids from another program's file, cut short and made safe for the log.
std::string log_id(std::string_view id, std::size_t n) {
  return console::escape_control(first_chars(id, n));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

void parse_session_meta(const json& payload, CodexParseState& state, const LineContext& ctx) {
  if (state.meta_seen) return;
  if (const std::string* id = string_field(payload, "id")) state.session_id = *id;
  state.cwd = optional_string(payload, "cwd");
  state.meta_seen = true;
  state.forked_from = optional_string(payload, "forked_from_id");

  const json* source = object_field(payload, "source");
  const json* subagent = source ? object_field(*source, "subagent") : nullptr;
  const json* spawn = subagent ? field(*subagent, "thread_spawn") : nullptr;
  if (const std::string* parent = spawn ? string_field(*spawn, "parent_thread_id") : nullptr) {
    state.parent_session_id = *parent;
    const std::string nickname = text_or(*spawn, "agent_nickname", "subagent");
    const std::uint64_t depth = unsigned_field(*spawn, "depth").value_or(0);
    log::info(logger(), "codex: subagent detected",
              {{"session", log_id(state.session_id, 8)},
               {"parent", log_id(*parent, 12)},
               {"nickname", console::escape_control(nickname)},
               {"depth", depth}});
    // Announced in the parent's session, so the viewer sees where the sub-agent came from.
    ctx.out.push_back(TrackerEvent{
        .timestamp = ctx.timestamp,
        .agent = "codex",
        .session_id = *parent,
        .event_type = "subagent_start",
        .data = types::json_text({{"type", "subagent_start"},
                                  {"agent_id", state.session_id},
                                  {"agent_type", nickname},
                                  {"prompt", text_or(*spawn, "agent_role", "")}}),
        .cwd = state.cwd,
        .parent_session_id = std::nullopt,
    });
  }

  json start = {{"type", "session_start"},
                {"model", text_or(payload, "model_provider", "openai")},
                {"version", text_or(payload, "cli_version", "")}};
  if (const json* git = object_field(payload, "git")) {
    if (const std::string* s = string_field(*git, "branch")) start["git_branch"] = *s;
    if (const std::string* s = string_field(*git, "commit_hash")) start["git_commit"] = *s;
    if (const std::string* s = string_field(*git, "repository_url")) start["git_repo"] = *s;
  }
  ctx.emit("session_start", start);

  if (!state.parent_session_id && state.forked_from) {
    const std::string& from = *state.forked_from;
    log::info(logger(), "codex: fork detected",
              {{"session", log_id(state.session_id, 8)}, {"forked_from", log_id(from, 12)}});
    TrackerEvent e = make_event(ctx.timestamp, state, "fork_start",
                                {{"type", "fork_start"}, {"forked_from_session", from}});
    e.parent_session_id = from;
    ctx.out.push_back(std::move(e));
  }
}

void parse_turn_context(const json& payload, CodexParseState& state, const LineContext& ctx) {
  const std::string* model = string_field(payload, "model");
  const bool changed = model && state.model != *model;
  if (model) state.model = *model;
  if (const std::string* cwd = string_field(payload, "cwd")) state.cwd = *cwd;
  if (changed) ctx.emit("session_start", {{"type", "session_start"}, {"model", *model}});
}

void parse_web_search(const json& payload, const LineContext& ctx) {
  const json* action = field(payload, "action");
  const json& a = action ? *action : json(nullptr);
  const std::string kind = text_or(a, "type", "search");
  const char* tool = "WebSearch";
  const char* key = nullptr;
  if (kind == "search") {
    key = "query";
  } else if (kind == "open_page") {
    tool = "WebFetch";
    key = "url";
  } else if (kind == "find_in_page") {
    tool = "FindInPage";
    key = "pattern";
  }
  ctx.emit("tool_call",
           {{"type", "tool_call"},
            {"tool_name", tool},
            {"tool_input", {{"query", key ? text_or(a, key, "") : ""}, {"action_type", kind}}},
            {"call_id", text_or(payload, "id", "")}});
}

void parse_response_item(const json& payload, const LineContext& ctx) {
  const std::string* type = string_field(payload, "type");
  if (!type) return;
  if (*type == "reasoning") {
    const json* summary = field(payload, "summary");
    std::optional<std::string> text = summary ? reasoning_summary(*summary) : std::nullopt;
    ctx.emit("thinking",
             {{"type", "thinking"}, {"text", text ? *text : std::string(reasoning_encrypted)}});
  } else if (*type == "function_call" || *type == "custom_tool_call") {
    const json args =
        decode_tool_arguments(payload, *type == "function_call" ? "arguments" : "input");
    for (auto& e : classify_tool_call(ctx.timestamp, ctx.state, text_or(payload, "name", "unknown"),
                                      text_or(payload, "call_id", ""), args)) {
      ctx.out.push_back(std::move(e));
    }
  } else if (*type == "web_search_call") {
    parse_web_search(payload, ctx);
  } else if (*type == "function_call_output" || *type == "custom_tool_call_output") {
    const ToolOutput result = tool_output(payload);
    ctx.emit("tool_result", {{"type", "tool_result"},
                             {"call_id", text_or(payload, "call_id", "")},
                             {"output", types::truncate_text(result.text, tool_output_max)},
                             {"is_error", result.is_error}});
  }
}

// Counts from Codex usage objects, which name them after either API's field names.
std::uint64_t usage_count(const json& usage, const char* key, const char* fallback) {
  if (auto v = unsigned_field(usage, key)) return *v;
  return unsigned_field(usage, fallback).value_or(0);
}

void parse_token_count(const json& payload, CodexParseState& state, const LineContext& ctx) {
  const json* info = field(payload, "info");
  if (!info) return;
  const json* totals = field(*info, "total_token_usage");
  const json* last_turn = totals ? nullptr : field(*info, "last_token_usage");
  const json& usage = totals ? *totals : last_turn ? *last_turn : *info;

  const std::uint64_t input = usage_count(usage, "input_tokens", "prompt_tokens");
  const std::uint64_t output = usage_count(usage, "output_tokens", "completion_tokens");
  std::optional<std::uint64_t> cached = unsigned_field(usage, "cached_input_tokens");
  if (!cached) cached = unsigned_field(usage, "cached_tokens");

  std::uint64_t input_growth = 0;
  std::uint64_t output_growth = 0;
  if (last_turn) {
    // Last-turn counts are already this turn's usage; taking their difference to the previous
    // turn would under- or over-report. They still advance the reference, so that a later
    // line with totals reports only what was not yet counted.
    input_growth = input;
    output_growth = output;
    state.last_input_tokens = saturating_add(state.last_input_tokens, input);
    state.last_output_tokens = saturating_add(state.last_output_tokens, output);
  } else {
    input_growth = input > state.last_input_tokens ? input - state.last_input_tokens : 0;
    output_growth = output > state.last_output_tokens ? output - state.last_output_tokens : 0;
    state.last_input_tokens = input;
    state.last_output_tokens = output;
  }
  if (input_growth == 0 && output_growth == 0) return;
  ctx.emit("token_usage", {{"type", "token_usage"},
                           {"input", input_growth},
                           {"output", output_growth},
                           {"cached", cached ? json(*cached) : json(nullptr)}});
}

void parse_event_msg(const json& payload, CodexParseState& state, const LineContext& ctx) {
  const std::string* type = string_field(payload, "type");
  if (!type) return;
  if (*type == "token_count") {
    parse_token_count(payload, state, ctx);
  } else if (*type == "user_message") {
    ctx.emit("user_message", {{"type", "user_message"}, {"text", text_or(payload, "message", "")}});
  } else if (*type == "agent_message") {
    ctx.emit("assistant_message",
             {{"type", "assistant_message"}, {"text", text_or(payload, "message", "")}});
  } else if (*type == "turn_aborted") {
    ctx.emit("interrupt",
             {{"type", "interrupt"}, {"reason", text_or(payload, "reason", "unknown")}});
    ctx.emit("turn_complete", {{"type", "turn_complete"}});
  } else if (*type == "task_complete") {
    ctx.emit("turn_complete", {{"type", "turn_complete"}});
  } else if (*type == "thread_rolled_back") {
    // A turn is a user message and its answer; saturate rather than wrap on absurd counts.
    const auto turns = unsigned_field(payload, "num_turns");
    ctx.emit("revert", {{"type", "revert"},
                        {"messages_removed", turns ? saturating_add(*turns, *turns) : 2}});
  }
}

}  // namespace

std::vector<TrackerEvent> parse_line(const json& line, CodexParseState& state) {
  std::vector<TrackerEvent> out;
  const std::string timestamp = text_or(line, "timestamp", "");
  const json* payload = field(line, "payload");
  const std::string* type = string_field(line, "type");
  if (!payload || !type) return out;
  const LineContext ctx{timestamp, state, out};
  if (*type == "session_meta") {
    parse_session_meta(*payload, state, ctx);
  } else if (*type == "turn_context") {
    parse_turn_context(*payload, state, ctx);
  } else if (*type == "response_item") {
    parse_response_item(*payload, ctx);
  } else if (*type == "event_msg") {
    parse_event_msg(*payload, state, ctx);
  }
  return out;
}

TrackerEvent make_event(std::string timestamp, const CodexParseState& state, std::string event_type,
                        const json& data) {
  return TrackerEvent{
      .timestamp = std::move(timestamp),
      .agent = "codex",
      .session_id = state.session_id,
      .event_type = std::move(event_type),
      .data = types::json_text(data),
      .cwd = state.cwd,
      .parent_session_id = state.parent_session_id,
  };
}

ToolOutput tool_output(const json& payload) {
  const std::string out = text_or(payload, "output", "");
  const json* flag = field(payload, "is_error");
  const bool payload_error = flag && flag->is_boolean() && flag->get<bool>();
  const json parsed = util::parse_json_or_discard(out);
  if (parsed.is_discarded()) return {out, payload_error};

  const json* metadata = object_field(parsed, "metadata");
  const json* code = metadata ? field(*metadata, "exit_code") : nullptr;
  bool failed = false;
  if (code && code->is_number_unsigned()) {
    const auto v = code->get<std::uint64_t>();
    failed = v != 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  } else if (code && code->is_number_integer()) {
    failed = code->get<std::int64_t>() != 0;
  }
  return {text_or(parsed, "output", out), failed || payload_error};
}

std::optional<std::string> reasoning_summary(const json& summary) {
  if (!summary.is_array()) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const auto& item : summary) {
    if (!item.is_string()) continue;
    if (!first) joined += ' ';
    joined += item.get_ref<const std::string&>();
    first = false;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace velto::tracker::codex
