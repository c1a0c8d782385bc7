#pragma once
// The session's shell-launch settings and the messages the controller sends one shell.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/admission.hpp"
#include "rt/channel.hpp"
#include "sandbox/mode.hpp"

namespace velto::runner {

using sandbox::debug_text;
using sandbox::option_text;
using sandbox::parse_sandbox_mode;
using sandbox::SandboxAuthBridges;
using sandbox::SandboxMode;

struct Runner {
  std::string shell;
  std::optional<std::filesystem::path> sandbox;  // workspace; absent: unconfined
  bool sandbox_ro = false;
  SandboxMode sandbox_mode = SandboxMode::Isolated;
  SandboxAuthBridges sandbox_auth;
  friend bool operator==(const Runner&, const Runner&) = default;
};

// The copy a shell created for an admin gets: same shell, no sandbox of any kind.
Runner admin_copy(const Runner& runner);

// What the controller sends one shell task.
struct ShellData {
  std::vector<std::uint8_t> bytes;  // opened plaintext for the terminal
  // The bytes' share of the session's budget for held input, given back when the message is
  // gone: written whole into the terminal, or dropped.
  std::optional<rt::Admissions::Ticket> held;
};
struct ShellAck {
  std::uint64_t offset;  // output offset the server holds
};
struct ShellResize {
  std::uint32_t rows;
  std::uint32_t cols;
};
using ShellInput = std::variant<ShellData, ShellAck, ShellResize>;

// The terminal bytes an input carries (none for acknowledgements and sizes): what the byte
// bounds on a shell's input count.
inline std::size_t input_bytes(const ShellInput& input) {
  const auto* data = std::get_if<ShellData>(&input);
  return data ? data->bytes.size() : 0;
}

// Capacity of each shell's input channel, in messages and in terminal bytes (a message alone
// always goes in).
inline constexpr std::size_t shell_input_capacity = 16;
inline constexpr std::size_t shell_input_byte_limit = std::size_t{1} << 20;

// Each shell's input channel: written only by the controller, read only by the shell's task;
// the shell's input ends when every sender is gone.
using ShellInputSender = rt::Sender<ShellInput>;
using ShellInputReceiver = rt::Receiver<ShellInput>;
inline rt::Channel<ShellInput> make_shell_input_channel() {
  return rt::make_channel<ShellInput>(shell_input_capacity, {shell_input_byte_limit, &input_bytes});
}

}  // namespace velto::runner
