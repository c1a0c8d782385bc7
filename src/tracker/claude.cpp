#include "tracker/claude.hpp"

#include <cstdint>

#include "log/logging.hpp"
#include "tracker/detail/json_fields.hpp"
#include "tracker/detail/text_parts.hpp"
#include "velto_core/utf8.hpp"

namespace velto::tracker::claude {

namespace {
const log::Logger& logger() { return log::logger_of<"velto::tracker::claude">(); }
}  // namespace

using nlohmann::json;
using types::TrackerEvent;

namespace {

constexpr std::size_t progress_output_max = 5000;
constexpr std::size_t tool_result_output_max = 10000;
constexpr std::size_t thinking_text_max = 20000;
constexpr std::size_t uuid_keep_max = 200;
constexpr std::size_t uuid_drop_count = 100;
// Claude Code's uuids are 36 bytes; a longer one is no message id, and keeping it would let a
// transcript pin up to a line's length per entry of recent_uuids.
constexpr std::size_t uuid_max_bytes = 128;
constexpr std::string_view thinking_unavailable =
    "[thinking trace unavailable in Claude session log]";

std::uint64_t count_field(const json& usage, const char* key) {
  return unsigned_field(usage, key).value_or(0);
}

const std::string* non_blank_string(const json& block, const char* key) {
  const std::string* s = string_field(block, key);
  return s && !velto_core::trim_unicode_space(*s).empty() ? s : nullptr;
}

// A typed prompt, as opposed to a line carrying only tool results.
bool has_typed_text(const json& line) {
  const json* message = object_field(line, "message");
  if (!message) return false;
  const json* content = field(*message, "content");
  if (!content) return false;
  if (content->is_string()) return true;
  return content->is_array() && !collect_text_parts(*content).empty();
}

// Everything one line shares: its time, cwd and the file's state.
struct LineContext {
  const std::string& timestamp;
  const std::optional<std::string>& cwd;
  const ClaudeParseState& state;
  std::vector<TrackerEvent>& out;

