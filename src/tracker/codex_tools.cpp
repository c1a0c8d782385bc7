#include "tracker/detail/codex_tools.hpp"

#include <fmt/format.h>

#include "tracker/detail/json_fields.hpp"
#include "util/json_depth.hpp"

namespace velto::tracker::codex {

using nlohmann::json;
using types::TrackerEvent;

namespace {

constexpr std::size_t spawn_prompt_max = 2000;
constexpr std::string_view white_space = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  const auto begin = s.find_first_not_of(white_space);
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(white_space);
  return s.substr(begin, end - begin + 1);
}

json decode_patch(const std::string& text) {
  const std::vector<PatchChange> changes = parse_patch(text);
  json list = json::array();
  for (const auto& c : changes) list.push_back(to_json(c));
  std::string summary = changes.size() == 1 ? changes.front().summary
                        : changes.empty()   ? std::string("Updated patch")
                                            : fmt::format("Updated {} files", changes.size());
  return {{"patch", text}, {"summary", std::move(summary)}, {"changes", std::move(list)}};
}

struct FileChange {
  std::string path;
  const char* action;
};

// A rough guess at the one file a shell command writes; good enough to show activity, never
// used to touch the file.
std::optional<FileChange> shell_file_change(std::string_view command) {
  const std::string_view c = trim(command);

  if (const auto gt = c.rfind('>'); gt != std::string_view::npos) {
    const std::string_view target = trim(c.substr(gt + 1));
    // "2>&1" duplicates a descriptor and "> a b" is no single path; both fall through.
    if (!target.empty() && target.find(' ') == std::string_view::npos && target.front() != '&') {
      return FileChange{std::string(target), "write"};
    }
  }

  const auto split = c.find_first_of(white_space);
  const std::string_view program = c.substr(0, split);
  const std::string_view rest = split == std::string_view::npos ? "" : c.substr(split);
  const auto slash = program.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? program : program.substr(slash + 1);

  std::string_view target;
  for (std::size_t pos = 0; pos < rest.size();) {
    const auto begin = rest.find_first_not_of(white_space, pos);
    if (begin == std::string_view::npos) break;
    const auto end = std::min(rest.find_first_of(white_space, begin), rest.size());
    const std::string_view word = rest.substr(begin, end - begin);
    if (word.front() != '-') target = word;
    pos = end;
  }
  if (target.empty()) return std::nullopt;

  const char* action = nullptr;
  if (name == "rm" || name == "unlink") {
    action = "delete";
  } else if (name == "mv" || name == "cp" || name == "touch" || name == "mkdir" || name == "tee") {
    action = "write";
  } else if (name == "patch" || (name == "sed" && rest.find("-i") != std::string_view::npos)) {
    action = "edit";
  }
  if (!action) return std::nullopt;
  return FileChange{std::string(target), action};
}

}  // namespace

json to_json(const PatchChange& change) {
  return {{"path", change.path},
          {"action", change.action},
          {"added", change.added},
          {"removed", change.removed},
          {"summary", change.summary}};
}

json decode_tool_arguments(const json& payload, const char* key) {
  const json* v = field(payload, key);
  if (!v) return nullptr;
  if (!v->is_string()) return *v;
  const std::string& text = v->get_ref<const std::string&>();
  const std::string* name = string_field(payload, "name");
  if (name && *name == "apply_patch") return decode_patch(text);
  json parsed = util::parse_json_or_discard(text);
  if (parsed.is_discarded()) return {{"raw", text}};
  return parsed;
}

std::vector<TrackerEvent> classify_tool_call(const std::string& timestamp,
                                             const CodexParseState& state, const std::string& name,
                                             const std::string& call_id, const json& arguments) {
  std::vector<TrackerEvent> out;
  const auto emit = [&](const char* event_type, const json& data) {
    out.push_back(make_event(timestamp, state, event_type, data));
  };
  emit("tool_call", {{"type", "tool_call"},
                     {"tool_name", name},
                     {"tool_input", arguments},
                     {"call_id", call_id}});

  if (name == "apply_patch") {
    if (const std::string* patch = string_field(arguments, "patch")) {
      for (const auto& change : parse_patch(*patch)) {
        emit("file_change",
             {{"type", "file_change"}, {"path", change.path}, {"action", change.action}});
      }
    }
  } else if (name == "spawn_agent") {
    const std::string* prompt = string_field(arguments, "prompt");
    if (!prompt) prompt = string_field(arguments, "instructions");
    emit("subagent_start",
         {{"type", "subagent_start"},
          {"agent_id", call_id},
          {"agent_type", "codex-subagent"},
          {"prompt", types::truncate_text(prompt ? *prompt : "", spawn_prompt_max)}});
  } else if (name == "exec_command") {
    if (const std::string* cmd = string_field(arguments, "cmd")) {
      if (auto change = shell_file_change(*cmd)) {
        emit("file_change",
             {{"type", "file_change"}, {"path", change->path}, {"action", change->action}});
      }
    }
  }
  return out;
}

std::vector<PatchChange> parse_patch(std::string_view text) {
  static constexpr std::string_view add_header = "*** Add File: ";
  static constexpr std::string_view delete_header = "*** Delete File: ";
  static constexpr std::string_view update_header = "*** Update File: ";
  static constexpr std::string_view move_header = "*** Move to: ";

  std::vector<PatchChange> changes;
  std::optional<PatchChange> section;
  const auto open = [&](std::string_view line, std::string_view header, const char* action) {
    finish_patch_change(section, changes);
    section = PatchChange{.path = std::string(line.substr(header.size())), .action = action};
  };

  for (std::size_t pos = 0; pos < text.size();) {
    const auto lf = text.find('\n', pos);
    const auto end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with(add_header)) {
      open(line, add_header, "write");
    } else if (line.starts_with(delete_header)) {
      open(line, delete_header, "delete");
    } else if (line.starts_with(update_header)) {
      open(line, update_header, "edit");
    } else if (line.starts_with(move_header)) {
      if (section) section->path = std::string(line.substr(move_header.size()));
    } else if (section) {
      if (line.starts_with('-') && !line.starts_with("---")) ++section->removed;
      if (line.starts_with('+') && !line.starts_with("+++")) ++section->added;
    }
  }
  finish_patch_change(section, changes);
  return changes;
}

void finish_patch_change(std::optional<PatchChange>& section, std::vector<PatchChange>& changes) {
  if (!section) return;
  PatchChange change = std::move(*section);
  section.reset();
  if (change.action == "write" && change.added == 0) change.added = 1;
  if (change.action == "delete" && change.removed == 0) change.removed = 1;
  const char* verb = change.action == "write"    ? "Added"
                     : change.action == "delete" ? "Deleted"
                                                 : "Updated";
  change.summary = fmt::format("{} {} (+{} -{})", verb, change.path, change.added, change.removed);
  changes.push_back(std::move(change));
}

}  // namespace velto::tracker::codex
