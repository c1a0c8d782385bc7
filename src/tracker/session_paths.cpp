#include "tracker/detail/session_paths.hpp"

#include <algorithm>
#include <vector>

#include "velto_core/utf8.hpp"

namespace velto::tracker::watcher {

namespace fs = std::filesystem;

std::optional<std::string_view> worktree_root(std::string_view p) {
  constexpr std::string_view marker = "/.claude/worktrees/";
  const auto at = p.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto end = p.find('/', at + marker.size());
  return end == std::string_view::npos ? p : p.substr(0, end);
}

bool cwd_matches(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto root_a = worktree_root(a);
  const auto root_b = worktree_root(b);
  if (root_a && root_b) return *root_a == *root_b;
  const std::string_view shorter = a.size() < b.size() ? a : b;
  const std::string_view longer = a.size() < b.size() ? b : a;
  return longer.starts_with(shorter) && longer.size() > shorter.size() &&
         longer[shorter.size()] == '/';
}

namespace {

std::string stem_or_unknown(const fs::path& path) {
  std::string stem = path.stem().string();
  return velto_core::is_valid_utf8(stem) ? stem : "unknown";
}

// The path below root as text, or none when it does not lie below root.
std::optional<std::string> relative_text(const fs::path& path, const fs::path& root) {
  const auto [root_end, path_at] =
      std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (root_end != root.end() || path_at == path.end()) return std::nullopt;
  std::string rel = velto_core::lossy_utf8(path.lexically_relative(root).string());
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

std::vector<std::string_view> split_slashes(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

}  // namespace

ClaudeSessionIds parse_claude_session_path(const fs::path& path, const fs::path& root) {
  if (const auto rel = relative_text(path, root)) {
    const auto pieces = split_slashes(*rel);
    if (rel->find("/subagents/") != std::string::npos && pieces.size() > 3) {
      const std::string stem = path.stem().string();
      std::string id = "unknown";
      if (velto_core::is_valid_utf8(stem) && stem.starts_with("agent-")) id = stem.substr(6);
      return {std::move(id), std::string(pieces[1])};
    }
  }
  return {stem_or_unknown(path), std::nullopt};
}

}  // namespace velto::tracker::watcher
