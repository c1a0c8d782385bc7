#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "util/error.hpp"
#include "velto_core/utf8.hpp"

namespace velto::platform {

namespace fs = std::filesystem;

std::optional<fs::path> usable_home(const std::optional<std::string_view>& value) {
  if (!value || value->empty() || !velto_core::is_valid_utf8(*value)) return std::nullopt;
  fs::path home(*value);
  if (!home.is_absolute()) return std::nullopt;
  // A home that is not there is one the account must not have (Debian gives such accounts
  // /nonexistent): nothing is ever created in its place.
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return home;
}

std::optional<fs::path> home_from_env() {
  const char* value = std::getenv("HOME");
  return usable_home(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

std::optional<fs::path> home_dir() {
  if (auto home = home_from_env()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  while (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &result) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (result == nullptr || result->pw_dir == nullptr) return std::nullopt;
  return usable_home(std::string_view(result->pw_dir));
}

namespace detail {
std::optional<fs::path> xdg_dir(const char* value, const std::optional<fs::path>& home,
                                const fs::path& fallback) {
  if (value != nullptr && fs::path(value).is_absolute()) return fs::path(value);
  if (!home) return std::nullopt;
  return *home / fallback;
}
}  // namespace detail

#if defined(__APPLE__)
std::optional<fs::path> config_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
}
std::optional<fs::path> data_dir() { return config_dir(); }
std::optional<fs::path> cache_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Caches";
}
#else
std::optional<fs::path> config_dir() {
  return detail::xdg_dir(std::getenv("XDG_CONFIG_HOME"), home_dir(), ".config");
}
std::optional<fs::path> data_dir() {
  return detail::xdg_dir(std::getenv("XDG_DATA_HOME"), home_dir(), fs::path(".local") / "share");
}
std::optional<fs::path> cache_dir() {
  return detail::xdg_dir(std::getenv("XDG_CACHE_HOME"), home_dir(), ".cache");
}
#endif

fs::path system_temp_dir() {
  // A TMPDIR that names no directory would fail everything made in it: it counts as unset.
  const char* value = std::getenv("TMPDIR");
  struct stat st {};
  if (value != nullptr && *value == '/' && ::stat(value, &st) == 0 && S_ISDIR(st.st_mode)) {
    return value;
  }
#ifdef __APPLE__
  std::string buffer(::confstr(_CS_DARWIN_USER_TEMP_DIR, nullptr, 0), '\0');
  if (!buffer.empty() && ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer.data(), buffer.size()) != 0) {
    buffer.pop_back();  // the terminating NUL
    if (!buffer.empty()) return buffer;
  }
#endif
  return "/tmp";
}

void create_dirs(const fs::path& dir, unsigned mode) {
  // Walk down from the root so every directory we make gets `mode`, parents included.
  fs::path current;
  for (const auto& part : dir.lexically_normal()) {
    current /= part;
    if (part.empty() || current == current.root_path()) continue;
    if (mkdir(current.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    const int err = errno;
    // Existing parents may sit in directories we cannot write: only their being
    // directories matters.
    struct stat st {};
    if (stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw Error("creating directory " + current.string(),
                std::system_error(err == EEXIST ? ENOTDIR : err, std::generic_category()));
  }
}

fs::path velto_config_dir() {
  auto base = config_dir();
  if (!base) throw Error("cannot determine config directory");
  fs::path dir = *base / "velto";
  create_dirs(dir, 0700);
  return dir;
}

}  // namespace velto::platform
