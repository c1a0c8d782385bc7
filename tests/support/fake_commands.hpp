#pragma once
// A directory of recording fake commands, to put first on PATH: each fake appends
// "<name> <args>" to calls.log, then exits with a chosen status (optionally saving its standard
// input) or runs a script of the test's.
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace velto::testing {

// Real programs that fake scripts and the code under test run once PATH holds only the fakes.
inline constexpr const char* basic_programs[] = {"sh",  "cp",    "mv",  "mkdir",
                                                 "env", "which", "cat", "rm"};

class FakeCommands {
 public:
  FakeCommands() = default;
  // Links each of `real_programs` (as found on PATH now) in beside the fakes, then puts this
  // directory alone on PATH (see use_as_path).
  explicit FakeCommands(std::span<const char* const> real_programs);
  ~FakeCommands();
  FakeCommands(const FakeCommands&) = delete;
  FakeCommands& operator=(const FakeCommands&) = delete;

  // A fake that exits with `exit_status`; `save_stdin`: it first stores what it reads in
  // <name>.stdin.
  void add(const std::string& name, int exit_status = 0, bool save_stdin = false);
  // A fake that runs `body` (sh, with the call's arguments) after recording its call.
  void add_script(const std::string& name, const std::string& body);
  void remove(const std::string& name);

  const std::filesystem::path& bin() const { return dir_.path(); }
  // Sets PATH to this directory alone, so no real command of those names is found, until
  // this object goes away (then PATH is what it was before, for the tests that follow).
  void use_as_path();

  // The recorded calls so far, one "<name> <args>" each ("<name>" alone without arguments).
  std::vector<std::string> calls() const;
  // Waits (up to `limit`) until `call` is recorded, for commands that are started without
  // being waited for; returns the calls.
  std::vector<std::string> wait_for_call(
      const std::string& call, std::chrono::seconds limit = std::chrono::seconds(30)) const;
  std::string saved_stdin(const std::string& name) const;

 private:
  void write_fake(const std::string& name, const std::string& before, const std::string& after);

  TempDir dir_;
  std::optional<std::optional<std::string>> saved_path_;  // set once PATH was replaced
};

}  // namespace velto::testing
