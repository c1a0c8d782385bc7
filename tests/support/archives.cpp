#include "support/archives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace velto::testing {

namespace {

std::string write_archive(const std::vector<ArchiveEntry>& entries,
                          const std::function<void(archive*)>& formats) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                 &archive_write_free);
  archive* a = writer.get();
  formats(a);
  // Sized for the largest archive a test makes; the call reports how much it used.
  std::string out(std::size_t{16} << 20, '\0');
  std::size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), 0755);
    switch (e.kind) {
      case ArchiveEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Kind::directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ArchiveEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.target.c_str());
        break;
      case ArchiveEntry::Kind::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.target.c_str());
        break;
    }
    EXPECT_EQ(archive_write_header(a, entry.get()), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == ArchiveEntry::Kind::file && !e.data.empty()) {
      EXPECT_EQ(archive_write_data(a, e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
  }
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
  out.resize(used);
  return out;
}

}  // namespace

std::string tar_gz(const std::vector<ArchiveEntry>& entries) {
  return write_archive(entries, [](archive* a) {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  });
}

std::string zip(const std::vector<ArchiveEntry>& entries) {
  return write_archive(entries, [](archive* a) { archive_write_set_format_zip(a); });
}

}  // namespace velto::testing
