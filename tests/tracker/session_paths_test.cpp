#include "tracker/detail/session_paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace watcher = velto::tracker::watcher;

namespace {

struct MatchCase {
  const char* cwd;
  const char* filter;
  bool matches;
};

TEST(CwdMatches, ADirectoryMatchesItselfWhatLiesBelowOrAboveItAndItsOwnWorktreeOnly) {
  const MatchCase cases[] = {
      {"/work/app", "/work/app", true},
      {"/work/app/src", "/work/app", true},
      {"/work", "/work/app", true},  // the session lies below the agent's directory
      {"/work/application", "/work/app", false},
      {"/work/app/src", "/work/app/", false},  // no "/" right after the prefix
      {"/other", "/work/app", false},
      {"/r/.claude/worktrees/w1/src", "/r/.claude/worktrees/w1/docs", true},
      {"/r/.claude/worktrees/w1", "/r/.claude/worktrees/w2", false},
      {"/r/.claude/worktrees/w1/src", "/r/.claude/worktrees/w1", true},
      {"/r/.claude/worktrees/w1/src", "/r", true},  // only one side in a worktree
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cwd) + " vs " + c.filter);
    EXPECT_EQ(watcher::cwd_matches(c.cwd, c.filter), c.matches);
    EXPECT_EQ(watcher::cwd_matches(c.filter, c.cwd), c.matches);
  }
}

TEST(WorktreeRoot, NamesOneWorktreeDirectory) {
  EXPECT_EQ(watcher::worktree_root("/r/.claude/worktrees/w1/src/x"),
            std::optional<std::string_view>("/r/.claude/worktrees/w1"));
  EXPECT_EQ(watcher::worktree_root("/r/.claude/worktrees/w1"),
            std::optional<std::string_view>("/r/.claude/worktrees/w1"));
  EXPECT_EQ(watcher::worktree_root("/r/.claude/other/w1"), std::nullopt);
}

struct PathCase {
  const char* relative;
  const char* session_id;
  std::optional<std::string> parent;
};

TEST(ParseClaudeSessionPath, SubAgentTranscriptsNameTheirParent) {
  const std::filesystem::path root = "/home/u/.claude/projects";
  const PathCase cases[] = {
      {"proj/S1/subagents/agent-A7.jsonl", "A7", "S1"},
      {"proj/S1.jsonl", "S1", std::nullopt},
      {"proj/S1/subagents/other.jsonl", "unknown", "S1"},
      {"subagents/agent-A7.jsonl", "agent-A7", std::nullopt},  // too shallow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const auto ids = watcher::parse_claude_session_path(root / c.relative, root);
    EXPECT_EQ(ids.session_id, c.session_id);
    EXPECT_EQ(ids.parent_session_id, c.parent);
  }
  // Outside the root only the stem counts.
  const auto outside =
      watcher::parse_claude_session_path("/elsewhere/p/S1/subagents/agent-B.jsonl", root);
  EXPECT_EQ(outside.session_id, "agent-B");
  EXPECT_EQ(outside.parent_session_id, std::nullopt);
}

}  // namespace
