#pragma once
// `velto sandbox allow|deny|list`: edits and shows the persistent sandbox allow-list; and the
// `--sandbox-allow` paths of an interactive session.
#include <filesystem>
#include <ostream>
#include <vector>

#include "cli/cli.hpp"

namespace velto::commands {

// Each handler prints its lines on `out`. On failure it prints nothing and throws velto::Error
// (save's message, or why an existing allow-list file could not be read, which is then left
// as it was); the main flow reports it and exits with status 1.

// `sandbox allow PATH [--rw]`: stores the resolved path read-only, or read-write with `rw`;
// a path no sandboxed shell may ever be given (sandbox/never_allowed.hpp) is refused: Error
// "cannot allow <path>: <why>".
void sandbox_allow(const std::filesystem::path& path, bool rw, std::ostream& out);
// `sandbox deny PATH`: removes the resolved path from both lists.
void sandbox_deny(const std::filesystem::path& path, std::ostream& out);
// `sandbox list`: never fails; an unreadable allow-list shows as empty, after a warning on
// `err`.
void sandbox_list(std::ostream& out, std::ostream& err);

// Runs `sandbox allow`, `sandbox deny` or `sandbox list`.
void run_sandbox(const cli::SandboxCommand& command, std::ostream& out);

// `--sandbox-allow`: adds every path read-only (canonical when it exists, else as typed) and
// saves once; a path that may never be allowed is left out, and it and a failure are warnings
// on `err`: the session goes on.
void add_sandbox_allow_paths(const std::vector<std::filesystem::path>& paths, std::ostream& err);

}  // namespace velto::commands
