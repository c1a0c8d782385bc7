#include "shell/detail/startup_files.hpp"

#include <string_view>

#include "shell/detail/scripts.hpp"
#include "util/shell_quote.hpp"

namespace velto::shell {

namespace {

// A block file's text after its header (up to the first blank line).
std::string_view block(std::string_view file) {
  std::string_view text = embedded_script(file);
  text.remove_prefix(text.find("\n\n") + 2);
  return text;
}

enum class UserFile { zshenv, zshrc, zprofile, bashrc, profile };

// The line that runs the user's own file of the same name: not at all in an isolated
// sandbox, and in a trusted one with its error output in sandbox-init.log, off the terminal.
std::string user_file_line(UserFile file, const StartupValues& v) {
  if (v.sandboxed && !v.trusted) return "";
  const bool trusted = v.sandboxed;
  constexpr std::string_view log = " 2>>\"$VELTO_HOOKS_DIR/sandbox-init.log\"";
  const auto sourced = [&](std::string_view name) {
    const std::string test =
        "[ -f \"$HOME/" + std::string(name) + "\" ] && source \"$HOME/" + std::string(name) + "\"";
    return trusted ? "{ " + test + "; }" + std::string(log) + "\n" : test + "\n";
  };
  switch (file) {
    case UserFile::zshenv:
      return trusted
                 ? "[ -f \"$HOME/.zshenv\" ] && { ZDOTDIR=\"$HOME\" source \"$HOME/.zshenv\"; }" +
                       std::string(log) + "\n"
                 : "[ -f \"$HOME/.zshenv\" ] && ZDOTDIR=\"$HOME\" source \"$HOME/.zshenv\"\n";
    case UserFile::zshrc:
      return sourced(".zshrc");
    case UserFile::zprofile:
      return sourced(".zprofile");
    case UserFile::bashrc:
      return sourced(".bashrc");
    case UserFile::profile:
      // sh has no `source`; `.` is the same in every shell that reads .profile.
      return "[ -f \"$HOME/.profile\" ] && . \"$HOME/.profile\"\n";
  }
  return "";
}

std::string environment_block(const StartupValues& v) {
  std::string text(block("rc_env.sh"));
  text = fill_placeholder(text, "__VELTO_SHELL_ID__", std::to_string(v.shell_id));
  text = fill_placeholder(text, "__VELTO_HOOKS_DIR__", v.hooks_dir);
  text = fill_placeholder(text, "__VELTO_RUNTIME_DIR__", v.runtime_dir);
  text = fill_placeholder(text, "__VELTO_ZOXIDE_DATA_DIR__", v.zoxide_dir);
  // Every file's path line needs it, and .zshrc's prompt hook after a hot reload.
  return text + std::string(block("rc_path.sh"));
}

// The hooks bin directory first on PATH, and there only: a start-up file or a hot reload read
// again does not put it there twice, nor leave the tool integration's bin ahead of it.
std::string path_line(const StartupValues& v) {
  return "_velto_path_first " + util::shell_quote(v.hooks_dir + "/bin") + "\n";
}

std::string sandboxed_block(const StartupValues& v, std::string_view file) {
  return v.sandboxed ? std::string(block(file)) : std::string();
}

std::string tools_block(const StartupValues& v) {
  std::string text = "_VELTO_TOOLS_GEN=\"1\"\n";
  // The tool integration drops every cd alias, the sandbox's too: it is set again after it.
  return text + (v.sandboxed ? "{ source \"$VELTO_HOOKS_DIR/tools-init.sh\"; } "
                               "2>>\"$VELTO_HOOKS_DIR/sandbox-init.log\"\n"
                               "alias cd=sandbox_cd\n"
                             : "source \"$VELTO_HOOKS_DIR/tools-init.sh\"\n");
}

}  // namespace

std::string tool_state_line(std::string_view report) {
  return "printf " + util::shell_quote("\\033]7340;auth=%s;" + std::string(report) + "\\007") +
         " \"$VELTO_OSC_AUTH\"\n";
}

std::vector<ScriptFile> startup_files(const StartupValues& v) {
  const std::string env = environment_block(v);
  const std::string path = path_line(v);
  const std::string history = sandboxed_block(v, "rc_history.sh");
  const std::string cd = sandboxed_block(v, "rc_cd.bash");
  const std::string posix_cd = sandboxed_block(v, "rc_cd.sh");

  std::string zshenv = "# velto zshenv\n" + user_file_line(UserFile::zshenv, v) + env + path;

  std::string zshrc = "# velto zshrc\n";
  zshrc += block("rc_head.zsh");
  zshrc += history;
  zshrc += "ZDOTDIR=\"$HOME\"\n";
  zshrc += user_file_line(UserFile::zshrc, v);
  zshrc += env;
  zshrc += block("rc_lookup.zsh");
  zshrc += block("rc_keys.zsh");
  zshrc += block("rc_report.bash");
  zshrc += block("rc_hooks.zsh");
  zshrc += cd;
  zshrc += tools_block(v);
  zshrc += path;
  zshrc += v.suggestions + "\n";
  zshrc += v.tool_state_line;
  zshrc += block("rc_tail.zsh");

  std::string zprofile = "# velto zprofile\n" + user_file_line(UserFile::zprofile, v) + env + path;

  std::string bash_env = "# velto bash_env\n" + history + env + path + posix_cd;
  bash_env += block("rc_sh_report.sh");

  std::string bashrc = "# velto bashrc\n";
  bashrc += history;
  bashrc += user_file_line(UserFile::bashrc, v);
  bashrc += env;
  bashrc += path;
  bashrc += block("rc_lookup.bash");
  bashrc += block("rc_not_found.bash");
  bashrc += block("rc_report.bash");
  bashrc += block("rc_hooks.bash");
  bashrc += cd;

  std::string profile =
      "# velto profile\n" + user_file_line(UserFile::profile, v) + env + path + posix_cd;

  return {
      {".zshenv", std::move(zshenv)},     {".zshrc", std::move(zshrc)},
      {".zprofile", std::move(zprofile)}, {"bash_env.sh", std::move(bash_env)},
      {".bashrc", std::move(bashrc)},     {".profile", std::move(profile)},
  };
}

}  // namespace velto::shell
