/*
 * Takes the program's bytes out of a release archive through the lazily loaded libarchive table.
 * extract_binary and extract_binary_from_fd differ only in how the reader is opened. extract_with
 * builds a tar.gz or zip reader from the platform key and hands it to extract. extract walks the
 * headers under the unpacked-size cap, picks the first matching name, and refuses a non-regular
 * entry before read_entry copies the bytes under the program-size cap. Reader frees the libarchive
 * handle on every path, thrown errors included.
 */
#include "update/archive.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "update/detail/archive_library.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

namespace velto::update {

namespace {

// Lets unique_ptr release a reader through the dynamically bound free function.
struct ArchiveFree {
  void operator()(archive* a) const { libarchive::library().read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveFree>;

// The reader's message can carry names from the downloaded archive, so control characters are
// escaped before it goes into an error.
std::string reader_error(archive* a) {
  const auto& la = libarchive::library();
  const char* text = la.error_string(a);
  return console::escape_control(text != nullptr ? text : "archive read error",
                                 console::remote_text);
}

// What an entry is, for the error that refuses it; nothing for a regular file.
std::optional<std::string_view> not_regular(archive_entry* entry) {
  const auto& la = libarchive::library();
  // Checked before the file type, since a hard-link entry can report a regular type while holding
  // no data of its own.
  if (la.entry_hardlink(entry) != nullptr) return "a hard link";
  switch (la.entry_filetype(entry)) {
    case AE_IFREG:
      return std::nullopt;
    case AE_IFLNK:
      return "a symbolic link";
    case AE_IFDIR:
      return "a directory";
    case AE_IFIFO:
      return "a FIFO";
    case AE_IFCHR:
    case AE_IFBLK:
      return "a device";
    case AE_IFSOCK:
      return "a socket";
    default:
      return "a special file";
  }
}

// The last component of an archive path, as a file system would name it: trailing slashes
// and "." components do not count ("dist/velto/" names velto).
std::string_view last_component(std::string_view path) {
  // Each pass strips trailing slashes and drops a trailing "." component: "a/velto/." becomes
  // "a/velto/", then names velto. Paths made only of "/" or "." yield the empty view.
  while (!path.empty()) {
    while (path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last != ".") return last;
    path.remove_suffix(last.size());
  }
  return {};
}

std::string read_entry(archive* a, archive_entry* entry, const ArchiveLimits& limits) {
  const auto& la = libarchive::library();
  const auto too_large = [&] {
    return Error(
        fmt::format("velto binary in archive is larger than {} bytes", limits.executable_bytes));
  };
  // A declared size over the cap is refused before any data is read. Entries without a size rely
  // on the running check in the loop.
  if (la.entry_size_is_set(entry) != 0 &&
      static_cast<std::uint64_t>(la.entry_size(entry)) > limits.executable_bytes) {
    throw too_large();
  }
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    const la_ssize_t n = la.read_data(a, buf, sizeof buf);
    if (n == 0) return bytes;
    if (n < 0) throw Error(reader_error(a));
    // Checked before appending, so the string never grows past the cap.
    if (bytes.size() + static_cast<std::uint64_t>(n) > limits.executable_bytes) throw too_large();
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// Walks the entries of an opened reader to the first that `matches`; `zip` for the wording of
// zip errors.
std::string extract(archive* a, bool zip, const ArchiveLimits& limits) {
  const auto& la = libarchive::library();
  const std::string_view not_found =
      zip ? "velto.exe not found in archive" : "velto binary not found in archive";
  for (bool first = true;; first = false) {
    archive_entry* entry = nullptr;
    // Each call moves past the previous entry's unread data.
    const int status = la.read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) throw Error(std::string(not_found));
    // Statuses at or above ARCHIVE_WARN go on, so only failed or fatal reads stop the walk.
    if (status < ARCHIVE_WARN) {
      // A zip's directory is read with its first header.
      if (zip && first) throw Error("invalid zip archive", Error(reader_error(a)));
      throw Error(reader_error(a));
    }
    // Checked after every header, so bytes unpacked for skipped entries count toward the cap even
    // when the program is never found.
    if (static_cast<std::uint64_t>(la.filter_bytes(a, 0)) > limits.unpacked_bytes) {
      throw Error(fmt::format("archive unpacks to more than {} bytes", limits.unpacked_bytes));
    }
    const char* path = la.entry_pathname_utf8(entry);
    // The raw pathname is the fallback when the name cannot be given as UTF-8.
    if (path == nullptr) path = la.entry_pathname(entry);
    if (path == nullptr) throw Error("archive entry path cannot be read");
    const std::string_view name = path;
    // A zip entry matches on a name suffix, while a tar entry matches on its whole last component.
    const bool matches = zip ? name.ends_with("velto.exe") : last_component(name) == "velto";
    if (!matches) continue;
    const auto kind = not_regular(entry);
    // A directory of the program's name (dist/velto/) holds it rather than being it.
    if (kind && la.entry_filetype(entry) == AE_IFDIR && !zip) continue;
    if (kind) {
      throw Error(fmt::format("archive entry {} is {}, not a regular file",
                              console::escape_control(name, console::remote_text), *kind));
    }
    return read_entry(a, entry, limits);
  }
}

std::string extract_with(const std::function<int(archive*)>& open, std::string_view platform_key,
                         const ArchiveLimits& limits) {
  const auto& la = libarchive::library();
  // Only the key text picks the format: any key containing "windows" means zip.
  const bool zip = platform_key.find("windows") != std::string_view::npos;
  Reader reader(la.read_new());
  if (!reader) throw Error("cannot set up the archive reader");
  archive* a = reader.get();
  if (zip) {
    // The seekable zip reader reads the central directory, which is why a zip's first header can
    // fail as an invalid archive.
    la.read_support_format_zip_seekable(a);
  } else {
    la.read_support_filter_gzip(a);
    la.read_support_format_tar(a);
  }
  // Any status other than ARCHIVE_OK is a failure, including warnings.
  if (open(a) != ARCHIVE_OK) {
    if (zip) throw Error("invalid zip archive", Error(reader_error(a)));
    throw Error(reader_error(a));
  }
  return extract(a, zip, limits);
}

}  // namespace

std::string extract_binary(std::string_view archive_bytes, std::string_view platform_key,
                           const ArchiveLimits& limits) {
  return extract_with(
      [&](archive* a) {
        return libarchive::library().read_open_memory(a, archive_bytes.data(),
                                                      archive_bytes.size());
      },
      platform_key, limits);
}

std::string extract_binary_from_fd(int fd, std::string_view platform_key,
                                   const ArchiveLimits& limits) {
  // Reading must start at byte 0 whatever the descriptor's offset is; lseek returns the new
  // offset, so anything but 0 is an error.
  if (::lseek(fd, 0, SEEK_SET) != 0)
    throw Error("rewinding the archive", Error(std::strerror(errno)));
  return extract_with(
      [fd](archive* a) { return libarchive::library().read_open_fd(a, fd, 64 * 1024); },
      platform_key, limits);
}

}  // namespace velto::update
