// Offsets, chunking, re-sending and trimming of a shell's output, without a terminal.
#include "runner/detail/output_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "velto_core/utf8.hpp"

namespace velto::runner {
namespace {

struct Sent {
  std::uint64_t offset;
  std::string text;
  friend bool operator==(const Sent&, const Sent&) = default;
};

void PrintTo(const Sent& s, std::ostream* os) {
  *os << "{" << s.offset << ", " << s.text.size() << " bytes}";
}

// Sends the next chunk, if any.
std::optional<Sent> send_one(OutputBuffer& buffer) {
  auto chunk = buffer.next_chunk();
  if (!chunk) return std::nullopt;
  Sent sent{chunk->offset, std::string(chunk->text)};
  buffer.chunk_sent(*chunk);
  return sent;
}

std::vector<Sent> send_all(OutputBuffer& buffer) {
  std::vector<Sent> out;
  while (auto s = send_one(buffer)) out.push_back(*s);
  return out;
}

void ack_times(OutputBuffer& buffer, std::uint64_t offset, int times) {
  for (int i = 0; i < times; ++i) buffer.ack(offset);
}

TEST(OutputBuffer, EachAppendLeavesAsOneChunkRightAfterThePrevious) {
  OutputBuffer buffer;
  std::uint64_t expected_offset = 0;
  for (const std::string& piece :
       std::vector<std::string>{"$ ", "ls\r\n", std::string(4096, 'x'), "caf\xC3\xA9"}) {
    buffer.append(piece);
    auto sent = send_one(buffer);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, (Sent{expected_offset, piece}));
    expected_offset += piece.size();
    EXPECT_EQ(buffer.send_position(), expected_offset);
    EXPECT_FALSE(buffer.next_chunk());
  }
}

TEST(OutputBuffer, ChunkBoundaryInsideACharacterMovesDown) {
  struct Case {
    std::size_t ascii_before;
    std::string character;
    std::size_t first_chunk;
  };
  const Case cases[] = {
      {65535, "\xC3\xA9", 65535},          // 2-byte character across the limit
      {65534, "\xE2\x82\xAC", 65534},      // 3-byte, limit after its second byte
      {65533, "\xF0\x9F\x98\x80", 65533},  // 4-byte, limit after its third byte
      {65534, "\xC3\xA9", 65536},          // ends exactly at the limit
  };
  for (const auto& c : cases) {
    OutputBuffer buffer;
    const std::string text = std::string(c.ascii_before, 'a') + c.character + "z";
    buffer.append(text);
    auto sent = send_all(buffer);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].text.size(), c.first_chunk);
    EXPECT_EQ(sent[1].offset, c.first_chunk);
    EXPECT_EQ(sent[0].text + sent[1].text, text);
    EXPECT_TRUE(velto_core::is_valid_utf8(sent[0].text));
  }
}

TEST(OutputBuffer, ThirdLaggingAckRewindsAndASendRestartsTheCount) {
  OutputBuffer buffer;
  for (std::string piece : {"first.", "second", "third."}) {
    buffer.append(piece);
    send_one(buffer);
  }
  ack_times(buffer, 6, 2);
  EXPECT_FALSE(buffer.next_chunk());
  EXPECT_EQ(buffer.send_position(), 18u);
  buffer.ack(6);
  EXPECT_EQ(buffer.send_position(), 6u);
  EXPECT_EQ(send_all(buffer), (std::vector<Sent>{{6, "second"}, {12, "third."}}));

  // The sends restarted the count: two more lagging acks change nothing again.
  ack_times(buffer, 0, 2);
  EXPECT_EQ(buffer.send_position(), 18u);
  buffer.ack(0);
  EXPECT_EQ(buffer.send_position(), 0u);
}

