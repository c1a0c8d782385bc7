#pragma once
// Opening an agent's transcript root (~/.claude/projects, ~/.codex/sessions). Users keep
// these elsewhere through links of their own (a dotfile manager's), so a link on the way to a
// root is followed, but only one that a sandboxed shell cannot have planted: a link of this
// user (or of root) that does not lie in a place a sandboxed shell can write. A shell that can
// write ~/.claude could otherwise point ~/.claude/projects at files it cannot read itself and
// have the tracker read them. Below a root no link is ever followed (watcher.cpp).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/fd.hpp"

namespace velto::tracker {

struct TranscriptRoot {
  util::OwnedFd fd;  // the root's directory, open for reading; empty when not opened
  // Why an existing root was not opened (a link refused, not a directory of ours); nothing
  // when it was opened or is simply missing.
  std::optional<std::string> refused;
};

// Opens the directory `root` (an absolute path) when it is a directory owned by this user,
// reached through no link but those described above. `shell_writable`: the places (canonical
// paths) a sandboxed shell can write; a link in one of them, or below one, is never followed.
// Blocking file work.
TranscriptRoot open_transcript_root(const std::filesystem::path& root,
                                    const std::vector<std::filesystem::path>& shell_writable);

}  // namespace velto::tracker
