#pragma once
// Which transcripts belong to the session: the directory match between a transcript's working
// directory and the session's, and the session ids a Claude Code transcript's path carries.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::tracker::watcher {

// The worktree directory "<repository>/.claude/worktrees/<worktree>" that p lies in (p itself
// when it names one); none when p has no "/.claude/worktrees/" in it.
std::optional<std::string_view> worktree_root(std::string_view p);

// Whether the directories a and b belong together: equal; else, when both lie in Claude Code
// worktrees, the same worktree; else one lies below the other ("/" right after the shorter).
bool cwd_matches(std::string_view a, std::string_view b);

struct ClaudeSessionIds {
  std::string session_id;
  std::optional<std::string> parent_session_id;
};

// The ids of the transcript at `path` below `root`: a sub-agent transcript
// "<project>/<parent>/subagents/agent-<id>.jsonl" gives <id> (else "unknown") and <parent>;
// any other file gives its stem ("unknown" when that is not valid UTF-8) and no parent.
ClaudeSessionIds parse_claude_session_path(const std::filesystem::path& path,
                                           const std::filesystem::path& root);

}  // namespace velto::tracker::watcher
