#pragma once
// What the session has to send and no stream has taken yet: the outgoing channel, kept across
// streams, and the messages carried from one stream to the next.
#include <cstddef>
#include <deque>

#include "rt/channel.hpp"
#include "velto_core/proto.hpp"

namespace velto::controller {

namespace pb = velto_core::proto;

// Capacity of the outgoing channel, kept across streams, in messages and in bytes of payload:
// a flooding shell waits (and stops reading its terminal) once this much of its output is
// queued, so a Ctrl-C's prompt is not stuck behind megabytes on their way to a slow viewer.
inline constexpr std::size_t output_channel_capacity = 64;
inline constexpr std::size_t output_channel_byte_limit = std::size_t{256} << 10;
// Answers to server messages that were read once no stream could take them (the call had
// ended) wait for the next stream; at most this many wait, like the outgoing channel. The
// call's remaining messages are then left unread.
inline constexpr std::size_t carried_answers_limit = output_channel_capacity;

// The carried messages are those taken from the outgoing channel (or answered between streams)
// that no stream has taken yet, and those a stream took but did not write before it ended; the
// next stream sends them first, in order. A message leaves them only once a request channel
// took it, so a stream that ends meanwhile leaves it for the next one.
class Outbox {
 public:
  explicit Outbox(rt::Receiver<pb::ClientUpdate> outgoing) : outgoing_(std::move(outgoing)) {}

  // The outgoing channel, for the stream loop's readiness wait (which takes nothing).
  rt::Receiver<pb::ClientUpdate>& outgoing() { return outgoing_; }
  bool outgoing_ready_now() { return outgoing_.ready_now().has_value(); }

  // Takes the next message of the outgoing channel behind the carried ones: false when none was
  // waiting. Error when the channel closed, which its senders, living as long as the session,
  // never do.
  bool take();

  bool empty() const { return carried_.empty(); }
  std::size_t size() const { return carried_.size(); }
  // The oldest carried message (the routes may mark it); only while not empty.
  pb::ClientUpdate& front() { return carried_.front(); }
  // Drops the oldest carried message, which no stream is to send.
  void drop_front() { carried_.pop_front(); }
  // Hands the oldest carried message to `requests` without waiting; it stays carried unless
  // the answer is ok.
  rt::TrySend hand_to(rt::Sender<pb::ClientUpdate>& requests);
  // What the oldest carried message weighs in a request channel.
  std::size_t front_weight() const;

  // Whether `answers` more answers may wait for the next stream.
  bool fits(std::size_t answers) const {
    return carried_.size() + answers <= carried_answers_limit;
  }
  // An answer to an update read when no stream could take it (fits was asked first).
  void carry(pb::ClientUpdate answer) { carried_.push_back(std::move(answer)); }

  // Of what a stream that ended had not written, the messages that go on: a stream's own
  // messages stay behind (the next stream attaches and keeps alive by itself, and makes its own
  // tool-state report).
  static std::deque<pb::ClientUpdate> going_on(std::deque<pb::ClientUpdate> unsent);
  // Puts what a stream that ended handed back in front of what is carried, in its order.
  void carry_back(std::deque<pb::ClientUpdate> back);

 private:
  rt::Receiver<pb::ClientUpdate> outgoing_;
  std::deque<pb::ClientUpdate> carried_;
};

}  // namespace velto::controller
