#include "platform/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#ifdef __APPLE__
#include <libproc.h>
#include <sys/proc_info.h>
#endif

namespace velto::platform {

namespace {

bool wanted(const std::vector<pid_t>& sorted_sids, pid_t sid) {
  return std::binary_search(sorted_sids.begin(), sorted_sids.end(), sid);
}

}  // namespace

#ifdef __APPLE__

std::unordered_map<pid_t, std::vector<pid_t>> session_processes(const std::vector<pid_t>& sids) {
  std::unordered_map<pid_t, std::vector<pid_t>> found;
  std::vector<pid_t> sorted(sids);
  std::sort(sorted.begin(), sorted.end());
  const int wanted_count = proc_listallpids(nullptr, 0);
  if (wanted_count <= 0) return found;
  // Room for processes started meanwhile.
  std::vector<pid_t> all(static_cast<std::size_t>(wanted_count) + 64);
  const int count = proc_listallpids(all.data(), static_cast<int>(all.size() * sizeof(pid_t)));
  for (int i = 0; i < count; ++i) {
    const pid_t pid = all[static_cast<std::size_t>(i)];
    if (pid <= 0) continue;
    const pid_t sid = ::getsid(pid);
    if (sid <= 0 || !wanted(sorted, sid)) continue;
    proc_bsdinfo info{};
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof(info)) == sizeof(info) &&
        info.pbi_status == SZOMB) {
      continue;
    }
    found[sid].push_back(pid);
  }
  return found;
}

#else

namespace {

// Fields of /proc/<pid>/stat after the command name, which is in parentheses and may itself
// hold spaces and parentheses: "S 1 1234 1234 ..." (state, ppid, process group, session).
struct StatFields {
  char state = '?';
  long session = -1;
};

// Read with plain calls into a small buffer: a look at the process list reads one such file
// per process, and the shells' endings look at it every few milliseconds.
std::optional<StatFields> read_stat(int proc_fd, const char* pid) {
  std::array<char, 64> path{};
  const std::string_view name(pid);
  if (name.size() + sizeof("/stat") > path.size()) return std::nullopt;
  std::copy(name.begin(), name.end(), path.begin());
  std::copy_n("/stat", sizeof("/stat"), path.begin() + static_cast<std::ptrdiff_t>(name.size()));
  const int fd = ::openat(proc_fd, path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // A stat line is short; a bound keeps a strange file from being read whole.
  std::array<char, 1024> line{};
  ssize_t n;
  do {
    n = ::read(fd, line.data(), line.size() - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(line.data(), static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  const char* p = line.data() + close + 2;  // NUL-terminated: the buffer keeps its last byte
  StatFields fields;
  fields.state = *p++;
  char* end = nullptr;
  std::strtol(p, &end, 10);    // parent
  std::strtol(end, &end, 10);  // process group
  fields.session = std::strtol(end, &end, 10);
  return fields;
}

}  // namespace

std::unordered_map<pid_t, std::vector<pid_t>> session_processes(const std::vector<pid_t>& sids) {
  std::unordered_map<pid_t, std::vector<pid_t>> found;
  if (sids.empty()) return found;
  std::vector<pid_t> sorted(sids);
  std::sort(sorted.begin(), sorted.end());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const int proc_fd = ::dirfd(proc);
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const auto fields = read_stat(proc_fd, entry->d_name);
    if (!fields || fields->state == 'Z' || fields->state == 'X') continue;
    const auto sid = static_cast<pid_t>(fields->session);
    if (!wanted(sorted, sid)) continue;
    found[sid].push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
  }
  ::closedir(proc);
  return found;
}

#endif

}  // namespace velto::platform
