/*
 * Splits incoming chunks into complete lines, holding only the unfinished tail in pending, and
 * counts the lines dropped when held plus new bytes pass the cap.
 */
#include "tracker/line_buffer.hpp"

namespace velto::tracker {

std::size_t LineBuffer::feed(std::string_view bytes, std::vector<std::string>& lines,
                             std::size_t cap) {
  std::size_t dropped = 0;
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    if (skipping) {
      if (newline != std::string_view::npos) skipping = false;
    } else if (pending.size() + piece.size() > cap) {
      ++dropped;
      pending.clear();
      pending.shrink_to_fit();
      // If this piece already ended the line, there is nothing left to skip.
      skipping = newline == std::string_view::npos;
    } else if (newline == std::string_view::npos) {
      pending.append(piece);
    } else {
      std::string line = std::move(pending);
      line.append(piece);
      lines.push_back(std::move(line));
      // The moved-from string is reset so the next line starts from a known empty state.
      pending = std::string();
    }
    if (newline == std::string_view::npos) break;
    bytes.remove_prefix(newline + 1);
  }
  return dropped;
}

void LineBuffer::drop_pending() {
  if (pending.empty()) return;
  pending.clear();
  pending.shrink_to_fit();
  // Nothing held means no line is in progress, so there is nothing to skip.
  skipping = true;
}

}  // namespace velto::tracker
