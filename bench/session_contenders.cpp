/*
 * Helpers for where the benchmark's threads run, what a process has used in CPU time and memory,
 * and a free loopback port. parse_cpus turns a list such as "0-1,3" into a CPU set, and run_on
 * applies a set to the calling thread. proc_stat reads a process's /proc stat and status files.
 * free_port gets a port from the kernel by binding to port zero.
 */
#include "session_contenders.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velto::bench {

cpu_set_t measured_cpus;
cpu_set_t remote_cpus;

cpu_set_t parse_cpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    int first = -1, last = -1;
    char dash = 0;
    std::istringstream range(item);
    range >> first;
    // A dash after the first number makes a range: "4-5" gives dash '-' and last 5, while "6" has
    // no dash, so dash stays 0.
    if (range >> dash) range >> last;
    if (dash == 0) last = first;
    // Rejects trailing characters ("4-5x"), any separator other than '-', negative numbers,
    // reversed ranges, and CPUs beyond what a cpu_set_t holds.
    if (!range.eof() || (dash != 0 && dash != '-') || first < 0 || last < first ||
        last >= CPU_SETSIZE) {
      fail("not a list of CPUs: " + list);
    }
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  // An empty list names no CPU and fails here.
  if (CPU_COUNT(&set) == 0) fail("not a list of CPUs: " + list);
  return set;
}

void run_on(const cpu_set_t& cpus) {
  // Pid 0 sets the affinity of the calling thread alone, so other threads keep their CPUs.
  if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
    fail(std::string("setting this thread's CPUs: ") + std::strerror(errno));
  }
}

ProcStat proc_stat(pid_t pid) {
  ProcStat s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command's closing parenthesis; utime and stime are fields 14 and 15.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  // Converts clock ticks to seconds: at 100 ticks a second, 200 ticks of utime and 50 of stime
  // give 2.5 s.
  s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    // Status lines give kilobytes after the key, as in "VmHWM:    20480 kB". stod skips the spaces
    // and stops at "kB", so this line gives 20 MB.
    auto kb = [&](const char* key) { return std::stod(line.substr(std::strlen(key))) / 1024.0; };
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_mb = kb("VmHWM:");
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mb = kb("VmRSS:");
  }
  return s;
}

unsigned short free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  // Closing frees the port again, so another process may take it before the caller binds it.
  close(fd);
  if (!ok) fail("finding a free port on 127.0.0.1");
  return ntohs(addr.sin_port);
}

}  // namespace velto::bench
