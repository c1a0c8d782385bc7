#pragma once
// Cutting a growing file into lines, bounded: a transcript is read a piece at a time from where
// the last read ended, and only the incomplete last line is kept between reads. A line longer
// than the cap is dropped whole, also while it is still being written, so one enormous line
// never costs more memory than the cap.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velto::tracker {

// Lines longer than this (without their "\n") are dropped.
inline constexpr std::size_t line_cap = std::size_t{8} << 20;

struct LineBuffer {
  std::string pending;    // the start of the incomplete last line
  bool skipping = false;  // inside a line already dropped, until its "\n"

  // Appends `bytes`: every line it completes goes to `lines` (without its "\n"; a "\r" before
  // it stays), the rest waits in pending. Returns how many lines were dropped for passing
  // `cap`, counting a line when it passes the cap, not when it ends.
  std::size_t feed(std::string_view bytes, std::vector<std::string>& lines,
                   std::size_t cap = line_cap);

  // Drops the incomplete last line as one that passed the cap is dropped: what is held goes
  // now, and the rest of the line is skipped up to its "\n".
  void drop_pending();
};

}  // namespace velto::tracker
