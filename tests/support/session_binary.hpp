#pragma once
// The fixture of the tests that run whole sessions of the built program: a private home with
// recording fakes for the desktop commands, the fake session server on 127.0.0.1, and the
// program started against it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/binary_home.hpp"
#include "support/fake_session_server.hpp"
#include "support/spawned_process.hpp"
#include "support/viewer.hpp"
#include "velto_core/process.hpp"

namespace velto::testing {

// Polls until `done` holds, at most `limit`; a guard against a hung program, not a timing.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class SessionBinaryTest : public ::testing::Test {
 protected:
  SessionBinaryTest() = default;
  explicit SessionBinaryTest(FakeServerOptions options) : server_(std::move(options)) {}

  // The program's environment: the private home, NO_COLOR, and `extra` ("NAME=value").
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;
  // VELTO_BINARY, then `rest`.
  std::vector<std::string> args(std::vector<std::string> rest) const;
  // Runs the program to its end (at most 30 s) in the private home.
  velto_core::ProcessResult run(std::vector<std::string> rest,
                                const std::vector<std::string>& extra_env = {}) const;
  // Starts the program in the private home (as the user `as` when given).
  std::unique_ptr<SpawnedProcess> start(std::vector<std::string> rest,
                                        const std::vector<std::string>& extra_env = {},
                                        std::optional<RunAs> as = std::nullopt) const;

  // Who runs a session whose sandboxed shells fall back to Landlock: root's are refused that
  // fallback, so a test process of root's runs it as an unprivileged user, who is given the
  // home and the fakes.
  std::optional<RunAs> landlock_user() const;

  // Waits for the session's stream and opens shell `id` on it, sized as a viewer does.
  void open_shell(SpawnedProcess& velto, std::uint32_t id = 1);
  // Types `text` into shell 1, sealed as the viewer does.
  void type(const Viewer& viewer, std::string_view text);

  std::filesystem::path config() const { return home_ / ".config" / "velto"; }

  BinaryHome binary_;
  const TempDir& home_ = binary_.home;
  FakeCommands& fakes_ = binary_.fakes;
  FakeSessionServer server_;
  std::uint64_t typed_ = 0;
};

}  // namespace velto::testing
