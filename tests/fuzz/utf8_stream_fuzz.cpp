// The streaming UTF-8 decoder on arbitrary bytes cut into arbitrary pieces: the text it gives
// is valid UTF-8, equals the whole stream decoded at once, and valid input passes unchanged;
// decoding in place gives the same text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "runner/detail/utf8_stream.hpp"
#include "velto_core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string whole = in.ConsumeRandomLengthString(1 << 16);
  std::string decoded;
  velto::runner::Utf8StreamDecoder decoder;
  const auto sink = [&](std::string_view text) { decoded.append(text); };
  // The same pieces decoded where they lie, as the shell task reads them into its buffer.
  std::string in_place;
  velto::runner::Utf8StreamDecoder placed;
  const auto place = [&](std::string_view piece) {
    std::string room(placed.held(), '\0');
    placed.copy_held(room.data());
    room.append(piece);
    if (auto text = placed.decode_in_place(room)) {
      in_place.append(room, 0, *text);
    } else {
      placed.decode(piece, false, [&](std::string_view text) { in_place.append(text); });
    }
  };
  std::size_t at = 0;
  while (at < whole.size()) {
    const std::size_t piece = in.ConsumeIntegralInRange<std::size_t>(0, whole.size() - at);
    decoder.decode(std::string_view(whole).substr(at, piece), false, sink);
    place(std::string_view(whole).substr(at, piece));
    if (decoder.held() > 3 || placed.held() != decoder.held()) std::abort();
    at += piece;
    if (in.remaining_bytes() == 0 && at < whole.size()) {
      decoder.decode(std::string_view(whole).substr(at), false, sink);
      place(std::string_view(whole).substr(at));
      at = whole.size();
    }
  }
  decoder.decode({}, true, sink);
  placed.decode({}, true, [&](std::string_view text) { in_place.append(text); });
  if (decoder.held() != 0) std::abort();
  if (in_place != decoded) std::abort();
  if (!velto_core::is_valid_utf8(decoded)) std::abort();
  if (decoded != velto_core::lossy_utf8(whole)) std::abort();
  if (velto_core::is_valid_utf8(whole) && decoded != whole) std::abort();
  return 0;
}
