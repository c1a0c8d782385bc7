#pragma once
// The utility wrapper scripts of a shell's hooks `bin` directory: small scripts that stand in
// for tmux, open/xdg-open, the clipboard commands, vt, eilmeldung, velto itself and the
// terminal diagnostic, so that inside a shared shell these act on the viewer, not the host.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velto::shell {

// The values filled into the wrapper texts at set-up.
struct WrapperValues {
  std::string executable;   // this program's path, for the velto wrapper
  std::string server;       // the session's server (the controller's origin)
  std::string runtime_dir;  // the runtime directory, for the tmux wrapper
};

struct ScriptFile {
  std::string name;  // file name in the bin directory
  std::string text;
};

// `script` with each line "__VELTO_CLEAN_PATH__" replaced by the wrappers' shared clean_path
// function (clean_path.sh), so every wrapper strips the hooks from PATH the same way, and each
// line "__VELTO_RUNTIME_FILES__" by the functions that write and read the runtime directory
// (runtime_files.sh).
std::string with_shared_functions(std::string_view script);

// Replaces every `placeholder` in `text` with `value` as one single-quoted shell word.
std::string fill_placeholder(std::string_view text, std::string_view placeholder,
                             std::string_view value);

// The agent launch wrappers claude, codex and opencode: one template, with the agent's name
// and values.runtime_dir filled in.
std::vector<ScriptFile> agent_wrappers(const WrapperValues& values);

// The utility wrappers in the order they are written: tmux, velto, vt, open, xdg-open, pbcopy,
// xclip, xsel, wl-copy, velto-diag, eilmeldung.
std::vector<ScriptFile> utility_wrappers(const WrapperValues& values);

// Writes each script into `bin_dir` with mode 0755, replacing what was there. The directory is
// one a shell can write, so nothing is written through a symbolic link: `bin_dir` itself must
// not be one, and a link or FIFO at a script's name is replaced, never followed (see
// util::write_file_at). Throws velto::Error "opening <bin_dir>: <cause>" or
// "writing <path>: <cause>" at the first failure; scripts written before it stay.
void write_scripts(const std::filesystem::path& bin_dir, const std::vector<ScriptFile>& scripts);

}  // namespace velto::shell
