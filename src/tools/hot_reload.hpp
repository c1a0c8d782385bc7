#pragma once
// Re-rendering a running shell's tool integration after a settings change: tools-init.sh is
// replaced and tools-gen advanced, which the shell notices at its next prompt.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "tools/config.hpp"
#include "tools/tool_state.hpp"

namespace velto::tools {

// Tool detection for the given settings and sandboxed flag (the program's detection; tests
// pass a fixed result).
using DetectTools = std::function<ToolState(const ToolConfig&, bool sandboxed)>;

// What a hooks directory's shell was set up for, so that a reload renders for that shell and
// not for the session as a whole. The hooks set-up records it in the directory
// ("tools-target.json") for a person looking, and keeps it in memory for the reloads: the
// shell can rewrite its hooks directory, so the file is never read back.
struct HooksToolTarget {
  bool sandboxed = false;
  std::optional<std::filesystem::path> atuin_db;  // the shell's atuin history database

  bool operator==(const HooksToolTarget&) const = default;
};

// Writes the record (temp file + rename inside the directory, no link followed). Throws
// velto::Error.
void write_hooks_tool_target(const std::filesystem::path& hooks_dir, const HooksToolTarget& target);

// The generation after the text of tools-gen: an unsigned decimal (optional "+", surrounding
// white space allowed) plus one; 1 for anything else, and after the largest value.
std::uint64_t next_tools_gen(std::string_view text);

// Reads the tool settings, detects for `target`, and replaces <hooks_dir>/tools-init.sh, then
// (atuin enabled) <hooks_dir>/atuin/config.toml, then writes the next generation to
// <hooks_dir>/tools-gen and returns it. The directory's shell may have replaced
// any of these with a link or a FIFO: every file is written through the directory's descriptor
// as a new file renamed into place (never through a link, and a shell never sources a partial
// file), and tools-gen is read only as a small regular file (anything else counts as missing).
// Without a database in `target`, atuin is left out of tools-init.sh rather than started
// without its config. Throws velto::Error on a failed write; tools-gen is then left as it was.
std::uint64_t hot_reload_tools_init(std::string_view hooks_dir, const HooksToolTarget& target,
                                    const DetectTools& detect);

}  // namespace velto::tools
