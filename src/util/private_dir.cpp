#include "util/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "util/error.hpp"
#include "util/fd.hpp"
#include "velto_core/device.hpp"

namespace velto::util {

namespace {

[[noreturn]] void fail_errno(const char* what) {
  const std::error_code code(errno, std::generic_category());
  throw Error(std::string(what) + ": " + code.message());
}

}  // namespace

std::filesystem::path make_private_dir(const std::filesystem::path& dir) {
  const bool created = ::mkdir(dir.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) fail_errno("creating it");
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) throw Error("not a directory");
    fail_errno("opening it");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_errno("reading its status");
  if (st.st_uid != ::geteuid()) throw Error("owned by another user");
  // A new directory gets 0700 whatever the umask took away from its owner, and one of ours that
  // was opened up since (a sandboxed shell may change the mode of what it can reach) is made
  // private again.
  if ((created || (st.st_mode & 07777) != 0700) && ::fchmod(fd.get(), 0700) == 0) {
    st.st_mode = S_IFDIR | 0700;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) throw Error("writable by group or others");
  std::error_code ignored;
  std::filesystem::path canonical = std::filesystem::canonical(dir, ignored);
  return ignored ? dir : canonical;
}

std::filesystem::path make_fresh_private_dir(const std::filesystem::path& parent,
                                             const std::string& stem) {
  // Twelve random characters: a name taken on purpose cannot be guessed, and a few tries
  // outlast any chance collision.
  constexpr int tries = 16;
  for (int i = 0; i < tries; ++i) {
    const std::filesystem::path dir = parent / (stem + velto_core::rand_alphanumeric(12));
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      const std::error_code code(errno, std::generic_category());
      throw Error("creating " + dir.string() + ": " + code.message());
    }
    // mkdir made it, so it is ours and no link: only the umask may have taken bits away.
    (void)::chmod(dir.c_str(), 0700);
    std::error_code ignored;
    std::filesystem::path canonical = std::filesystem::canonical(dir, ignored);
    return ignored ? dir : canonical;
  }
  throw Error("creating " + (parent / (stem + "...")).string() + ": every name tried was taken");
}

}  // namespace velto::util
