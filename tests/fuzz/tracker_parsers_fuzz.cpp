// Agent session lines as the tracker watcher hands them on: each line through the JSON depth
// guard, then to the Claude, Codex and OpenCode-part parsers with per-file state carried from
// line to line, and every event into its protocol form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tracker/claude.hpp"
#include "tracker/codex.hpp"
#include "tracker/opencode_parts.hpp"
#include "util/json_depth.hpp"
#include "velto_core/utf8.hpp"

namespace {

void deliver(const std::vector<velto::tracker::types::TrackerEvent>& events) {
  for (const auto& event : events) {
    const auto message = event.to_proto();
    if (!velto_core::is_valid_utf8(message.data()) ||
        !velto_core::is_valid_utf8(message.session_id())) {
      std::abort();
    }
    std::string wire;
    if (!message.SerializeToString(&wire)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tracker = velto::tracker;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tracker::claude::ClaudeParseState claude{.session_id = "claude-session"};
  tracker::codex::CodexParseState codex{.session_id = "codex-session"};
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = velto::util::parse_json_or_discard(text.substr(start, end - start));
    start = end + 1;
    if (line.is_discarded()) continue;
    deliver(tracker::claude::parse_line(line, claude));
    deliver(tracker::codex::parse_line(line, codex));
    deliver(tracker::opencode::part_to_events(line, "assistant", "ses_1", "/work", 1700000000000,
                                              std::nullopt));
    tracker::opencode::part_settled(line);
  }
  return 0;
}
