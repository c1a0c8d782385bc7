#include "support/child_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace velto::testing {

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// A file of /proc, empty when it cannot be read: its process may end between the open and the
// read, which a stream reports by throwing.
std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text = read_all(fd);
  ::close(fd);
  return text;
}

}  // namespace

bool process_ended(pid_t pid) {
  const std::string line = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (line.empty()) return true;
  // The state follows the command name, which is in parentheses.
  const auto close = line.rfind(')');
  return close == std::string::npos || line.compare(close + 1, 3, " Z ") == 0;
}

std::vector<ProcessEntry> all_processes() {
  std::vector<ProcessEntry> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string line = read_proc_file(it->path() / "stat");
    // "pid (name) state parent group session ...": the name may hold anything.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    ProcessEntry entry;
    entry.pid = std::stoi(name);
    const char* p = line.c_str() + close + 2;
    entry.state = *p++;
    char* next = nullptr;
    entry.parent = static_cast<pid_t>(std::strtol(p, &next, 10));
    std::strtol(next, &next, 10);  // process group
    entry.session = static_cast<pid_t>(std::strtol(next, &next, 10));
    found.push_back(entry);
  }
  return found;
}

std::set<pid_t> session_leaders_under(pid_t parent) {
  std::set<pid_t> leaders;
  for (const ProcessEntry& p : all_processes()) {
    if (p.parent == parent && p.session == p.pid) leaders.insert(p.pid);
  }
  return leaders;
}

std::vector<pid_t> running_in_sessions(const std::set<pid_t>& sids) {
  std::vector<pid_t> running;
  for (const ProcessEntry& p : all_processes()) {
    if (p.state != 'Z' && p.state != 'X' && sids.contains(p.session)) running.push_back(p.pid);
  }
  return running;
}

namespace {

// A "<name>:   <n> kB" line of /proc/<pid>/status, in bytes.
std::size_t status_kilobytes(pid_t pid, std::string_view name) {
  std::istringstream status(read_proc_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1)) * 1024;
    }
  }
  return 0;
}

}  // namespace

std::size_t resident_bytes(pid_t pid) { return status_kilobytes(pid, "VmRSS"); }

std::size_t peak_resident_bytes(pid_t pid) { return status_kilobytes(pid, "VmHWM"); }

void reset_peak_resident(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

}  // namespace velto::testing
