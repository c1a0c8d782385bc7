#include "support/fake_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace velto::testing {

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The path as a single-quoted sh word.
std::string quoted(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

void FakeCommands::add(const std::string& name, int exit_status, bool save_stdin) {
  const auto script = dir_ / name;
  std::ofstream out(script);
  out << "#!/bin/sh\n";
  if (save_stdin) out << "/bin/cat > " << quoted(dir_ / (name + ".stdin")) << "\n";
  // One write per call, so concurrent fakes do not interleave their lines.
  out << "line=\"" << name << " $*\"\n";
  out << "printf '%s\\n' \"$line\" >> " << quoted(dir_ / "calls.log") << "\n";
  out << "exit " << exit_status << "\n";
  out.close();
  ::chmod(script.c_str(), 0755);
}

void FakeCommands::use_as_path() {
  if (!saved_path_) {
    const char* path = std::getenv("PATH");
    saved_path_.emplace(path ? std::optional<std::string>(path) : std::nullopt);
  }
  ::setenv("PATH", dir_.path().c_str(), 1);
}

FakeCommands::~FakeCommands() {
  if (!saved_path_) return;
  if (*saved_path_) {
    ::setenv("PATH", (*saved_path_)->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

std::vector<std::string> FakeCommands::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(read_all(dir_ / "calls.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> FakeCommands::wait_for_call(const std::string& call,
                                                     std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto lines = calls();
  while (std::find(lines.begin(), lines.end(), call) == lines.end() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = calls();
  }
  return lines;
}

std::string FakeCommands::saved_stdin(const std::string& name) const {
  return read_all(dir_ / (name + ".stdin"));
}

}  // namespace velto::testing
