/*
 * Keeps viewer input in order across the direct write and the input channel: one mutex guards the
 * descriptor, the closed flag and the unfinished count, which write() and enqueue() raise and
 * finish() lowers, so a direct write happens only while nothing queued is pending.
 */
#include "runner/direct_input.hpp"

#include <errno.h>
#include <unistd.h>

namespace velto::runner {

bool DirectInput::write(std::span<const std::uint8_t>& bytes) {
  std::lock_guard lock(mu_);
  // After close(), input is dropped yet reported as handled.
  if (closed_) return true;
  if (fd_ && unfinished_ == 0) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      // Would block, or failed: the shell task meets the same state and reports it.
      if (n <= 0) break;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
  }
  if (bytes.empty()) return true;
  // The rest goes queued, so later direct writes wait behind it.
  ++unfinished_;
  return false;
}

void DirectInput::enqueue() {
  std::lock_guard lock(mu_);
  ++unfinished_;
}

void DirectInput::finish() {
  std::lock_guard lock(mu_);
  if (unfinished_ > 0) --unfinished_;
}

void DirectInput::open(util::OwnedFd input) {
  std::lock_guard lock(mu_);
  if (!closed_) fd_ = std::move(input);
}

void DirectInput::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  fd_.reset();
}

}  // namespace velto::runner
