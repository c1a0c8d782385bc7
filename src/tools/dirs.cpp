#include "tools/dirs.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/user_dirs.hpp"
#include "util/error.hpp"
#include "velto_core/process.hpp"
#include "velto_core/utf8.hpp"

namespace velto::tools {

namespace fs = std::filesystem;

namespace {

// The trimmed value of an override variable; nothing when unset, not UTF-8 or blank.
std::optional<std::string> dir_override(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !velto_core::is_valid_utf8(value)) return std::nullopt;
  const auto trimmed = velto_core::trim_unicode_space(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

fs::path tool_config_path() {
  if (auto dir = dir_override("VELTO_CONFIG_DIR")) return fs::path(*dir) / "tools.json";
  auto base = platform::config_dir();
  if (!base) {
    throw Error("locating the tool settings file", Error("cannot determine config directory"));
  }
  return *base / "velto" / "tools.json";
}

fs::path velto_data_dir() {
  if (auto dir = dir_override("VELTO_DATA_DIR")) return fs::path(*dir);
  auto base = platform::data_dir();
  if (!base) {
    throw Error("locating the tool data directory", Error("cannot determine data directory"));
  }
  return *base / "velto";
}

fs::path velto_bin_dir() { return velto_data_dir() / "bin"; }

bool find_in_path(std::string_view program) { return locate_in_path(program).has_value(); }

std::optional<fs::path> locate_in_path(std::string_view program, bool executable) {
  const char* value = std::getenv("PATH");
  if (value == nullptr || !velto_core::is_valid_utf8(value)) return std::nullopt;
  auto found = velto_core::find_in_path(
      program, value, {.empty_is_current_directory = false, .executable = executable});
  if (!found) return std::nullopt;
  return fs::path(std::move(*found));
}

bool is_in_velto_bin(std::string_view program) {
  fs::path bin;
  try {
    bin = velto_bin_dir();
  } catch (const Error&) {
    return false;
  }
  const fs::path entry = bin / program;
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode) || S_ISREG(st.st_mode);
}

}  // namespace velto::tools