TEST(OutputBuffer, AcksAtOrBeyondTheSendPositionAreIgnoredAndNotCounted) {
  OutputBuffer buffer;
  buffer.append("0123456789");
  send_one(buffer);
  buffer.ack(2);
  buffer.ack(2);
  ack_times(buffer, 10, 3);
  ack_times(buffer, 1000, 3);
  EXPECT_EQ(buffer.send_position(), 10u);
  buffer.ack(2);  // the third lagging one
  EXPECT_EQ(buffer.send_position(), 0u);
}

TEST(OutputBuffer, LongRewindResendsTheSameChunksAndThenNewText) {
  OutputBuffer buffer;
  buffer.append(std::string(100000, 'x'));
  const auto first = send_all(buffer);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].text.size(), 65536u);
  EXPECT_EQ(first[1].text.size(), 34464u);

  ack_times(buffer, 0, 3);
  buffer.append("tail");  // arrives while the backlog drains
  const auto again = send_all(buffer);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0], first[0]);
  // A re-sent chunk ends where it ended the first time, not with the text added since.
  EXPECT_EQ(again[1], first[1]);
  EXPECT_EQ(again[2], (Sent{100000, "tail"}));
}

TEST(OutputBuffer, RewindIntoAChunkStartsAtThatChunk) {
  OutputBuffer buffer;
  for (std::string piece : {"aaaa", "bbbb", "cccc"}) {
    buffer.append(piece);
    send_one(buffer);
  }
  ack_times(buffer, 6, 3);
  EXPECT_EQ(send_all(buffer), (std::vector<Sent>{{4, "bbbb"}, {8, "cccc"}}));
}

TEST(OutputBuffer, RewindWhileAChunkIsOnItsWayKeepsTheRewind) {
  OutputBuffer buffer;
  buffer.append("aaaa");
  send_one(buffer);
  buffer.append("bbbb");
  auto chunk = buffer.next_chunk();
  ASSERT_TRUE(chunk);
  ack_times(buffer, 0, 3);
  buffer.chunk_sent(*chunk);
  EXPECT_EQ(send_all(buffer), (std::vector<Sent>{{0, "aaaa"}, {4, "bbbb"}}));
}

// Appends `total` bytes in pieces of `piece` bytes (ASCII with a 2-byte character in each
// piece), sending each piece at once.
void fill(OutputBuffer& buffer, std::size_t total, std::size_t piece) {
  std::string text(piece, 'p');
  text[piece / 2] = '\xC3';
  text[piece / 2 + 1] = '\xA9';
  for (std::size_t n = 0; n < total; n += piece) {
    buffer.append(text);
    send_one(buffer);
  }
}

TEST(OutputBuffer, TrimsAbove12MiBKeeping8MiBBeforeTheSendPosition) {
  OutputBuffer buffer;
  fill(buffer, trim_above_bytes - 4096, 4096);
  EXPECT_EQ(buffer.base_offset(), 0u) << "nothing is trimmed up to 12 MiB";
  fill(buffer, 2 * 4096, 4096);
  EXPECT_GT(buffer.base_offset(), 0u);
  EXPECT_GE(buffer.send_position() - buffer.base_offset(), keep_behind_bytes);
  EXPECT_LT(buffer.send_position() - buffer.base_offset(), keep_behind_bytes + 4096);
  EXPECT_EQ(buffer.base_offset() % 4096, 0u) << "the cut falls on a chunk start";

  // Memory stays bounded however long the shell prints.
  fill(buffer, 3 * trim_above_bytes, 4096);
  EXPECT_LE(buffer.size(), trim_above_bytes + 4096);
  EXPECT_GE(buffer.send_position() - buffer.base_offset(), keep_behind_bytes);
}

TEST(OutputBuffer, AckBelowTheBaseResendsFromTheOldestHeldByte) {
  OutputBuffer buffer;
  fill(buffer, trim_above_bytes + 8000, 4096);
  const std::uint64_t base = buffer.base_offset();
  ASSERT_GT(base, 0u);
  ack_times(buffer, 0, 3);
  EXPECT_EQ(buffer.send_position(), base);
  auto chunk = buffer.next_chunk();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->offset, base);
  EXPECT_EQ(chunk->text.size(), 4096u);
}

