#include "platform/executable.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "util/error.hpp"

namespace velto::platform {

namespace fs = std::filesystem;

#if !defined(__APPLE__)
namespace {

// The program file behind `link` (a /proc/<pid>/exe), or nothing when it cannot be read.
// Once that file was replaced (a self-update renames the new program over it) the kernel
// reports the old name with " (deleted)" behind it; the name is what counts, and it now holds
// the new program.
std::optional<fs::path> program_behind(const fs::path& link, std::error_code& ec) {
  fs::path exe = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  constexpr std::string_view deleted = " (deleted)";
  const std::string& text = exe.native();
  std::error_code ignored;
  if (text.ends_with(deleted) && !fs::exists(exe, ignored)) {
    exe = text.substr(0, text.size() - deleted.size());
  }
  return exe;
}

}  // namespace
#endif

fs::path executable_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0 || buf[0] == '\0') {
    throw Error("_NSGetExecutablePath", Error("no path reported"));
  }
  return fs::path(buf.data());
#else
  std::error_code ec;
  const std::optional<fs::path> exe = program_behind("/proc/self/exe", ec);
  if (!exe) throw Error("reading /proc/self/exe", Error(ec.message()));
  if (exe->empty()) throw Error("reading /proc/self/exe", Error("empty link"));
  return *exe;
#endif
}

#if !defined(__APPLE__)
std::optional<fs::path> executable_path_of(pid_t pid) {
  std::error_code ec;
  return program_behind("/proc/" + std::to_string(pid) + "/exe", ec);
}
#endif

std::string current_executable() {
  try {
    return executable_path().string();
  } catch (const std::exception&) {
    return "velto";
  }
}

util::OwnedFd open_running_executable() {
#if defined(__APPLE__)
  try {
    return util::OwnedFd(::open(executable_path().c_str(), O_RDONLY | O_CLOEXEC));
  } catch (const std::exception&) {
    return util::OwnedFd();
  }
#else
  return util::OwnedFd(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
#endif
}

bool is_running_executable(const fs::path& path) {
#if defined(__APPLE__)
  (void)path;
  return true;
#else
  // The link resolves to the running program's inode even after its name went elsewhere.
  struct stat running {};
  struct stat named {};
  if (::stat("/proc/self/exe", &running) != 0) return true;
  if (::stat(path.c_str(), &named) != 0) return false;
  return running.st_dev == named.st_dev && running.st_ino == named.st_ino;
#endif
}

}  // namespace velto::platform
