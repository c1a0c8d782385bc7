#include "platform/processes.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#ifdef __APPLE__
#include <libproc.h>
#include <sys/proc_info.h>
#endif

namespace velto::platform {

#ifdef __APPLE__

std::vector<pid_t> session_processes(pid_t sid) {
  std::vector<pid_t> found;
  const int wanted = proc_listallpids(nullptr, 0);
  if (wanted <= 0) return found;
  // Room for processes started meanwhile.
  std::vector<pid_t> all(static_cast<std::size_t>(wanted) + 64);
  const int count = proc_listallpids(all.data(), static_cast<int>(all.size() * sizeof(pid_t)));
  for (int i = 0; i < count; ++i) {
    const pid_t pid = all[static_cast<std::size_t>(i)];
    if (pid <= 0 || ::getsid(pid) != sid) continue;
    proc_bsdinfo info{};
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof(info)) == sizeof(info) &&
        info.pbi_status == SZOMB) {
      continue;
    }
    found.push_back(pid);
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

std::optional<StatFields> read_stat(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // A stat line is short; a bound keeps a strange file from being read whole.
  std::string line(1024, '\0');
  in.read(line.data(), static_cast<std::streamsize>(line.size()));
  line.resize(static_cast<std::size_t>(in.gcount()));
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  const char* p = line.c_str() + close + 2;
  StatFields fields;
  fields.state = *p++;
  char* end = nullptr;
  std::strtol(p, &end, 10);    // parent
  std::strtol(end, &end, 10);  // process group
  fields.session = std::strtol(end, &end, 10);
  return fields;
}

}  // namespace

std::vector<pid_t> session_processes(pid_t sid) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = read_stat(it->path() / "stat");
    if (!fields || fields->session != sid) continue;
    if (fields->state == 'Z' || fields->state == 'X') continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

#endif

}  // namespace velto::platform