  void emit(const char* event_type, const json& data) const {
    out.push_back(make_event(timestamp, state.session_id, state, cwd, event_type, data));
  }
};

void detect_fork(const json& line, ClaudeParseState& state, const LineContext& ctx) {
  if (state.forked_from) return;
  const json* fork = object_field(line, "forkedFrom");
  const std::string* source = fork ? string_field(*fork, "sessionId") : nullptr;
  if (!source) return;
  const std::string* message_uuid = string_field(*fork, "messageUuid");
  const std::string message = message_uuid ? *message_uuid : "?";
  log::info(logger(), "claude: fork detected",
            {{"session", first_chars(state.session_id, 8)},
             {"forked_from", first_chars(*source, 12)},
             {"at_message", first_chars(message, 12)}});
  state.forked_from = *source;
  TrackerEvent e = make_event(
      ctx.timestamp, state.session_id, state, ctx.cwd, "fork_start",
      {{"type", "fork_start"}, {"forked_from_session", *source}, {"forked_from_message", message}});
  e.parent_session_id = *source;
  ctx.out.push_back(std::move(e));
}

void detect_revert(const json& line, const ClaudeParseState& state, const LineContext& ctx) {
  const std::string* type = string_field(line, "type");
  if (!type || *type != "user" || !has_typed_text(line)) return;
  const std::string* parent = string_field(line, "parentUuid");
  if (!parent || !state.last_uuid || *parent == *state.last_uuid) return;
  const auto& recent = state.recent_uuids;
  std::uint64_t removed = 2;
  for (std::size_t i = recent.size(); i-- > 0;) {
    if (recent[i] == *parent) {
      removed = recent.size() - i;
      break;
    }
  }
  ctx.emit("revert", {{"type", "revert"}, {"to_uuid", *parent}, {"messages_removed", removed}});
}

void record_uuid(const json& line, ClaudeParseState& state) {
  const std::string* uuid = string_field(line, "uuid");
  if (!uuid) return;
  if (uuid->size() > uuid_max_bytes) {
    // Not kept, and the previous one is no longer the last: the next line, whose parent this
    // is, must not read as a revert.
    state.last_uuid.reset();
    return;
  }
  state.last_uuid = *uuid;
  state.recent_uuids.push_back(*uuid);
  if (state.recent_uuids.size() > uuid_keep_max) {
    state.recent_uuids.erase(state.recent_uuids.begin(),
                             state.recent_uuids.begin() + uuid_drop_count);
  }
}

void parse_progress(const json& line, const LineContext& ctx) {
  const json* data = object_field(line, "data");
  const std::string* kind = data ? string_field(*data, "type") : nullptr;
  if (!kind || *kind != "bash_progress") return;
  const std::string* text = string_field(*data, "output");
  if (!text) text = string_field(*data, "fullOutput");
  ctx.emit("progress", {{"type", "progress"},
                        {"tool_name", "Bash"},
                        {"output", types::truncate_text(text ? *text : "", progress_output_max)}});
}

void parse_tool_use(const json& block, const LineContext& ctx) {
  const std::string* name_field = string_field(block, "name");
  const std::string name = name_field ? *name_field : "unknown";
  const std::string* id_field = string_field(block, "id");
  const std::string id = id_field ? *id_field : "";
  const auto input_it = block.find("input");
  const json input = input_it != block.end() ? *input_it : json(nullptr);
  ctx.emit("tool_call",
           {{"type", "tool_call"}, {"tool_name", name}, {"tool_input", input}, {"call_id", id}});

  if (name == "Edit" || name == "Write") {
    if (const std::string* path = string_field(input, "file_path")) {
      ctx.emit("file_change", {{"type", "file_change"},
                               {"path", *path},
                               {"action", name == "Edit" ? "edit" : "write"}});
    }
  } else if (name == "Agent") {
    const std::string* agent_type = string_field(input, "subagent_type");
    const std::string* prompt = string_field(input, "prompt");
    if (!prompt) prompt = string_field(input, "description");
    ctx.emit("subagent_start", {{"type", "subagent_start"},
                                {"agent_id", id},
                                {"agent_type", agent_type ? *agent_type : "general-purpose"},
                                {"prompt", prompt ? *prompt : ""}});
  }
}

void parse_assistant_block(const json& block, const LineContext& ctx) {
  const std::string* type = string_field(block, "type");
  if (!type) return;
  if (*type == "text") {
    if (const std::string* text = string_field(block, "text")) {
      ctx.emit("assistant_message", {{"type", "assistant_message"}, {"text", *text}});
    }
  } else if (*type == "thinking") {
    const std::string* text = non_blank_string(block, "thinking");
    if (!text) text = non_blank_string(block, "text");
    std::string_view chosen;
    if (text) {
      chosen = *text;
    } else if (string_field(block, "signature")) {
      chosen = thinking_unavailable;
    } else {
      return;
    }
    ctx.emit("thinking",
             {{"type", "thinking"}, {"text", types::truncate_text(chosen, thinking_text_max)}});
  } else if (*type == "tool_use") {
    parse_tool_use(block, ctx);
  }
}

void parse_assistant(const json& line, const LineContext& ctx) {
  const json* m = object_field(line, "message");
  if (!m) return;
  const json* stop_reason = field(*m, "stop_reason");

  if (const json* usage = field(*m, "usage"); usage && stop_reason) {
    ctx.emit("token_usage",
             {{"type", "token_usage"},
              {"input", count_field(*usage, "input_tokens")},
              {"output", count_field(*usage, "output_tokens")},
              {"cached", count_field(*usage, "cache_read_input_tokens")},
              {"cache_creation", count_field(*usage, "cache_creation_input_tokens")}});
  }

  const std::string* model = string_field(*m, "model");
  const std::string* version = string_field(line, "version");
  if (model && !model->starts_with('<') && version) {
    json data = {{"type", "session_start"}, {"model", *model}, {"version", *version}};
    if (const std::string* s = string_field(line, "gitBranch")) data["git_branch"] = *s;
    if (const std::string* s = string_field(line, "slug")) data["slug"] = *s;
    if (const std::string* s = string_field(line, "sessionId")) data["claude_session_id"] = *s;
    ctx.emit("session_start", data);
  }

  if (const json* content = field(*m, "content"); content && content->is_array()) {
    for (const auto& block : *content) parse_assistant_block(block, ctx);
  }

  if (stop_reason && *stop_reason == "end_turn") {
    ctx.emit("turn_complete", {{"type", "turn_complete"}});
  }
}

void user_text(const std::string& text, const LineContext& ctx) {
  if (auto interrupt = detect_interrupt(text)) {
    ctx.emit("interrupt", *interrupt);
    ctx.emit("turn_complete", {{"type", "turn_complete"}});
  } else {
    ctx.emit("user_message", {{"type", "user_message"}, {"text", text}});
  }
}

void parse_user(const json& line, const LineContext& ctx) {
  const json* m = object_field(line, "message");
  if (!m) return;
  const json* content = field(*m, "content");
  if (!content) return;
  if (content->is_string()) {
    user_text(content->get_ref<const std::string&>(), ctx);
    return;
  }
  if (!content->is_array()) return;
  for (const auto& block : *content) {
    const std::string* type = string_field(block, "type");
    if (!type) continue;
    if (*type == "text") {
      if (const std::string* text = string_field(block, "text")) user_text(*text, ctx);
    } else if (*type == "tool_result") {
      const std::string* call_id = string_field(block, "tool_use_id");
      const json* is_error = field(block, "is_error");
      ctx.emit("tool_result",
               {{"type", "tool_result"},
                {"call_id", call_id ? *call_id : ""},
                {"output", types::truncate_text(tool_result_text(block), tool_result_output_max)},
                {"is_error", is_error && is_error->is_boolean() && is_error->get<bool>()}});
    }
  }
}

}  // namespace

std::vector<TrackerEvent> parse_line(const json& line, ClaudeParseState& state) {
  std::vector<TrackerEvent> out;
  const std::string* ts = string_field(line, "timestamp");
  const std::string timestamp = ts && !ts->empty() ? *ts : types::now_iso8601();
  if (!line.is_object()) return out;
  const std::optional<std::string> cwd = optional_string(line, "cwd");
  const LineContext ctx{timestamp, cwd, state, out};

  detect_fork(line, state, ctx);

  const json* sidechain = field(line, "isSidechain");
  if (sidechain && sidechain->is_boolean() && sidechain->get<bool>() && !state.parent_session_id) {
    return out;
  }

  detect_revert(line, state, ctx);
  record_uuid(line, state);

  const std::string* type = string_field(line, "type");
  if (!type) return out;
  if (*type == "progress") {
    parse_progress(line, ctx);
  } else if (*type == "assistant") {
    parse_assistant(line, ctx);
  } else if (*type == "user") {
    parse_user(line, ctx);
  }
  return out;
}

TrackerEvent make_event(std::string timestamp, std::string session_id,
                        const ClaudeParseState& state, std::optional<std::string> cwd,
                        std::string event_type, const json& data) {
  return TrackerEvent{
      .timestamp = std::move(timestamp),
      .agent = "claude",
      .session_id = std::move(session_id),
      .event_type = std::move(event_type),
      .data = types::json_text(data),
      .cwd = std::move(cwd),
      .parent_session_id = state.parent_session_id,
  };
}

std::optional<json> detect_interrupt(std::string_view text) {
  if (text.find("[Request interrupted by user for tool use]") != std::string_view::npos) {
    return json{{"type", "interrupt"}, {"reason", "user_interrupt"}, {"tool_name", "tool use"}};
  }
  if (text.find("[Request interrupted by user]") != std::string_view::npos) {
    return json{{"type", "interrupt"}, {"reason", "user_interrupt"}};
  }
  return std::nullopt;
}

std::string tool_result_text(const json& block) {
  const json* content = field(block, "content");
  if (!content) return "null";
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string joined;
    bool first = true;
    for (const auto& part : collect_text_parts(*content)) {
      if (!first) joined += '\n';
      joined += part;
      first = false;
    }
    return joined;
  }
  return types::json_text(*content);
}

}  // namespace velto::tracker::claude
