#pragma once
// Decodes a byte stream that arrives in arbitrary pieces into valid UTF-8 text.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace velto::runner {

// Each maximal malformed sequence becomes U+FFFD (3 bytes); a character cut off at the end of
// a piece is held back and completed by the next piece.
class Utf8StreamDecoder {
 public:
  using Sink = std::function<void(std::string_view)>;

  // Hands the decoded text of `bytes` to `sink`, in one or more pieces; valid runs are views
  // into `bytes`, so they are copied only by the sink. With `final`, a held-back incomplete
  // character is emitted as U+FFFD.
  void decode(std::string_view bytes, bool final, const Sink& sink);

  // Decoding in place, for a piece read straight into its final place: `piece` is the bytes
  // held back (put in front with copy_held) followed by new bytes. When it holds no malformed
  // sequence, returns how many bytes at its front are decoded text as they stand, and holds
  // back a character cut off at its end; that is the text decode() would give. Otherwise it
  // returns nothing and changes nothing: decode() the new bytes then (they are left as read).
  std::optional<std::size_t> decode_in_place(std::string_view piece);

  // Bytes held back for the next piece (0 to 3).
  std::size_t held() const { return held_size_; }
  // Writes the held-back bytes to `out`, which has room for held() bytes.
  void copy_held(char* out) const;

 private:
  // Joins the held-back bytes with the front of `bytes`; returns how many of `bytes` it used.
  std::size_t complete_held(std::string_view bytes, const Sink& sink);
  void hold(std::string_view rest);

  std::array<char, 4> held_{};
  std::size_t held_size_ = 0;
};

}  // namespace velto::runner
