#pragma once
// A fresh directory under the system temporary directory (or another parent), removed with
// everything in it when the object goes away.
#include <filesystem>

namespace velto::testing {

class TempDir {
 public:
  TempDir();
  // In `parent` instead, which is made when missing.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace velto::testing
