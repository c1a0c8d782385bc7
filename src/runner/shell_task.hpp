#pragma once
// The task that serves one shared shell: it runs the shell in its own pseudo-terminal, turns
// its output into sealed, offset-numbered chunks for the session server, and feeds viewer
// input, window sizes and acknowledged offsets back in.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crypto/encrypt.hpp"
#include "rt/channel.hpp"
#include "runner/detail/output_buffer.hpp"
#include "runner/direct_input.hpp"
#include "runner/shell_input.hpp"
#include "terminal/shell_launch.hpp"
#include "velto_core/proto.hpp"

namespace velto::runner {

using OutputSender = rt::Sender<velto_core::proto::ClientUpdate>;

// How long the shell waits for its first size before it settles for 24x80.
inline constexpr std::chrono::milliseconds initial_resize_wait{2000};
// Bytes read from the terminal at a time.
inline constexpr std::size_t read_size = 4096;
// Output that follows the previous chunk within flood_gap, once such a burst has carried
// flood_burst_bytes, is a flood: its chunks wait for a full chunk or for flood_gap after the
// previous one. A flood then leaves in few, full messages (each costs a reader as much as its
// bytes), while an echo or a prompt after a pause still leaves at once.
inline constexpr std::chrono::microseconds flood_gap{1000};
inline constexpr std::size_t flood_burst_bytes = std::size_t{16} << 10;
// How long after its previous chunk a shell's output may wait for the outgoing channel to empty.
inline constexpr std::chrono::milliseconds room_hold{100};
// Viewer input not yet taken by the terminal beyond which the task stops taking more, also
// while it waits for room in the outgoing channel: the controller never waits on a shell's
// channel (it queues, bounded), so holding input back there cannot stall the session.
inline constexpr std::size_t pending_input_limit = std::size_t{1} << 20;

// The TerminalOutput message carrying `chunk` of shell `shell_id`, sealed for stream
// output_stream_base + shell_id at sequence = the chunk's offset.
velto_core::proto::ClientUpdate output_message(const encrypt::Encrypt& cipher,
                                               std::uint32_t shell_id, const OutputChunk& chunk);

// Runs the shell `launch` describes (it names its shell id) until its output ends or `input`
// closes, and returns once every chunk of its output is in `output`. Throws when the shell
// cannot start, the terminal fails, or `output` is closed; the caller reports the error and the
// shell's closing.
//
// Output chunks carry TerminalOutput{shell_id, sealed text, offset}, sealed with `cipher` for
// stream output_stream_base + shell_id at sequence = offset.
//
// The shell starts on the blocking pool (start_shell): its hooks directory is set up with the
// launch's server for its velto wrapper; when that fails the shell starts without one, after
// the warning "shell #<id> starts without its hooks: <cause>", and keeps VELTO_SHELL_ID and
// VELTO_OSC_AUTH.
// `direct`, when given, is opened on the terminal once it runs, finished for every message
// taken from `input`, and closed when the shell ends.
boost::asio::awaitable<void> shell_task(terminal::ShellLaunch launch, ShellInputReceiver input,
                                        OutputSender output, encrypt::Encrypt cipher,
                                        std::shared_ptr<DirectInput> direct = nullptr);

}  // namespace velto::runner
