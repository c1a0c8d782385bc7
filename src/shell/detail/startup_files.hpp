#pragma once
// The start-up files of a shell's hooks directory. zsh reads .zshenv, .zprofile and .zshrc
// from there (ZDOTDIR), bash reads .bashrc (--rcfile), scripts of bash and interactive sh read
// bash_env.sh (BASH_ENV, ENV), and .profile is the same for POSIX login shells. They export the
// session variables, put the hooks bin directory first on PATH, still run the user's own files
// (not in isolated sandboxes), report directory and title to the viewer, keep cd inside a
// sandbox's workspace and, in zsh, load the managed tools and report their state once.
//
// The blocks are fixed texts under src/shell/scripts (rc_*); only the values below vary.
// zsh-only blocks never reach a file that bash or sh parses.
#include <cstdint>
#include <string>
#include <vector>

#include "shell/detail/wrappers.hpp"

namespace velto::shell {

struct StartupValues {
  std::uint32_t shell_id = 0;
  std::string hooks_dir;    // canonical
  std::string runtime_dir;  // the runtime directory
  std::string zoxide_dir;   // the shell's zoxide data directory
  bool sandboxed = false;
  bool trusted = false;
  std::string suggestions;      // render_zshrc_suggestions
  std::string tool_state_line;  // tool_state_line()
};

// The printf line that sends the tool-state report `report` (OSC 7340, never wrapped for
// tmux) with the shell's token, `report` as one single-quoted word inside the format.
std::string tool_state_line(std::string_view report);

// .zshenv, .zshrc, .zprofile, bash_env.sh, .bashrc and .profile, in the order they are
// written. The values go into the texts as single-quoted shell words. Pure; never throws
// (but for a build that lost a block file).
std::vector<ScriptFile> startup_files(const StartupValues& values);

}  // namespace velto::shell
