#include "runner/shell_task.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostic/store.hpp"
#include "log/logging.hpp"
#include "platform/processes.hpp"
#include "rt/runtime.hpp"
#include "runner/detail/output_buffer.hpp"
#include "runner/detail/shell_start.hpp"
#include "runner/detail/utf8_stream.hpp"
#include "sandbox/bwrap.hpp"
#include "sandbox/denial.hpp"
#include "sandbox/never_allowed.hpp"
#include "sandbox/report_filter.hpp"
#include "shell/runtime_dir.hpp"
#include "terminal/unix.hpp"

namespace velto::runner {

namespace {
const log::Logger& logger() { return log::logger_of<"velto::runner">(); }

namespace asio = boost::asio;
using terminal::Terminal;
using velto_core::proto::ClientUpdate;

// Passes without suspending after which the task lets other work on its thread run.
constexpr int passes_per_yield = 16;

struct ShellState {
  Terminal terminal;
  ShellInputReceiver input;
  OutputSender output;
  encrypt::Encrypt cipher;
  std::uint32_t id;
  // A sandboxed shell's: removes the denial reports its programs print, and recognises the
  // refusals its commands print to send the runner's own.
  std::optional<sandbox::ReportFilter> forged;
  std::optional<sandbox::DenialDetector> denials;
  std::shared_ptr<DirectInput> direct;  // may be null: all input comes through `input`

  // Viewer input the terminal has not taken yet, oldest first, each message with its share of
  // the session's budget for held input.
  std::deque<ShellData> to_write;
  std::size_t front_written = 0;
  std::size_t pending_input = 0;

  bool input_closed = false;
  bool sized = false;  // the first Resize arrived
  bool ended = false;  // output ended or input closed: no more reading or writing
  OutputBuffer buffer;
  Utf8StreamDecoder decoder;

  // The current burst of output: when its last chunk left, and what it carried.
  asio::steady_timer::time_point last_sent{};
  std::size_t burst_bytes = 0;

