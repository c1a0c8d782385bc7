#pragma once
// The last step of a sandboxed shell's start inside bubblewrap's whole-tree view: the program
// runs once more inside the view, confines itself with Landlock (the rules of a shell confined
// without bubblewrap, plus what the view makes private to it) and then becomes the shell.
// Landlock has to come after bubblewrap's mounts (a confined process may not mount), and
// bubblewrap applies no Landlock of its own, hence this step of ours.
//
// Its command line: <program> --sandbox-stage <rule>... -- <shell argv...>, where a rule is
// "<access>[@<fd>]:<path>" with access r (read and execute), d (device) or w (everything); a
// rule with a descriptor (inherited from the parent through bubblewrap) is granted on what the
// descriptor names, never looked up by its path, which a shell could since have redirected.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs_confinement.hpp"

namespace velto::sandbox {

inline constexpr std::string_view stage_flag = "--sandbox-stage";

// The stage's command line up to and including its "--", for the program open as `program_fd`
// (run as /proc/self/fd/<program_fd>, which names the running program wherever it lies).
std::vector<std::string> stage_command(int program_fd, const std::vector<platform::FsRule>& rules);

// Whether this command line is the stage's (its first argument is stage_flag).
bool is_stage(int argc, char** argv) noexcept;

struct StageRequest {
  platform::FsConfinement confinement;
  std::vector<char*> shell_argv;  // null-terminated, pointing into the process's argv
};

// The stage's request, or nothing when the command line is not a well-formed one.
std::optional<StageRequest> parse_stage(int argc, char** argv);

}  // namespace velto::sandbox
