#include "platform/executable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

#if !defined(__APPLE__)
util::OwnedFd copy_running_executable(int program, const fs::path& to) {
  const auto fail = [&](const std::string& cause) -> util::OwnedFd {
    throw Error("copying the program to " + to.string(), Error(cause));
  };
  // The descriptor does not read; its /proc name opens the same file for reading, also once
  // the file's own name is gone.
  const util::OwnedFd source(
      ::open(("/proc/self/fd/" + std::to_string(program)).c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return fail(std::strerror(errno));
  util::OwnedFd target(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!target) return fail(std::strerror(errno));
  const auto discard = [&](int error) {
    target = util::OwnedFd();
    (void)::unlink(to.c_str());
    return fail(std::strerror(error));
  };
  std::vector<char> buffer(std::size_t{1} << 20);
  while (true) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return discard(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w =
          ::write(target.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return discard(w < 0 ? errno : EIO);
      done += w;
    }
  }
  // Executing a file that is still open for writing fails (ETXTBSY): it is closed before use.
  if (::fchmod(target.get(), 0500) != 0) return discard(errno);
  if (::close(target.release()) != 0) return discard(errno);
  util::OwnedFd copy(::open(to.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!copy) return discard(errno);
  return copy;
}
#endif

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
