/*
 * Starts a program with a pipe for each of its standard streams, keeps the parent's ends and
 * collects standard output and error into strings as they arrive. Every reader goes through
 * pump(), which polls both output pipes and closes each one when it ends. read_line() moves a
 * cursor through the collected output, the wait_for_* calls search all of it, and wait() reaps the
 * child while still pumping. The exit status is cached once reaped, and the destructor kills and
 * reaps only a child whose status was never collected.
 */
#include "support/spawned_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "util/fd.hpp"
#include "velto_core/process.hpp"

namespace velto::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void give_to(const std::filesystem::path& path, RunAs who) {
  if (::lchown(path.c_str(), who.uid, who.gid) != 0) {
    throw std::runtime_error("chown " + path.string() + " failed");
  }
  std::error_code ec;
  // symlink_status keeps a link to a directory from counting as a directory, and the iterator does
  // not follow directory links, so nothing outside `path` changes owner.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (::lchown(entry.path().c_str(), who.uid, who.gid) != 0) {
      throw std::runtime_error("chown " + entry.path().string() + " failed");
    }
  }
}

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env,
                               const std::optional<std::filesystem::path>& cwd,
                               std::optional<RunAs> as) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The child's ends close here once it has them; ours stay open until the end.
  const util::OwnedFd child_in(in[0]), child_out(out[1]), child_err(err[1]);
  in_.reset(in[1]);
  out_fd_.reset(out[0]);
  err_fd_.reset(err[0]);
  // These are prepared before fork, so between fork and execve the child only makes system calls
  // on data that already exists.
  auto args = velto_core::c_strings(argv);
  auto envp = velto_core::c_strings(env);
  const std::string dir = cwd ? cwd->string() : std::string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Groups are dropped before the uid changes, because once the user is not root they can no
    // longer be changed; 126 marks a failed switch, 127 a failed chdir or exec.
    if (as && (::setgroups(0, nullptr) != 0 || ::setresgid(as->gid, as->gid, as->gid) != 0 ||
               ::setresuid(as->uid, as->uid, as->uid) != 0)) {
      ::_exit(126);
    }
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

SpawnedProcess::~SpawnedProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int ignored = 0;
    ::waitpid(pid_, &ignored, 0);
  }
}

bool SpawnedProcess::pump(std::chrono::milliseconds limit) {
  if (!out_fd_ && !err_fd_) return false;
  pollfd fds[2] = {{out_fd_.get(), POLLIN, 0}, {err_fd_.get(), POLLIN, 0}};  // -1 is skipped
  if (::poll(fds, 2, static_cast<int>(limit.count())) > 0) {
    util::OwnedFd* const owners[2] = {&out_fd_, &err_fd_};
    std::string* const texts[2] = {&out_, &err_};
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!*owners[i] || fds[i].revents == 0) continue;
      // Each call reads at most 4096 bytes from each ready stream, and callers loop. End of stream
      // or a real error closes that end, so the next poll skips it.
      const ssize_t n = ::read(owners[i]->get(), buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
  }
  return out_fd_ || err_fd_;
}

std::optional<std::string> SpawnedProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // line_pos_ marks what earlier lines consumed, while out_ keeps everything for out(). For
    // "ab\ncd" the first call returns "ab" and leaves line_pos_ at 3, and "cd" is held until its
    // newline arrives.
    const auto eol = out_.find('\n', line_pos_);
    if (eol != std::string::npos) {
      std::string line = out_.substr(line_pos_, eol - line_pos_);
      line_pos_ = eol + 1;
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !out_fd_) return std::nullopt;
    pump(std::min(left, std::chrono::milliseconds(100)));
  }
}

bool SpawnedProcess::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (out_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || !out_fd_) return false;
    pump(std::chrono::milliseconds(50));
  }
  return true;
}

bool SpawnedProcess::wait_for_error_output(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (err_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || !err_fd_) return false;
    pump(std::chrono::milliseconds(50));
  }
  return true;
}

void SpawnedProcess::write_input(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(in_.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("writing to the child failed");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void SpawnedProcess::close_input() { in_.reset(); }

void SpawnedProcess::send_signal(int signal) { ::kill(pid_, signal); }

int SpawnedProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A normal exit gives its code, and a signal gives 128 plus its number: SIGTERM (15) gives
      // 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      status_ = -1;
      break;
    }
    // Reading while waiting keeps a child with a lot of output from blocking on a full pipe.
    pump(std::chrono::milliseconds(20));
  }
  // Whatever it wrote last; its own children may hold the pipes a moment longer.
  const auto drain_until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < drain_until && pump(std::chrono::milliseconds(50))) {
  }
  return *status_;
}

}  // namespace velto::testing
