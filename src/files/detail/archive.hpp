#pragma once
// Which tool lists an archive, chosen from its file name, and the command that runs it. The
// command is an argv array run without a shell, so a path holding quotes, "$(...)" or
// backquotes reaches the tool as the same path and never as shell syntax.
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto::files {

// The tool and its options for the archive at a path, e.g. {"tar", "-tzf"}.
struct ArchiveTool {
  std::vector<std::string> argv;
  friend bool operator==(const ArchiveTool&, const ArchiveTool&) = default;
};

// Why no tool lists the path: "Unsupported archive format" or "Not a supported archive
// format: .<extension>".
struct ArchiveRefusal {
  std::string error;
  friend bool operator==(const ArchiveRefusal&, const ArchiveRefusal&) = default;
};

// The extension of the path's last component (after its last dot, none for a name without
// one or whose only dot leads it), lower-cased; empty when it is not valid UTF-8.
std::string archive_extension(const std::filesystem::path& path);

// zip: unzip -l; tar: tar -tf; tgz: tar -tzf; gz: tar -tzf for names ending ".tar.gz" (that
// exact case), else gzip -l; bz2 and xz: tar -tjf / tar -tJf for ".tar.bz2" / ".tar.xz",
// else refused; anything else refused.
std::variant<ArchiveTool, ArchiveRefusal> archive_tool(const std::filesystem::path& path);

// The tool's argv with the path as its last argument; a path that starts with "-" gets "./"
// in front, so that no tool reads it as an option.
std::vector<std::string> listing_argv(const ArchiveTool& tool, const std::filesystem::path& path);

}  // namespace velto::files
