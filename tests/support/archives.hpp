#pragma once
// Release archives made by the tests themselves (gzip-compressed tar and zip), with whatever
// entries a case needs: files, directories, symbolic and hard links.
#include <string>
#include <vector>

namespace velto::testing {

struct ArchiveEntry {
  enum class Kind { file, directory, symlink, hardlink };
  std::string path;
  std::string data;  // a file's content
  Kind kind = Kind::file;
  std::string target;  // a link's target
};

// The archive's bytes, entries in the order given.
std::string tar_gz(const std::vector<ArchiveEntry>& entries);
std::string zip(const std::vector<ArchiveEntry>& entries);

}  // namespace velto::testing
