#pragma once
// A directory of recording fake commands, to put first on PATH: each fake appends
// "<name> <args>" to calls.log, may save its standard input, and exits with a chosen status.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace velto::testing {

class FakeCommands {
 public:
  // `save_stdin`: the fake stores what it reads in <name>.stdin.
  void add(const std::string& name, int exit_status = 0, bool save_stdin = false);

  const std::filesystem::path& bin() const { return dir_.path(); }
  // Sets PATH to this directory alone, so no real command of those names is found, until
  // this object goes away (then PATH is what it was before, for the tests that follow).
  void use_as_path();

  FakeCommands() = default;
  ~FakeCommands();
  FakeCommands(const FakeCommands&) = delete;
  FakeCommands& operator=(const FakeCommands&) = delete;

  // The recorded calls so far, one "<name> <args>" each.
  std::vector<std::string> calls() const;
  // Waits (up to `limit`) until `call` is recorded, for commands that are started without
  // being waited for; returns the calls.
  std::vector<std::string> wait_for_call(
      const std::string& call, std::chrono::seconds limit = std::chrono::seconds(10)) const;
  std::string saved_stdin(const std::string& name) const;

 private:
  TempDir dir_;
  std::optional<std::optional<std::string>> saved_path_;  // set once PATH was replaced
};

}  // namespace velto::testing
