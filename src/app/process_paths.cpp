#include "app/process_paths.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/executable.hpp"
#include "velto_core/process.hpp"
#include "velto_core/utf8.hpp"

namespace velto {

namespace fs = std::filesystem;

namespace {

// git reads the repository's configuration and whatever it includes, which may be a FIFO or a
// file on a stalled network mount: a git that takes longer counts as one that failed.
constexpr auto git_time_limit = std::chrono::seconds(5);

std::optional<std::string> as_text(const fs::path& path) {
  std::string text = path.string();
  if (!velto_core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> current_dir_text() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return as_text(cwd);
}

// The directory named by the output of `git rev-parse --git-common-dir`, which is relative to
// the current directory; nothing when it cannot be resolved to valid UTF-8 text.
std::optional<std::string> git_common_dir_from_output(const std::string& output) {
  const std::string text = velto_core::lossy_utf8(output);
  const fs::path printed(std::string(velto_core::trim_unicode_space(text)));
  std::error_code ec;
  fs::path dir;
  if (!printed.parent_path().empty()) {
    dir = fs::canonical(printed.parent_path(), ec);
  } else {
    // A bare relative name such as ".git": its directory is the one it sits in.
    dir = fs::canonical(printed, ec).parent_path();
  }
  if (ec || dir.empty()) return std::nullopt;
  return as_text(dir);
}

}  // namespace

std::optional<std::string> git_common_dir() {
  try {
    const auto result = velto_core::run_process(
        {.argv = {"git", "rev-parse", "--git-common-dir"}, .timeout = git_time_limit});
    if (result.success()) {
      if (auto dir = git_common_dir_from_output(result.out)) return dir;
    }
  } catch (const std::exception&) {
    // git is not installed: fall back like any other failure.
  }
  return current_dir_text();
}

std::string current_exe_path() { return platform::current_executable(); }

}  // namespace velto