// Held text lives in blocks of 1 MiB; a character that would straddle two moves whole into
// the next, and no chunk spans two.
TEST(OutputBuffer, ACharacterAtABlockEdgeStaysWholeAndInOrder) {
  OutputBuffer buffer;
  const std::string text = std::string(1024 * 1024 - 1, 'a') + "\xE2\x82\xAC" + "b";
  buffer.append(text);
  std::string joined;
  std::uint64_t next = 0;
  for (const auto& sent : send_all(buffer)) {
    EXPECT_EQ(sent.offset, next);
    EXPECT_TRUE(velto_core::is_valid_utf8(sent.text));
    joined += sent.text;
    next = sent.offset + sent.text.size();
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(buffer.end_offset(), text.size());
  ack_times(buffer, 1024 * 1024 - 1, 3);
  auto again = buffer.next_chunk();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->offset, 1024u * 1024 - 1);
  EXPECT_EQ(again->text,
            "\xE2\x82\xAC"
            "b");
}

// Text read straight into the buffer's room counts from the commit on, as appended text does;
// room that does not fit in the current block closes it early, on a character boundary.
TEST(OutputBuffer, TextCommittedInItsRoomLeavesAsAppendedTextDoes) {
  OutputBuffer buffer;
  const std::string head = std::string(1024 * 1024 - 100, 'a') + "\xE2\x82\xAC";
  buffer.append(head);
  auto room = buffer.spare(4096);
  ASSERT_EQ(room.size(), 4096u);
  const std::string read = "\xF0\x9F\x98\x80" + std::string(4000, 'b');
  std::copy(read.begin(), read.end(), room.begin());
  EXPECT_EQ(buffer.end_offset(), head.size()) << "room is not text before the commit";
  buffer.commit(read.size());
  room = buffer.spare(10);
  std::copy_n("xyz", 3, room.begin());  // read, never committed: not text
  buffer.append("c");
  std::string joined;
  std::uint64_t next = 0;
  for (const auto& sent : send_all(buffer)) {
    EXPECT_EQ(sent.offset, next);
    EXPECT_TRUE(velto_core::is_valid_utf8(sent.text));
    joined += sent.text;
    next = sent.offset + sent.text.size();
  }
  EXPECT_EQ(joined, head + read + "c");
  EXPECT_EQ(buffer.end_offset(), joined.size());
  // Re-sent from where the committed text began, in the block it went into.
  ack_times(buffer, head.size(), 3);
  auto again = buffer.next_chunk();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->offset, head.size());
  EXPECT_EQ(again->text, read + "c");
}

// Whatever happens, one offset is only ever sealed with one text.
TEST(OutputBuffer, AnOffsetIsNeverSentWithDifferentText) {
  std::mt19937 random(20261213);
  const std::string characters[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\r\n"};
  OutputBuffer buffer;
  std::map<std::uint64_t, std::string> sealed;
  std::string all;
  for (int step = 0; step < 4000; ++step) {
    switch (random() % 4) {
      case 0: {
        std::string piece;
        const std::size_t n = random() % 300 + (random() % 10 == 0 ? 70000 : 0);
        while (piece.size() < n) piece += characters[random() % 5];
        buffer.append(piece);
        all += piece;
        break;
      }
      case 1:
        buffer.ack(buffer.send_position() > 0 ? random() % (buffer.send_position() + 1) : 0);
        break;
      default:
        if (auto sent = send_one(buffer)) {
          ASSERT_TRUE(velto_core::is_valid_utf8(sent->text));
          ASSERT_LE(sent->text.size(), max_chunk_bytes);
          ASSERT_EQ(all.substr(sent->offset, sent->text.size()), sent->text);
          auto [it, fresh] = sealed.emplace(sent->offset, sent->text);
          ASSERT_EQ(it->second, sent->text) << "offset " << sent->offset << " resealed";
        }
        break;
    }
  }
  EXPECT_GT(sealed.size(), 100u);
}

}  // namespace
}  // namespace velto::runner
