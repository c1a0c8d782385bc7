#include "runner/detail/output_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace velto::runner {

namespace {

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

// `pos` moved down to the nearest character boundary of `text` (its end counts as one).
std::size_t boundary_at_or_before(std::string_view text, std::size_t pos) {
  while (pos > 0 && pos < text.size() && is_continuation(text[pos])) --pos;
  return pos;
}

}  // namespace

void OutputBuffer::append(std::string_view text) {
  while (!text.empty()) {
    if (blocks_.empty() || blocks_.back().size == block_bytes) add_block();
    auto& back = blocks_.back();
    const std::size_t room = block_bytes - back.size;
    const std::size_t take = text.size() <= room ? text.size() : boundary_at_or_before(text, room);
    if (take == 0) {
      add_block();  // the next character does not fit
      continue;
    }
    std::memcpy(back.bytes.get() + back.size, text.data(), take);
    back.size += take;
    text.remove_prefix(take);
    end_ += take;
  }
}

std::span<char> OutputBuffer::spare(std::size_t bytes) {
  if (bytes > max_spare_bytes)
    throw std::logic_error("more spare room asked for than a read needs");
  // The current block ends early, on a character boundary, when the room does not fit.
  if (blocks_.empty() || block_bytes - blocks_.back().size < bytes) add_block();
  auto& back = blocks_.back();
  return {back.bytes.get() + back.size, bytes};
}

void OutputBuffer::commit(std::size_t count) {
  auto& back = blocks_.back();
  if (count > block_bytes - back.size) throw std::logic_error("committed past the spare room");
  back.size += count;
  end_ += count;
}

void OutputBuffer::add_block() {
  Block block{end_, nullptr};
  if (!spares_.empty()) {
    block.bytes = std::move(spares_.back());
    spares_.pop_back();
  } else {
    // Left unfilled: its pages are touched once, by the text written there.
    block.bytes.reset(new char[block_bytes]);
  }
  blocks_.push_back(std::move(block));
}

const OutputBuffer::Block& OutputBuffer::block_at(std::uint64_t offset) const {
  // The last block starting at or before `offset`; a block closed early ends where the next
  // one starts, so the next one holds its end.
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                             [](std::uint64_t o, const Block& b) { return o < b.start; });
  --it;
  if (offset == it->end() && std::next(it) != blocks_.end()) ++it;
  return *it;
}

void OutputBuffer::ack(std::uint64_t offset) {
  if (offset >= send_) return;
  if (lagging_acks_ < UINT32_MAX) ++lagging_acks_;
  if (lagging_acks_ < rewind_after_acks) return;
  // Text below base_ is gone; the oldest byte still held is the nearest the server can get.
  const std::uint64_t target = std::max(offset, base_);
  std::uint64_t start = base_;
  std::size_t index = 0;
  while (index < cuts_.size() && start + chunk_length(index) <= target) {
    start += chunk_length(index);
    ++index;
  }
  send_ = start;
  resend_index_ = index;
}

std::optional<OutputChunk> OutputBuffer::next_chunk() {
  if (send_ >= end_) return std::nullopt;
  const Block& block = block_at(send_);
  const std::string_view text = block.text();
  const std::size_t start = static_cast<std::size_t>(send_ - block.start);
  if (send_ < cut_end_) {
    return OutputChunk{send_, text.substr(start, chunk_length(resend_index_))};
  }
  const std::size_t limit = std::min(text.size(), start + max_chunk_bytes);
  const std::size_t end = boundary_at_or_before(text, limit);
  if (end <= start) throw std::logic_error("output text is not valid UTF-8");
  cuts_.push_back(static_cast<std::uint16_t>(end - start - 1));
  cut_end_ = block.start + end;
  return OutputChunk{send_, text.substr(start, end - start)};
}

void OutputBuffer::chunk_sent(const OutputChunk& chunk) {
  lagging_acks_ = 0;
  // A rewind while the chunk was on its way keeps its position.
  if (send_ == chunk.offset) {
    send_ = chunk.end();
    resend_index_ = send_ < cut_end_ ? resend_index_ + 1 : cuts_.size();
  }
  trim();
}

std::size_t OutputBuffer::chunk_length(std::size_t index) const {
  return static_cast<std::size_t>(cuts_[index]) + 1;
}

void OutputBuffer::trim() {
  if (size() <= trim_above_bytes || send_ - base_ <= keep_behind_bytes) return;
  // Cut at the last chunk start at or before this point: a chunk boundary is a character
  // boundary, and every chunk still held keeps its start.
  const std::uint64_t limit = send_ - keep_behind_bytes;
  std::uint64_t cut = base_;
  std::size_t dropped = 0;
  while (dropped < cuts_.size() && cut + chunk_length(dropped) <= limit) {
    cut += chunk_length(dropped);
    ++dropped;
  }
  if (dropped == 0) return;
  cuts_.erase(cuts_.begin(), cuts_.begin() + static_cast<std::ptrdiff_t>(dropped));
  resend_index_ -= std::min(resend_index_, dropped);
  base_ = cut;
  while (blocks_.size() > 1 && blocks_.front().end() <= base_) {
    if (spares_.size() < max_spares) spares_.push_back(std::move(blocks_.front().bytes));
    blocks_.pop_front();
  }
}

}  // namespace velto::runner
