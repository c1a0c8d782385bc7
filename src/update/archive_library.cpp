/*
 * Loads libarchive on first use and binds the entry points the unpacking needs into one Library
 * table, which every later caller shares by reference.
 */
#include "update/detail/archive_library.hpp"

#include "platform/shared_library.hpp"

namespace velto::update::libarchive {

namespace {

// The soname libarchive13 installs; the dynamic loader's own search finds it, as it would at
// exec.
constexpr const char* soname = "libarchive.so.13";

// Each field is bound to the libarchive function of the same name with the archive_ prefix.
Library load() {
  const auto so = platform::open_shared_library(soname, "libarchive");
  // Value-initialised, so every pointer starts null before it is bound.
  Library lib{};
  platform::bind_symbol(so, "archive_read_new", lib.read_new);
  platform::bind_symbol(so, "archive_read_free", lib.read_free);
  platform::bind_symbol(so, "archive_read_support_format_zip_seekable",
                        lib.read_support_format_zip_seekable);
  platform::bind_symbol(so, "archive_read_support_format_tar", lib.read_support_format_tar);
  platform::bind_symbol(so, "archive_read_support_filter_gzip", lib.read_support_filter_gzip);
  platform::bind_symbol(so, "archive_read_open_memory", lib.read_open_memory);
  platform::bind_symbol(so, "archive_read_open_fd", lib.read_open_fd);
  platform::bind_symbol(so, "archive_read_next_header", lib.read_next_header);
  platform::bind_symbol(so, "archive_read_data", lib.read_data);
  platform::bind_symbol(so, "archive_filter_bytes", lib.filter_bytes);
  platform::bind_symbol(so, "archive_error_string", lib.error_string);
  platform::bind_symbol(so, "archive_entry_hardlink", lib.entry_hardlink);
  platform::bind_symbol(so, "archive_entry_filetype", lib.entry_filetype);
  platform::bind_symbol(so, "archive_entry_size_is_set", lib.entry_size_is_set);
  platform::bind_symbol(so, "archive_entry_size", lib.entry_size);
  platform::bind_symbol(so, "archive_entry_pathname", lib.entry_pathname);
  platform::bind_symbol(so, "archive_entry_pathname_utf8", lib.entry_pathname_utf8);
  return lib;
}

}  // namespace

const Library& library() {
  // A function-local static is built once, and concurrent first callers wait for it. If load
  // throws, the static stays uninitialised and the next call runs load again, which is how a later
  // call retries.
  static const Library lib = load();
  return lib;
}

}  // namespace velto::update::libarchive
