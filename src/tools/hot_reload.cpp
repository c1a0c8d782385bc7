#include "tools/hot_reload.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "log/logging.hpp"
#include "tools/atuin_config.hpp"
#include "tools/detail/logger.hpp"
#include "tools/zsh_render.hpp"
#include "util/error.hpp"
#include "util/safe_file.hpp"
#include "velto_core/utf8.hpp"

namespace velto::tools {

namespace {

namespace fs = std::filesystem;

constexpr const char* target_file = "tools-target.json";

// More than any generation number takes.
constexpr std::size_t max_gen_bytes = 64;

}  // namespace

void write_hooks_tool_target(const fs::path& hooks_dir, const HooksToolTarget& target) {
  nlohmann::json record = {{"sandboxed", target.sandboxed}};
  if (target.atuin_db) record["atuin_db"] = target.atuin_db->string();
  std::string text;
  try {
    text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    throw Error("recording the tool target of " + hooks_dir.string(), e);
  }
  const util::OwnedFd dir = util::open_directory(hooks_dir);
  util::write_file_at(dir.get(), hooks_dir, target_file, text, 0644);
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

std::uint64_t hot_reload_tools_init(std::string_view hooks_dir, const HooksToolTarget& target,
                                    const DetectTools& detect) {
  const fs::path dir(hooks_dir);
  const ToolConfig config = read_tool_config();
  ToolState state = detect(config, target.sandboxed);
  const auto atuin_id = std::find(state.enabled.begin(), state.enabled.end(), "atuin");
  const bool atuin = atuin_id != state.enabled.end();
  if (atuin && !target.atuin_db) {
    // Without the shell's database there is no config to point atuin at, and atuin on its
    // defaults would put the shell's commands into the user's own, synced history.
    state.enabled.erase(atuin_id);
    log::debug(logger(), "no atuin database recorded, atuin left out", {{"hooks_dir", hooks_dir}});
  }
  const util::OwnedFd fd = util::open_directory(dir);
  util::write_file_at(fd.get(), dir, "tools-init.sh",
                      render_zshrc_tools(config, state, target.sandboxed), 0644);

  if (atuin && target.atuin_db) {
    const util::OwnedFd atuin_dir = util::open_subdirectory(fd.get(), dir, "atuin");
    util::write_file_at(atuin_dir.get(), dir / "atuin", "config.toml",
                        render_atuin_config(config, *target.atuin_db), 0644);
  }

  std::string previous;
  try {
    previous = util::read_file_at(fd.get(), dir, "tools-gen", max_gen_bytes).value_or("");
  } catch (const std::exception&) {
    previous.clear();  // unreadable, a link, a FIFO, too long: the count starts again
  }
  const std::uint64_t gen = next_tools_gen(previous);
  util::write_file_at(fd.get(), dir, "tools-gen", std::to_string(gen), 0644);
  log::info(logger(), "hot-reloaded tools-init.sh", {{"hooks_dir", hooks_dir}, {"gen", gen}});
  return gen;
}

}  // namespace velto::tools
