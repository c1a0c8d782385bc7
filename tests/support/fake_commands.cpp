#include "support/fake_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/files.hpp"
#include "velto_core/process.hpp"

namespace velto::testing {

namespace {

// The text as a single-quoted sh word.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

FakeCommands::FakeCommands(std::span<const char* const> real_programs) {
  const char* path = std::getenv("PATH");
  for (const char* real : real_programs) {
    if (auto found = velto_core::find_in_path(real, path ? path : "/usr/bin:/bin")) {
      std::filesystem::create_symlink(*found, dir_ / real);
    }
  }
  use_as_path();
}

void FakeCommands::write_fake(const std::string& name, const std::string& before,
                              const std::string& after) {
  const auto script = dir_ / name;
  std::ofstream out(script);
  out << "#!/bin/sh\n" << before;
  // One write per call, so concurrent fakes do not interleave their lines.
  out << "velto_call=" << quoted(name)
      << "; for velto_arg; do velto_call=\"$velto_call $velto_arg\"; done\n";
  out << "printf '%s\\n' \"$velto_call\" >> " << quoted((dir_ / "calls.log").string()) << "\n";
  out << after << "\n";
  out.close();
  ::chmod(script.c_str(), 0755);
}

void FakeCommands::add(const std::string& name, int exit_status, bool save_stdin) {
  const std::string save =
      save_stdin ? "/bin/cat > " + quoted((dir_ / (name + ".stdin")).string()) + "\n" : "";
  write_fake(name, save, "exit " + std::to_string(exit_status));
}

void FakeCommands::add_script(const std::string& name, const std::string& body) {
  write_fake(name, "", body);
}

void FakeCommands::remove(const std::string& name) { std::filesystem::remove(dir_ / name); }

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
