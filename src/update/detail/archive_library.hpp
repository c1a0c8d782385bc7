#pragma once
// libarchive, loaded when an update is first unpacked rather than at exec: with the XML, ICU
// and compression libraries under it, Debian's libarchive costs every velto process about
// 3.6 MB resident and 3.6 ms of start-up, for a step only `velto update` takes.
#include <archive.h>
#include <archive_entry.h>

namespace velto::update::libarchive {

// The entry points the unpacking calls, each as libarchive declares it.
struct Library {
  archive* (*read_new)();
  int (*read_free)(archive*);
  int (*read_support_format_zip_seekable)(archive*);
  int (*read_support_format_tar)(archive*);
  int (*read_support_filter_gzip)(archive*);
  int (*read_open_memory)(archive*, const void*, size_t);
  int (*read_open_fd)(archive*, int, size_t);
  int (*read_next_header)(archive*, archive_entry**);
  la_ssize_t (*read_data)(archive*, void*, size_t);
  la_int64_t (*filter_bytes)(archive*, int);
  const char* (*error_string)(archive*);
  const char* (*entry_hardlink)(archive_entry*);
  __LA_MODE_T (*entry_filetype)(archive_entry*);
  int (*entry_size_is_set)(archive_entry*);
  la_int64_t (*entry_size)(archive_entry*);
  const char* (*entry_pathname)(archive_entry*);
  const char* (*entry_pathname_utf8)(archive_entry*);
};

// libarchive, loaded once per process. Throws velto::Error "loading libarchive: <cause>"; a
// later call tries again.
const Library& library();

}  // namespace velto::update::libarchive
