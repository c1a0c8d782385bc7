#include "tools/hot_reload.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "log/logging.hpp"
#include "platform/user_dirs.hpp"
#include "tools/atuin_config.hpp"
#include "tools/zsh_render.hpp"
#include "util/error.hpp"
#include "util/safe_file.hpp"
#include "velto_core/utf8.hpp"

namespace velto::tools {

namespace {

namespace fs = std::filesystem;

const log::Logger& logger() { return log::logger_of<"velto::tools">(); }

constexpr std::string_view target_file = "tools-target.json";

}  // namespace

void write_hooks_tool_target(const fs::path& hooks_dir, const HooksToolTarget& target) {
  nlohmann::json record = {{"sandboxed", target.sandboxed}};
  if (target.atuin_db) record["atuin_db"] = target.atuin_db->string();
  std::string text;
  try {
    text = record.dump();
  } catch (const std::exception& e) {
    throw Error("recording the tool target of " + hooks_dir.string(), e);
  }
  util::write_file_atomic(hooks_dir / target_file, text);
}

std::optional<HooksToolTarget> read_hooks_tool_target(const fs::path& hooks_dir) {
  try {
    const auto text = util::read_file_if_exists(hooks_dir / target_file);
    if (!text) return std::nullopt;
    const auto record = nlohmann::json::parse(*text, nullptr, false);
    if (!record.is_object() || !record.contains("sandboxed") || !record["sandboxed"].is_boolean()) {
      return std::nullopt;
    }
    HooksToolTarget target{record["sandboxed"].get<bool>(), std::nullopt};
    if (auto db = record.find("atuin_db"); db != record.end()) {
      if (!db->is_string()) return std::nullopt;
      target.atuin_db = fs::path(db->get<std::string>());
    }
    return target;
  } catch (const std::exception& e) {
    log::warn(logger(), "unreadable hooks tool record", {{"hooks_dir", hooks_dir}, {"err", e}});
    return std::nullopt;
  }
}

std::uint64_t next_tools_gen(std::string_view text) {
  text = velto_core::trim_unicode_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 1;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 1;
  if (value == std::numeric_limits<std::uint64_t>::max()) return 1;
  return value + 1;
}

std::uint64_t hot_reload_tools_init(std::string_view hooks_dir, bool sandboxed,
                                    const DetectTools& detect) {
  const fs::path dir(hooks_dir);
  const ToolConfig config = read_tool_config();
  const auto target = read_hooks_tool_target(dir);
  if (target) sandboxed = target->sandboxed;
  const ToolState state = detect(config, sandboxed);
  util::write_file_atomic(dir / "tools-init.sh", render_zshrc_tools(config, state, sandboxed));

  if (std::find(state.enabled.begin(), state.enabled.end(), "atuin") != state.enabled.end()) {
    if (target && target->atuin_db) {
      platform::create_dirs(dir / "atuin", 0777);
      util::write_file_atomic(dir / "atuin" / "config.toml",
                              render_atuin_config(config, *target->atuin_db));
    } else {
      log::debug(logger(), "no atuin database recorded, atuin config left as it is",
                 {{"hooks_dir", hooks_dir}});
    }
  }

  std::string previous;
  try {
    previous = util::read_file_if_exists(dir / "tools-gen").value_or("");
  } catch (const std::exception&) {
    previous.clear();  // unreadable: the count starts again
  }
  const std::uint64_t gen = next_tools_gen(previous);
  util::write_file_atomic(dir / "tools-gen", std::to_string(gen));
  log::info(logger(), "hot-reloaded tools-init.sh", {{"hooks_dir", hooks_dir}, {"gen", gen}});
  return gen;
}

}  // namespace velto::tools
