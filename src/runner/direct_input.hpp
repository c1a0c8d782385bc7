#pragma once
// Viewer input written into a shell's terminal on the path that received it. The controller
// (on the stream's own thread, or in the stream loop) writes a keystroke straight into the
// pseudo-terminal when nothing it handed to the shell task earlier is still unfinished and the
// terminal takes the bytes without waiting: no hand-off to the shell task, no waiting behind the
// shell's output. Everything else (input while earlier input is queued, what the terminal does not
// take at once, sizes, acknowledgements) goes through the shell's input channel as before, and a
// count of what is unfinished there keeps the two roads in order.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "util/fd.hpp"

namespace velto::runner {

class DirectInput {
 public:
  // The controller's side; any thread, never waits.
  //
  // Writes the front of `bytes` that the terminal takes now and drops it from `bytes`, when the
  // terminal is open and nothing queued is unfinished. True when nothing is left to queue (all
  // written, or the shell has ended and its input is dropped); false when the rest of `bytes`
  // must go through the input channel, which is then counted as unfinished.
  bool write(std::span<const std::uint8_t>& bytes);
  // Another message goes through the input channel: it counts as unfinished.
  void enqueue();
  // A queued message was dropped before it reached the shell task.
  void done() { finish(); }

  // The shell task's side.
  //
  // The terminal is up: `input` is a descriptor of its writing end, set non-blocking.
  void open(util::OwnedFd input);
  // A message from the input channel is finished: applied, written whole, or dropped.
  void finish();
  // The shell ended: input is dropped from now on, and the descriptor is closed.
  void close();

 private:
  std::mutex mu_;
  util::OwnedFd fd_;
  std::size_t unfinished_ = 0;
  bool closed_ = false;
};

}  // namespace velto::runner
