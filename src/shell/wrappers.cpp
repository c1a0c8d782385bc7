/*
 * Builds the wrapper scripts for a shell's hooks bin directory from the embedded scripts and
 * writes them out. The shared function files are first spliced in at their marker lines. The
 * placeholders are then replaced by shell-quoted values. The agent wrappers differ only in the
 * agent name, and several utility names share one text.
 */
#include "shell/detail/wrappers.hpp"

#include <utility>

#include "shell/detail/scripts.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/safe_file.hpp"
#include "util/shell_quote.hpp"

namespace velto::shell {

namespace fs = std::filesystem;

std::string fill_placeholder(std::string_view text, std::string_view placeholder,
                             std::string_view value) {
  const std::string word = util::shell_quote(value);
  std::string out;
  for (;;) {
    // Only the text after each replaced placeholder is searched again, so a value that holds the
    // placeholder is left as it is.
    const auto at = text.find(placeholder);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at)).append(word);
    text.remove_prefix(at + placeholder.size());
  }
  return out.append(text);
}

std::string with_shared_functions(std::string_view script) {
  std::string out(script);
  for (const auto& [marker, file] : {std::pair{"__VELTO_CLEAN_PATH__\n", "clean_path.sh"},
                                     std::pair{"__VELTO_RUNTIME_FILES__\n", "runtime_files.sh"}}) {
    // The shared file's text after its header (up to the first blank line).
    std::string_view shared = embedded_script(file);
    shared.remove_prefix(shared.find("\n\n") + 2);
    const std::string_view line = marker;
    // The search resumes past the inserted text, so a marker inside a shared file is not expanded
    // again. The marker's newline goes with it.
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at)) {
      out.replace(at, line.size(), shared);
      at += shared.size();
    }
  }
  return out;
}

std::vector<ScriptFile> agent_wrappers(const WrapperValues& values) {
  // The shared functions go in before the runtime directory is filled, so the placeholders inside
  // them are filled too.
  const std::string text = fill_placeholder(with_shared_functions(embedded_script("agent.sh")),
                                            "__VELTO_RUNTIME_DIR__", values.runtime_dir);
  std::vector<ScriptFile> scripts;
  // One copy is made per agent name, and each file is named after its agent.
  for (const char* agent : {"claude", "codex", "opencode"}) {
    scripts.push_back({agent, fill_placeholder(text, "__VELTO_AGENT__", agent)});
  }
  return scripts;
}

std::vector<ScriptFile> utility_wrappers(const WrapperValues& values) {
  const std::string velto = fill_placeholder(
      fill_placeholder(embedded_script("velto.sh"), "__VELTO_EXECUTABLE__", values.executable),
      "__VELTO_SERVER__", values.server);
  const std::string open = with_shared_functions(embedded_script("open.sh"));
  const std::string clipboard(embedded_script("clipboard.sh"));
  return {
      {"tmux", fill_placeholder(with_shared_functions(embedded_script("tmux.sh")),
                                "__VELTO_RUNTIME_DIR__", values.runtime_dir)},
      {"velto", velto},
      {"vt", std::string(embedded_script("vt.sh"))},
      {"open", open},
      {"xdg-open", open},
      {"pbcopy", clipboard},
      {"xclip", clipboard},
      {"xsel", clipboard},
      {"wl-copy", clipboard},
      {"velto-diag", std::string(embedded_script("velto-diag.py"))},
      {"eilmeldung", with_shared_functions(embedded_script("eilmeldung.sh"))},
  };
}

void write_scripts(const fs::path& bin_dir, const std::vector<ScriptFile>& scripts) {
  // One open directory serves every write, and mode 0755 lets each script be run.
  const util::OwnedFd dir = util::open_directory(bin_dir);
  for (const auto& script : scripts) {
    util::write_file_at(dir.get(), bin_dir, script.name.c_str(), script.text, 0755);
  }
}

}  // namespace velto::shell
