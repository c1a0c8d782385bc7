#pragma once
// CPU time of the calling thread, for the benchmarks' bare readers.
#include <ctime>

namespace velto::bench {

inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace velto::bench
