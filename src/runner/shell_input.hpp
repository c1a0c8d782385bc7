#pragma once
// The messages the controller sends one shell, and the channel that carries them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "rt/admission.hpp"
#include "rt/channel.hpp"

namespace velto::runner {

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
