#pragma once
// Looks for a marker in output that arrives in pieces, the marker possibly split between two:
// what every reader of the session benchmark (bare terminal, limit program, tty-share's viewer)
// waits for at the end of a flood. It keeps only the last bytes, whatever the output's size.
#include <string>
#include <string_view>

namespace velto::bench {

class MarkerSearch {
 public:
  explicit MarkerSearch(std::string marker) : marker_(std::move(marker)) {}

  // Takes the next piece of output; true once the marker has arrived.
  bool feed(std::string_view piece) {
    const std::size_t m = marker_.size();
    // The joint with the previous piece, then the piece itself.
    window_.append(piece.substr(0, m));
    if (window_.find(marker_) != std::string::npos ||
        piece.find(marker_) != std::string_view::npos) {
      return true;
    }
    if (piece.size() >= m) {
      window_.assign(piece.substr(piece.size() - m));
    } else if (window_.size() > m) {
      window_.erase(0, window_.size() - m);
    }
    return false;
  }

 private:
  const std::string marker_;
  std::string window_;  // the last bytes seen, at most the marker's length after a piece
};

}  // namespace velto::bench
