#include "files/detail/archive.hpp"

#include "velto_core/utf8.hpp"

namespace velto::files {

namespace fs = std::filesystem;

namespace {

// The last component as text (a trailing slash does not count); empty when it is not valid
// UTF-8.
std::string file_name_text(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() && path.has_relative_path()) name = path.parent_path().filename().string();
  return velto_core::is_valid_utf8(name) ? name : std::string();
}

}  // namespace

std::string archive_extension(const fs::path& path) {
  const std::string name = file_name_text(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return ext;
}

std::variant<ArchiveTool, ArchiveRefusal> archive_tool(const fs::path& path) {
  const std::string ext = archive_extension(path);
  const std::string name = file_name_text(path);
  auto tool = [](std::vector<std::string> argv) { return ArchiveTool{std::move(argv)}; };
  if (ext == "zip") return tool({"unzip", "-l"});
  if (ext == "tar") return tool({"tar", "-tf"});
  if (ext == "tgz") return tool({"tar", "-tzf"});
  if (ext == "gz") {
    return name.ends_with(".tar.gz") ? tool({"tar", "-tzf"}) : tool({"gzip", "-l"});
  }
  if (ext == "bz2" && name.ends_with(".tar.bz2")) return tool({"tar", "-tjf"});
  if (ext == "xz" && name.ends_with(".tar.xz")) return tool({"tar", "-tJf"});
  if (ext == "bz2" || ext == "xz") return ArchiveRefusal{"Unsupported archive format"};
  return ArchiveRefusal{"Not a supported archive format: ." + ext};
}

std::vector<std::string> listing_argv(const ArchiveTool& tool, const fs::path& path) {
  std::vector<std::string> argv = tool.argv;
  const std::string& text = path.native();
  argv.push_back(text.starts_with("-") ? "./" + text : text);
  return argv;
}

}  // namespace velto::files
