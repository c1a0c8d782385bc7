#include "support/spawned_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "velto_core/process.hpp"

namespace velto::testing {

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env,
                               const std::optional<std::filesystem::path>& cwd) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  auto args = velto_core::c_strings(argv);
  auto envp = velto_core::c_strings(env);
  const std::string dir = cwd ? cwd->string() : std::string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
}

SpawnedProcess::~SpawnedProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int ignored = 0;
    ::waitpid(pid_, &ignored, 0);
  }
  close_fd(in_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

bool SpawnedProcess::pump(std::chrono::milliseconds limit) {
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};  // a closed one is skipped
  if (::poll(fds, 2, static_cast<int>(limit.count())) > 0) {
    int* const owners[2] = {&out_fd_, &err_fd_};
    std::string* const texts[2] = {&out_, &err_};
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (*owners[i] < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(*owners[i], buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(*owners[i]);
      }
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

std::optional<std::string> SpawnedProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto eol = out_.find('\n', line_pos_);
    if (eol != std::string::npos) {
      std::string line = out_.substr(line_pos_, eol - line_pos_);
      line_pos_ = eol + 1;
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pump(std::min(left, std::chrono::milliseconds(100)));
  }
}

bool SpawnedProcess::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (out_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || out_fd_ < 0) return false;
    pump(std::chrono::milliseconds(50));
  }
  return true;
}

void SpawnedProcess::write_input(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("writing to the child failed");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void SpawnedProcess::close_input() { close_fd(in_); }

void SpawnedProcess::send_signal(int signal) { ::kill(pid_, signal); }

int SpawnedProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      status_ = -1;
      break;
    }
    pump(std::chrono::milliseconds(20));
  }
  // Whatever it wrote last; its own children may hold the pipes a moment longer.
  const auto drain_until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < drain_until && pump(std::chrono::milliseconds(50))) {
  }
  return *status_;
}

}  // namespace velto::testing
