#include "tools/config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "log/logging.hpp"
#include "platform/user_dirs.hpp"
#include "tools/detail/logger.hpp"
#include "tools/dirs.hpp"
#include "util/error.hpp"
#include "util/json_depth.hpp"
#include "util/safe_file.hpp"
#include "velto_core/utf8.hpp"

namespace velto::tools {

namespace {}  // namespace

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Serialises every read-change-write of the settings file within this process.
std::mutex settings_file_mutex;

// Tracks the keys of each open object while parsing, to find duplicates that the parsed
// document (where the last duplicate wins) no longer shows.
class DuplicateKeyCheck {
 public:
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        frames_.push_back({event == json::parse_event_t::object_start,
                           frames_.empty() ? std::string() : frames_.back().last_key,
                           {},
                           {}});
        break;
      case json::parse_event_t::key: {
        auto& frame = frames_.back();
        frame.last_key = parsed.get<std::string>();
        if (!frame.keys.insert(frame.last_key).second && forbids_duplicate(frame.last_key)) {
          found_ = true;
        }
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        frames_.pop_back();
        break;
      case json::parse_event_t::value:
        break;
    }
    return true;
  }

  bool found() const { return found_; }

 private:
  struct Frame {
    bool object;
    std::string key_in_parent;
    std::set<std::string> keys;
    std::string last_key;
  };

  // Top-level "tools" and the removed list, and "enabled" inside an entry of "tools".
  bool forbids_duplicate(const std::string& key) const {
    if (frames_.size() == 1) {
      return key == "tools" || key == "removed" || key == "dismissed_suggestions";
    }
    return frames_.size() == 3 && key == "enabled" && frames_[1].object &&
           frames_[1].key_in_parent == "tools";
  }

  std::vector<Frame> frames_;
  bool found_ = false;
};

std::optional<ToolEntry> parse_entry(const json& value) {
  if (!value.is_object()) return std::nullopt;
  ToolEntry entry;
  for (const auto& [key, item] : value.items()) {
    if (key == "enabled") {
      if (!item.is_boolean()) return std::nullopt;
      entry.enabled = item.get<bool>();
    } else {
      entry.settings.emplace(key, item);
    }
  }
  return entry;
}

std::optional<std::vector<std::string>> parse_removed(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

ToolConfig read_at(const fs::path& path) {
  log::debug(logger(), "reading tool config", {{"path", path}});
  std::optional<std::string> text;
  std::string problem;
  try {
    text = util::read_file_if_exists(path);
    if (!text) problem = "reading " + path.string() + ": file not found";
  } catch (const Error& e) {
    problem = e.chain();
  }
  if (text && !velto_core::is_valid_utf8(*text)) {
    problem = "reading " + path.string() + ": not valid UTF-8";
  }
  if (!problem.empty()) {
    log::debug(logger(), "no tool config file, using defaults", {{"error", problem}});
    return {};
  }
  auto config = parse_tool_config(*text).value_or(ToolConfig{});
  log::info(logger(), "loaded tool config",
            {{"path", path}, {"tools_configured", config.tools.size()}});
  return config;
}

bool holds_valid_settings(const fs::path& path) {
  try {
    const auto text = util::read_file_if_exists(path);
    return !text || (velto_core::is_valid_utf8(*text) && parse_tool_config(*text));
  } catch (const Error&) {
    return false;  // unreadable: keep it too
  }
}

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Renames a settings file that does not parse out of the way, so the user's text survives.
void set_aside_if_invalid(const fs::path& path) {
  if (holds_valid_settings(path)) return;
  const std::string base = path.string() + ".invalid-" + utc_stamp();
  std::string aside = base;
  struct stat st {};
  for (int n = 1; ::lstat(aside.c_str(), &st) == 0; ++n) aside = base + "-" + std::to_string(n);
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    throw Error("setting aside the invalid tool settings file " + path.string(),
                std::system_error(errno, std::generic_category()));
  }
  log::warn(logger(), "tool settings file is not valid; kept it aside and writing a new one",
            {{"path", path}, {"kept_as", aside}});
}

void write_at(const fs::path& path, const ToolConfig& config) {
  // Formatting recurses once per level; a value this deep could not be read back either.
  for (const auto& [id, entry] : config.tools) {
    for (const auto& [key, value] : entry.settings) {
      if (util::json_value_nests_too_deep(value)) {
        throw Error(
            fmt::format("writing {}: the setting {} of {} nests too deep", path.string(), key, id));
      }
    }
  }
  if (const auto parent = path.parent_path(); !parent.empty()) {
    platform::create_dirs(parent, 0700);
  }
  // A settings file linked from elsewhere (a dotfiles checkout) is replaced where it lives,
  // keeping the link; a link to a device or FIFO is refused here, before anything moves.
  const fs::path target = util::user_file_target(path);
  set_aside_if_invalid(target);
  const std::string text = format_tool_config(config);
  util::write_user_file(target, text);
  log::info(logger(), "wrote tool config", {{"path", path}, {"tools", config.tools.size()}});
  log::debug(logger(), "tool config written", {{"content", text}});
}

}  // namespace

std::optional<ToolConfig> parse_tool_config(std::string_view text) {
  // The document is walked and written back recursively: a deep one would end the program.
  if (util::json_nests_too_deep(text)) return std::nullopt;
  DuplicateKeyCheck duplicates;
  const json doc = json::parse(
      text.begin(), text.end(),
      [&duplicates](int depth, json::parse_event_t event, json& parsed) {
        return duplicates(depth, event, parsed);
      },
      /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || duplicates.found()) return std::nullopt;

  ToolConfig config;
  if (const auto tools = doc.find("tools"); tools != doc.end()) {
    if (!tools->is_object()) return std::nullopt;
    for (const auto& [id, value] : tools->items()) {
      auto entry = parse_entry(value);
      if (!entry) return std::nullopt;
      config.tools.emplace(id, std::move(*entry));
    }
  }
  const auto removed = doc.find("removed");
  const auto dismissed = doc.find("dismissed_suggestions");
  if (removed != doc.end() && dismissed != doc.end()) return std::nullopt;
  if (const auto list = removed != doc.end() ? removed : dismissed; list != doc.end()) {
    auto ids = parse_removed(*list);
    if (!ids) return std::nullopt;
    config.removed = std::move(*ids);
  }
  return config;
}

std::string format_tool_config(const ToolConfig& config) {
  nlohmann::ordered_json tools = nlohmann::ordered_json::object();
  for (const auto& [id, entry] : config.tools) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["enabled"] = entry.enabled;
    for (const auto& [key, value] : entry.settings) {
      // The entry's own flag is authoritative; a second "enabled" would make the file invalid.
      if (key != "enabled") item[key] = nlohmann::ordered_json(value);
    }
    tools[id] = std::move(item);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["tools"] = std::move(tools);
  doc["removed"] = config.removed;
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ToolConfig read_tool_config() {
  fs::path path;
  try {
    path = tool_config_path();
  } catch (const Error& e) {
    log::debug(logger(), "no tool config file, using defaults", {{"error", e}});
    return {};
  }
  return read_at(path);
}

void write_tool_config(const ToolConfig& config) {
  std::lock_guard lock(settings_file_mutex);
  write_at(tool_config_path(), config);
}

ToolConfig update_tool_config(const std::function<void(ToolConfig&)>& change) {
  std::lock_guard lock(settings_file_mutex);
  const fs::path path = tool_config_path();
  ToolConfig config = read_at(path);
  change(config);
  write_at(path, config);
  return config;
}

}  // namespace velto::tools
