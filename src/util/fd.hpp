#pragma once
// The one owner of a file descriptor: it closes the descriptor exactly once, when the owner is
// destroyed or given another one, so no early return or exception leaks it and no second close
// hits a number the system has since handed to someone else. Moves, never copies.
namespace velto::util {

class OwnedFd {
 public:
  OwnedFd() noexcept = default;
  // Takes `fd` (a negative number: nothing held).
  explicit OwnedFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  // The descriptor, still owned; -1 when none is held.
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Hands the descriptor on: the caller closes it now.
  int release() noexcept;

  // Closes the held descriptor (its error ignored: the number is free either way on Linux and
  // macOS) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace velto::util
