#pragma once
// A shell's decoded output between the pseudo-terminal and the session server: absolute
// offsets, chunking, re-sending after acknowledgements and trimming.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::runner {

inline constexpr std::size_t max_chunk_bytes = 65536;
// Trimming starts above this size and keeps this much before the send position.
inline constexpr std::size_t trim_above_bytes = 12 * 1024 * 1024;
inline constexpr std::size_t keep_behind_bytes = 8 * 1024 * 1024;
// Acknowledgements behind the send position that make the buffer re-send.
inline constexpr std::uint32_t rewind_after_acks = 3;

// One piece of text to seal and send; `text` stays valid until the buffer is next trimmed.
struct OutputChunk {
  std::uint64_t offset;  // absolute offset of the first byte
  std::string_view text;
  std::uint64_t end() const { return offset + text.size(); }
};

// Offsets count bytes of the text from the shell's start. Every chunk is cut on character
// boundaries; appended text must be valid UTF-8.
//
// A chunk's offset is its sealing sequence number, so a chunk that starts where an earlier one
// started must hold the same text: the buffer remembers how the text it still holds was cut,
// and a re-send follows those cuts (one that would start inside an earlier chunk starts at
// that chunk's start). Only text past every earlier chunk is cut afresh.
class OutputBuffer {
 public:
  void append(std::string_view text);

  // Room at the end for `bytes` more in one piece, for a read straight into the buffer: what is
  // written there becomes text only once committed (any other call may reuse the room). At
  // most max_spare_bytes.
  std::span<char> spare(std::size_t bytes);
  // The first `count` bytes of the last spare() room are text now, as if appended: valid UTF-8
  // that ends on a character boundary.
  void commit(std::size_t count);
  static constexpr std::size_t max_spare_bytes = 64 * 1024;

  // The server holds the text below `offset`. Behind the send position three times since the
  // last send, the buffer re-sends from there (from its oldest byte when that is trimmed
  // already); at or beyond it, nothing changes.
  void ack(std::uint64_t offset);

  // The chunk to send next, or nothing when everything is sent. It counts as sealed from now
  // on, whether or not its send succeeds.
  std::optional<OutputChunk> next_chunk();

  // `chunk` reached the outgoing channel: the send position moves past it (unless an
  // acknowledgement moved it meanwhile), the acknowledgement count restarts, and old text is
  // trimmed.
  void chunk_sent(const OutputChunk& chunk);

  std::uint64_t base_offset() const { return base_; }
  std::uint64_t send_position() const { return send_; }
  std::uint64_t end_offset() const { return end_; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - base_); }

 private:
  // The text is held in blocks that never move: appending never copies what is held, and
  // trimming drops whole blocks instead of moving the rest. A chunk never crosses a block and a
  // character never straddles two.
  struct Block {
    std::uint64_t start;            // offset of bytes[0]
    std::unique_ptr<char[]> bytes;  // block_bytes, never reallocated
    std::size_t size = 0;           // bytes of text; the rest is room
    std::string_view text() const { return {bytes.get(), size}; }
    std::uint64_t end() const { return start + size; }
  };
  static constexpr std::size_t block_bytes = 1024 * 1024;
  // Enough spare blocks to refill what one trim drops.
  static constexpr std::size_t max_spares =
      (trim_above_bytes - keep_behind_bytes) / block_bytes + 1;

  std::size_t chunk_length(std::size_t index) const;
  const Block& block_at(std::uint64_t offset) const;
  void add_block();
  void trim();

  std::deque<Block> blocks_;
  // Storage of dropped blocks, kept for the next ones: a trim drops several blocks at once,
  // and fresh ones would fault their pages in again.
  std::vector<std::unique_ptr<char[]>> spares_;
  std::uint64_t base_ = 0;  // offset of the oldest byte held
  std::uint64_t end_ = 0;   // offset just past the newest byte
  std::uint64_t send_ = 0;  // first byte not sent
  std::uint32_t lagging_acks_ = 0;
  // Lengths minus one of the chunks cut so far, from base_ on, in order; they end at cut_end_.
  std::deque<std::uint16_t> cuts_;
  std::uint64_t cut_end_ = 0;
  // While send_ < cut_end_: the index in cuts_ of the chunk that starts at send_.
  std::size_t resend_index_ = 0;
};

}  // namespace velto::runner
