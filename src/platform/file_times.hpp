#pragma once
// A file's modification time to the nanosecond, which the two systems keep under different
// names in struct stat.
#include <sys/stat.h>

#include <cstdint>

namespace velto::platform {

// Nanoseconds since the Unix epoch (negative before it).
inline std::int64_t mtime_ns(const struct stat& st) {
#ifdef __APPLE__
  const auto& t = st.st_mtimespec;
#else
  const auto& t = st.st_mtim;
#endif
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace velto::platform
