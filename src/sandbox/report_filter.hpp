#pragma once
// Keeps programs in a sandboxed shell from sending denial reports. Only the runner reports
// denials (OSC 7338), and a report makes the viewers offer an approval of its path, so a
// confined program that printed one could stage that offer for any path: the shell's token in
// the report proves nothing here, since every program in the shell can read it. The filter
// removes every OSC 7338 sequence from the shell's decoded output before the runner adds its
// own: with the 7-bit or 8-bit introducer, with leading zeros in its number, and inside tmux
// passthrough ("ESC P tmux; ESC ESC ] 7338 ..."). A sequence ends where a terminal ends it:
// BEL, ST (ESC "\" or U+009C), CAN, SUB, or any other ESC, which starts the next sequence.
//
// Output is filtered read by read and in place; a read that ends inside a possible introducer
// holds those bytes back (at most max_held) until the next read decides, so a sequence cut
// across reads is removed as well. Text inside a removed sequence is dropped as it arrives.
#include <cstddef>
#include <cstdint>
#include <span>

namespace velto::sandbox {

class ReportFilter {
 public:
  // More than any introducer needs; reached only by an absurd run of leading zeros, which is
  // then removed as the report it may be.
  static constexpr std::size_t max_held = 64;

  // Bytes held back from the end of the text filtered last, to put in front of the next text.
  std::size_t held() const { return held_size_; }
  void copy_held(char* out) const;

  // Filters `text`, the held bytes (copy_held) followed by newly decoded text, in place, and
  // returns how many bytes at its front are the output: valid UTF-8 when the text is, ending on
  // a character boundary. With `final` nothing more follows and nothing is held back.
  std::size_t filter(std::span<char> text, bool final = false);

 private:
  enum class State : std::uint8_t {
    ground,      // plain output
    tmux,        // inside a tmux passthrough, which stays
    drop,        // inside an OSC 7338, removed
    drop_inner,  // inside an OSC 7338 within a tmux passthrough, removed
  };
  State state_ = State::ground;
  char held_[max_held] = {};
  std::size_t held_size_ = 0;
};

}  // namespace velto::sandbox
