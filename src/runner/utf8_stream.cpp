#include "runner/detail/utf8_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "velto_core/utf8.hpp"

namespace velto::runner {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Whether the 16 bytes at `p` are all ASCII.
bool ascii_block(const char* p) {
  std::uint64_t a;
  std::uint64_t b;
  std::memcpy(&a, p, sizeof a);
  std::memcpy(&b, p + sizeof a, sizeof b);
  return ((a | b) & 0x8080808080808080ULL) == 0;
}

// Length of the run of complete, valid characters at the front of `text`.
std::size_t valid_run(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Most output is ASCII: sixteen bytes at a time.
    while (text.size() - i >= 16 && ascii_block(text.data() + i)) i += 16;
    if (i == text.size()) break;
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = velto_core::utf8_sequence_length(text.substr(i));
    if (n == 0) break;
    i += n;
  }
  return i;
}

// At the front of `text` is no valid character: either a valid start of one cut off by the
// end of `text` (incomplete), or a malformed sequence whose length is that of its longest
// valid start (at least one byte), the part one U+FFFD replaces.
struct Malformed {
  bool incomplete;
  std::size_t length;
};

Malformed classify(std::string_view text) {
  bool incomplete = false;
  velto_core::utf8_sequence_length(text, &incomplete);
  if (incomplete) return {true, text.size()};
  std::size_t length = 1;
  while (length < text.size() && length < 4) {
    bool still_open = false;
    velto_core::utf8_sequence_length(text.substr(0, length + 1), &still_open);
    if (!still_open) break;
    ++length;
  }
  return {false, length};
}

}  // namespace

void Utf8StreamDecoder::decode(std::string_view bytes, bool final, const Sink& sink) {
  std::size_t i = complete_held(bytes, sink);
  while (i < bytes.size()) {
    const std::string_view rest = bytes.substr(i);
    if (const std::size_t valid = valid_run(rest); valid > 0) {
      sink(rest.substr(0, valid));
      i += valid;
      continue;
    }
    const Malformed m = classify(rest);
    if (m.incomplete) {
      hold(rest);
      break;
    }
    sink(replacement);
    i += m.length;
  }
  if (final && held_size_ > 0) {
    held_size_ = 0;
    sink(replacement);
  }
}

std::optional<std::size_t> Utf8StreamDecoder::decode_in_place(std::string_view piece) {
  const std::size_t valid = valid_run(piece);
  const std::string_view rest = piece.substr(valid);
  if (!rest.empty() && !classify(rest).incomplete) return std::nullopt;
  hold(rest);
  return valid;
}

void Utf8StreamDecoder::copy_held(char* out) const { std::copy_n(held_.begin(), held_size_, out); }

std::size_t Utf8StreamDecoder::complete_held(std::string_view bytes, const Sink& sink) {
  if (held_size_ == 0) return 0;
  const std::size_t had = held_size_;
  const std::size_t taken = std::min<std::size_t>(bytes.size(), 4 - had);
  std::array<char, 4> joined{};
  std::copy_n(held_.begin(), had, joined.begin());
  std::copy_n(bytes.begin(), taken, joined.begin() + static_cast<std::ptrdiff_t>(had));
  const std::string_view text(joined.data(), had + taken);

  if (const std::size_t n = velto_core::utf8_sequence_length(text); n > 0) {
    held_size_ = 0;
    sink(text.substr(0, n));
    return n - had;  // the held bytes were an incomplete start, so n > had
  }
  const Malformed m = classify(text);
  if (m.incomplete) {
    hold(text);
    return taken;
  }
  held_size_ = 0;
  sink(replacement);
  // The held bytes are a valid start, so the replaced part covers at least all of them.
  return m.length - had;
}

void Utf8StreamDecoder::hold(std::string_view rest) {
  held_size_ = std::min(rest.size(), held_.size());
  std::copy_n(rest.begin(), held_size_, held_.begin());
}

}  // namespace velto::runner