  // Input stops going into the terminal before the terminal goes.
  ~ShellState() {
    if (direct) direct->close();
  }
};

asio::awaitable<void> input_ready(ShellState& s) { co_await s.input.wait_ready_quietly(); }

asio::awaitable<void> input_gone(ShellState& s) { co_await s.input.wait_senders_gone_quietly(); }

// Resumes when the first of `waits` completes and cancels the others. Every wait raced here
// takes nothing (readiness, timers), so losing the race costs nothing; each ends quietly when
// cancelled, since an exception per lost race would cost more than the wait.
asio::awaitable<void> first_of(std::vector<asio::awaitable<void>> waits) {
  const auto executor = co_await asio::this_coro::executor;
  using Wait =
      decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Wait> ops;
  ops.reserve(waits.size());
  for (auto& w : waits) ops.push_back(asio::co_spawn(executor, std::move(w), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// What else a waiting shell task must wake for: input (when it takes any now, else the input
// channel's closing, which ends the shell even while its input is held back) and room in the
// terminal for queued input.
void add_input_waits(ShellState& s, bool take_input, std::vector<asio::awaitable<void>>& waits) {
  if (take_input) {
    waits.push_back(input_ready(s));
  } else if (!s.input_closed) {
    waits.push_back(input_gone(s));
  }
  if (!s.to_write.empty()) waits.push_back(s.terminal.wait_writable());
}

bool input_wanted(const ShellState& s) {
  return !s.input_closed && s.pending_input < pending_input_limit;
}

// One message from the input channel is finished with (see DirectInput).
void finished_input(ShellState& s) {
  if (s.direct) s.direct->finish();
}

// The shell's output ended or its input closed: nothing more is read or written.
void end_shell(ShellState& s) {
  if (s.direct) s.direct->close();
  s.ended = true;
  s.to_write.clear();
  s.front_written = 0;
  s.pending_input = 0;
}

void apply_resize(ShellState& s, const ShellResize& size) {
  if (!s.sized) {
    log::debug(logger(), "received initial terminal resize",
               {{"shell_id", s.id}, {"rows", size.rows}, {"cols", size.cols}});
  }
  s.terminal.resize(size.rows, size.cols);
  s.sized = true;
}

void apply_input(ShellState& s, ShellInput message) {
  if (auto* data = std::get_if<ShellData>(&message)) {
    if (s.ended || data->bytes.empty()) return finished_input(s);
    s.pending_input += data->bytes.size();
    s.to_write.push_back(std::move(*data));  // finished once written whole
    return;
  }
  if (auto* ack = std::get_if<ShellAck>(&message)) {
    // Before the first size nothing has been sent, so there is nothing to re-send.
    if (s.sized) s.buffer.ack(ack->offset);
  } else if (!s.ended) {
    apply_resize(s, std::get<ShellResize>(message));
  }
  finished_input(s);
}

// Takes what the controller has sent so far without waiting, while the input the terminal
// has not taken stays within the limit; true when anything was taken or the input closed.
// Before the first size it stops at the Resize, so later messages meet the main loop. At the
// limit a channel whose senders are all gone counts as closed at once: the shell ends, and the
// input it still holds would only be dropped with what is pending.
bool take_input(ShellState& s) {
  bool took = false;
  for (std::size_t n = 0; n < shell_input_capacity && !s.input_closed; ++n) {
    if (s.pending_input >= pending_input_limit) {
      if (s.input.senders_gone()) {
        s.input_closed = true;
        took = true;
      }
      break;
    }
    const bool was_sized = s.sized;
    auto got = s.input.try_recv();
    if (got.status == rt::TryRecvStatus::empty) break;
    took = true;
    if (got.status == rt::TryRecvStatus::closed) {
      s.input_closed = true;
      break;
    }
    apply_input(s, std::move(*got.value));
    if (!was_sized && s.sized) break;
  }
  return took;
}

// Writes queued input as far as the terminal takes it now; true when it took anything.
bool write_input(ShellState& s) {
  bool wrote = false;
  while (!s.to_write.empty()) {
    const auto& front = s.to_write.front().bytes;
    auto taken = s.terminal.try_write(
        asio::buffer(front.data() + s.front_written, front.size() - s.front_written));
    if (!taken) break;
    wrote = true;
    s.front_written += *taken;
    s.pending_input -= *taken;
    if (s.front_written == front.size()) {
      s.to_write.pop_front();
      s.front_written = 0;
      finished_input(s);
    }
  }
  return wrote;
}

// A sandboxed shell's output that was just added: a denial report follows it when it shows one.
void report_denial(ShellState& s, std::string_view fresh) {
  if (!s.denials || fresh.empty()) return;
  if (auto report = s.denials->feed(fresh)) s.buffer.append(*report);
}

void append_output(ShellState& s, std::string_view bytes, bool final) {
  if (!s.forged) {
    s.decoder.decode(bytes, final, [&](std::string_view text) { s.buffer.append(text); });
    return;
  }
  // A sandboxed shell's: what the report filter held back goes first, through the filter again.
  std::string fresh(s.forged->held(), '\0');
  s.forged->copy_held(fresh.data());
  s.decoder.decode(bytes, final, [&](std::string_view text) { fresh.append(text); });
  const std::size_t kept = s.forged->filter(fresh, final);
  s.buffer.append({fresh.data(), kept});
  report_denial(s, {fresh.data(), kept});
}

// Takes `count` bytes read into the buffer's spare room behind the `carried` bytes the report
// filter held back and the `held` bytes an earlier read left of an unfinished character. Text
// that needs no replacement is decoded and filtered where it lies, so output is copied by the
// read alone.
void take_output(ShellState& s, std::span<char> room, std::size_t carried, std::size_t held,
                 std::size_t count) {
  if (auto text = s.decoder.decode_in_place({room.data() + carried, held + count})) {
    std::size_t kept = carried + *text;
    if (s.forged) kept = s.forged->filter({room.data(), kept});
    s.buffer.commit(kept);
    report_denial(s, {room.data(), kept});
    return;
  }
  // A malformed sequence, whose replacement can take more room than it did: decoded apart (the
  // filter still holds what it held).
  std::array<char, read_size> bytes;
  std::copy_n(room.data() + carried + held, count, bytes.data());
  append_output(s, {bytes.data(), count}, false);
}

// Reads what the shell has printed, without waiting, until nothing more is there or a whole
// chunk is waiting to be sent; true when a read answered. Under a flood several reads then
// leave as one chunk (one seal, one message), while a lone echo still leaves at once. Each read
// goes straight into the buffer.
bool read_output(ShellState& s) {
  bool answered = false;
  while (!s.ended && s.buffer.end_offset() - s.buffer.send_position() < max_chunk_bytes) {
    const std::size_t carried = s.forged ? s.forged->held() : 0;
    const std::size_t held = s.decoder.held();
    const auto room = s.buffer.spare(carried + held + read_size);
    if (s.forged) s.forged->copy_held(room.data());
    s.decoder.copy_held(room.data() + carried);
    auto count = s.terminal.try_read(asio::buffer(room.data() + carried + held, read_size));
    if (!count) break;
    answered = true;
    if (*count == 0) {
      end_shell(s);
    } else {
      take_output(s, room, carried, held, *count);
    }
  }
  return answered;
}

asio::awaitable<void> deliver(OutputSender output, ClientUpdate update,
                              rt::Sender<std::exception_ptr> done) {
  std::exception_ptr error;
  try {
    // Arguments are built outside the co_await expression: g++ 12 destroys temporaries
    // inside one twice.
    auto sending = output.send(std::move(update));
    co_await std::move(sending);
  } catch (...) {
    error = std::current_exception();
  }
  done.try_send(error);
}

asio::awaitable<void> sent(rt::Receiver<std::exception_ptr>& done) {
  co_await done.wait_ready_quietly();
}

asio::awaitable<void> expiry(asio::steady_timer& timer) {
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits until `update` is in the full outgoing channel. Meanwhile input is still taken, up to
// the pending limit, and written (a Ctrl-C must reach a flooding shell), but the terminal is
// not read, so the shell's output stays held back.
asio::awaitable<void> deliver_when_room(ShellState& s, ClientUpdate update) {
  auto [done_tx, done_rx] = rt::make_channel<std::exception_ptr>(1);
  const auto executor = co_await asio::this_coro::executor;
  // Sent once and never withdrawn, so the update keeps its place among the waiting senders.
  asio::co_spawn(executor, deliver(s.output, std::move(update), std::move(done_tx)),
                 asio::detached);
  for (;;) {
    take_input(s);
    if (s.input_closed && !s.ended) end_shell(s);
    write_input(s);
    if (auto done = done_rx.try_recv(); done.status == rt::TryRecvStatus::ok) {
      if (*done.value) std::rethrow_exception(*done.value);
      co_return;
    }
    std::vector<asio::awaitable<void>> waits;
    waits.push_back(sent(done_rx));
    add_input_waits(s, input_wanted(s), waits);
    co_await first_of(std::move(waits));
  }
}

asio::awaitable<void> send_chunk(ShellState& s, OutputChunk chunk) {
  ClientUpdate update = output_message(s.cipher, s.id, chunk);
  switch (s.output.try_send(std::move(update))) {
    case rt::TrySend::ok:
      break;
    case rt::TrySend::closed:
      throw rt::ChannelClosed();
    case rt::TrySend::full: {
      auto delivering = deliver_when_room(s, std::move(update));
      co_await std::move(delivering);
      break;
    }
  }
  s.buffer.chunk_sent(chunk);
  const auto now = asio::steady_timer::clock_type::now();
  s.burst_bytes =
      now - s.last_sent < flood_gap ? s.burst_bytes + chunk.text.size() : chunk.text.size();
  s.last_sent = now;
}

enum class Hold { none, for_room, for_gap };

// Whether the text waiting now stays for more, and until when. While the outgoing channel still
// holds messages (the link is behind), a chunk would only wait there; meanwhile it grows
// instead, so that a backlog beyond the client is made of few, full messages; for at most
// room_hold after the previous chunk, since other senders (tunnels, file answers, other shells)
// can keep the channel busy for as long as they run, and an echo or a prompt after a pause is
// never held for them. A flood (see flood_gap) waits for the gap.
Hold hold_back(const ShellState& s) {
  const std::uint64_t waiting = s.buffer.end_offset() - s.buffer.send_position();
  if (s.ended || waiting == 0 || waiting >= max_chunk_bytes) return Hold::none;
  const auto since = asio::steady_timer::clock_type::now() - s.last_sent;
  if (since < room_hold && !s.output.room_now(rt::whole_channel)) return Hold::for_room;
  if (s.burst_bytes >= flood_burst_bytes && since < flood_gap) return Hold::for_gap;
  return Hold::none;
}

// Raced against the terminal and a timer, and lost most of the time under a flood: quietly.
asio::awaitable<void> channel_emptied(OutputSender& output) {
  co_await output.wait_room_quietly(rt::whole_channel);
}

// Until the first Resize, at most initial_resize_wait; false when the input closed first.
asio::awaitable<bool> wait_for_size(ShellState& s) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, initial_resize_wait);
  log::debug(logger(), "waiting for initial terminal resize", {{"shell_id", s.id}});
  for (;;) {
    const bool took = take_input(s);
    if (s.sized) co_return true;
    if (s.input_closed) {
      log::debug(logger(), "shell channel closed before initial resize", {{"shell_id", s.id}});
      co_return false;
    }
    const bool wrote = write_input(s);
    if (asio::steady_timer::clock_type::now() >= deadline.expiry()) {
      log::debug(
          logger(), "initial resize timed out; using fallback size",
          {{"shell_id", s.id}, {"rows", terminal::initial_rows}, {"cols", terminal::initial_cols}});
      s.terminal.resize(terminal::initial_rows, terminal::initial_cols);
      s.sized = true;
      co_return true;
    }
    if (took || wrote) continue;
    std::vector<asio::awaitable<void>> waits;
    waits.push_back(expiry(deadline));
    add_input_waits(s, input_wanted(s), waits);
    co_await first_of(std::move(waits));
  }
}

// The main loop: each pass takes input, writes it, reads output and sends at most one chunk;
// it waits only when none of these had anything to do.
asio::awaitable<void> serve(ShellState& s) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer held(executor);  // until held-back output leaves
  bool decoder_finished = false;
  int busy_passes = 0;
  for (;;) {
    bool busy = take_input(s);
    if (s.input_closed && !s.ended) end_shell(s);
    busy = write_input(s) || busy;
    if (!s.ended) busy = read_output(s) || busy;
    if (s.ended && !decoder_finished) {
      append_output(s, {}, true);
      decoder_finished = true;
    }
    const Hold hold = hold_back(s);
    if (hold != Hold::none) {
      // it leaves once it fills a chunk or flood_gap is up
    } else if (auto chunk = s.buffer.next_chunk()) {
      co_await send_chunk(s, *chunk);
      busy = true;
    } else if (s.ended) {
      co_return;
    }
    if (!busy) {
      // Readiness is edge-triggered and asio's wait does not look first: no output is missed
      // only because the last read found nothing and the wait is registered on this thread
      // before the reactor runs again (one worker; co_spawn starts its waits inline).
      std::vector<asio::awaitable<void>> waits;
      waits.push_back(s.terminal.wait_readable());
      if (hold == Hold::for_room) waits.push_back(channel_emptied(s.output));
      if (hold != Hold::none) {
        held.expires_at(s.last_sent + (hold == Hold::for_room ? room_hold : flood_gap));
        waits.push_back(expiry(held));
      }
      add_input_waits(s, input_wanted(s), waits);
      co_await first_of(std::move(waits));
      busy_passes = 0;
    } else if (++busy_passes == passes_per_yield) {
      co_await asio::post(executor, asio::use_awaitable);
      busy_passes = 0;
    }
  }
}

asio::awaitable<void> run_shell(terminal::ShellLaunch launch, ShellInputReceiver input,
                                OutputSender output, encrypt::Encrypt cipher,
                                std::shared_ptr<DirectInput> direct) {
  const std::uint32_t id = *launch.shell_id;
  const bool sandboxed = launch.settings.sandbox.has_value();
  std::string osc_auth = launch.osc_auth.value_or("");
  const auto executor = co_await asio::this_coro::executor;
  // Recording the start, planning the child (files, the sandbox), the pseudo-terminal and fork
  // all block: on the runtime's threads a burst of new shells would hold every other task, the
  // stream loop's answers included, until the last of them had started.
  auto start = [executor, launch = std::move(launch)]() mutable {
    return start_shell(executor, std::move(launch));
  };
  // A shell that never starts takes no input either.
  struct CloseDirect {
    std::shared_ptr<DirectInput> direct;
    ~CloseDirect() {
      if (direct) direct->close();
    }
  } close_direct{direct};
  Terminal terminal = co_await rt::run_blocking(std::move(start));
  if (direct) direct->open(terminal.duplicate_input());
  std::optional<sandbox::ReportFilter> forged;
  std::optional<sandbox::DenialDetector> denials;
  if (sandboxed) {
    // Blocking: resolves links.
    auto places = co_await rt::run_blocking(
        [] { return sandbox::protected_places(shell::velto_runtime_dir_if_any()); });
    forged.emplace();
    denials.emplace(id, std::move(osc_auth), std::move(places));
  }
  ShellState s{std::move(terminal), std::move(input),   std::move(output), std::move(cipher), id,
               std::move(forged),   std::move(denials), std::move(direct)};
  const bool sized = co_await wait_for_size(s);
  if (!sized) co_return;
  co_await serve(s);
  diagnostic::dlog_with_data("info", "shell", fmt::format("shell {} exited", id), std::nullopt);
}

}  // namespace

ClientUpdate output_message(const encrypt::Encrypt& cipher, std::uint32_t shell_id,
                            const OutputChunk& chunk) {
  ClientUpdate update;
  auto* output = update.mutable_terminal_output();
  output->set_id(shell_id);
  output->set_offset(chunk.offset);
  // Sealed straight into the message's own bytes.
  const std::span<const std::uint8_t> plain(
      reinterpret_cast<const std::uint8_t*>(chunk.text.data()), chunk.text.size());
  cipher.seal_into(*output->mutable_data(), encrypt::output_stream_base + shell_id, chunk.offset,
                   plain);
  return update;
}

asio::awaitable<void> shell_task(terminal::ShellLaunch launch, ShellInputReceiver input,
                                 OutputSender output, encrypt::Encrypt cipher,
                                 std::shared_ptr<DirectInput> direct) {
  if (!launch.shell_id) throw Error("starting a shell: the launch names no shell id");
  launch.sandbox_layer = sandbox::session_layer();
  // One strand for everything of this shell: its waits race each other, and the runtime has
  // several threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto running = asio::co_spawn(strand,
                                run_shell(std::move(launch), std::move(input), std::move(output),
                                          std::move(cipher), std::move(direct)),
                                asio::use_awaitable);
  co_await std::move(running);
}

}  // namespace velto::runner
