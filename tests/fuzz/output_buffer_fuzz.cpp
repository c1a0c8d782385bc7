// A shell's output buffer under random appends, sends, failed sends and acknowledgements: its
// offsets stay ordered, every chunk is the text at its offset cut on character boundaries,
// an offset once sealed is always sealed with the same text, and trimming bounds the memory.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "runner/detail/output_buffer.hpp"
#include "velto_core/utf8.hpp"

namespace {

using velto::runner::OutputBuffer;
using velto::runner::OutputChunk;

// Room for one flood past the trimming threshold and more: trimming is reached, and one input
// stays cheap enough for many runs a second.
constexpr std::size_t max_total = 2 * velto::runner::trim_above_bytes + (4 << 20);

void check(bool ok) {
  if (!ok) std::abort();
}

struct Model {
  OutputBuffer buffer;
  std::string all;                                        // every byte appended
  std::unordered_map<std::uint64_t, std::size_t> sealed;  // offset -> length sealed there
  std::uint32_t lagging = 0;
  bool past_threshold = false;  // one flood past the trimming threshold per input at most

  void check_offsets() const {
    check(buffer.base_offset() <= buffer.send_position());
    check(buffer.send_position() <= buffer.end_offset());
    check(buffer.end_offset() == all.size());
    check(buffer.size() == buffer.end_offset() - buffer.base_offset());
  }

  std::optional<OutputChunk> next() {
    const std::uint64_t send = buffer.send_position();
    auto chunk = buffer.next_chunk();
    if (!chunk) {
      check(send == buffer.end_offset());
      return chunk;
    }
    check(chunk->offset == send);
    check(chunk->offset >= buffer.base_offset());
    check(!chunk->text.empty() && chunk->text.size() <= velto::runner::max_chunk_bytes);
    check(velto_core::is_valid_utf8(chunk->text));
    check(chunk->end() <= all.size());
    check(chunk->text == std::string_view(all).substr(chunk->offset, chunk->text.size()));
    const auto [it, fresh] = sealed.emplace(chunk->offset, chunk->text.size());
    check(fresh || it->second == chunk->text.size());
    return chunk;
  }

  void sent(const OutputChunk& chunk) {
    buffer.chunk_sent(chunk);
    lagging = 0;
    check_offsets();
    check(buffer.size() <= velto::runner::trim_above_bytes ||
          buffer.send_position() - buffer.base_offset() <=
              velto::runner::keep_behind_bytes + velto::runner::max_chunk_bytes);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Model m;
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {  // a piece of shell output, appended or read into the buffer's room
        const bool read_in_place = in.ConsumeBool();
        const std::string text = velto_core::lossy_utf8(in.ConsumeRandomLengthString(512));
        if (m.all.size() + text.size() > max_total) break;
        if (read_in_place) {
          const auto room = m.buffer.spare(text.size() + in.ConsumeIntegralInRange<int>(0, 8));
          std::copy(text.begin(), text.end(), room.begin());
          m.buffer.commit(text.size());
        } else {
          m.buffer.append(text);
        }
        m.all += text;
        break;
      }
      case 1: {  // a flood: one short text repeated, up to 256 KiB or past the trimming threshold
        const bool past_threshold =
            !m.past_threshold && in.ConsumeIntegralInRange<int>(0, 255) == 255;
        m.past_threshold = m.past_threshold || past_threshold;
        const std::string unit = velto_core::lossy_utf8(in.ConsumeRandomLengthString(8));
        if (unit.empty()) break;
        const std::size_t bytes = past_threshold
                                      ? velto::runner::trim_above_bytes
                                      : in.ConsumeIntegralInRange<std::size_t>(1, 256 << 10);
        if (m.all.size() + bytes + unit.size() > max_total) break;
        std::string text = unit;
        while (text.size() < bytes) text += text;  // whole units only
        m.buffer.append(text);
        m.all += text;
        break;
      }
      case 2:  // a chunk sealed and sent
        if (auto chunk = m.next()) m.sent(*chunk);
        break;
      case 3:  // a chunk sealed whose send failed
        m.next();
        break;
      case 4: {  // an acknowledgement, also beyond what exists
        const std::uint64_t offset =
            in.ConsumeIntegralInRange<std::uint64_t>(0, m.buffer.end_offset() + 8);
        const std::uint64_t send = m.buffer.send_position();
        const std::uint64_t base = m.buffer.base_offset();
        m.buffer.ack(offset);
        m.check_offsets();
        if (offset >= send) {
          check(m.buffer.send_position() == send);
        } else if (++m.lagging >= velto::runner::rewind_after_acks) {
          check(m.buffer.send_position() <= std::max(offset, base));
          check(m.buffer.send_position() + velto::runner::max_chunk_bytes > std::max(offset, base));
        } else {
          check(m.buffer.send_position() == send);
        }
        break;
      }
      case 5:  // everything sent
        for (int i = 0; i < 1024; ++i) {
          auto chunk = m.next();
          if (!chunk) break;
          m.sent(*chunk);
        }
        break;
    }
    m.check_offsets();
  }
  return 0;
}
