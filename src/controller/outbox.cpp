/*
 * Keeps a deque of carried messages between the outgoing channel and the request channel of
 * whichever stream is live. take appends from the channel at the back, hand_to sends from the
 * front, and carry_back puts a dead stream's leftovers, filtered by going_on, back at the front.
 */
#include "controller/outbox.hpp"

#include <iterator>

#include "transport/channel_stream.hpp"
#include "util/error.hpp"

namespace velto::controller {

bool Outbox::take() {
  auto got = outgoing_.try_recv();
  // A closed channel throws, while an empty one just returns false.
  if (got.status == rt::TryRecvStatus::closed) throw Error("unreachable: output_tx was closed?");
  if (got.status != rt::TryRecvStatus::ok) return false;
  carried_.push_back(std::move(*got.value));
  return true;
}

rt::TrySend Outbox::hand_to(rt::Sender<pb::ClientUpdate>& requests) {
  // Only an ok answer pops the front, so a full or closed request channel leaves the entry first
  // in line for the next try.
  const auto answer = requests.try_send(std::move(carried_.front()));
  if (answer == rt::TrySend::ok) carried_.pop_front();
  return answer;
}

std::size_t Outbox::front_weight() const { return transport::payload_bytes(carried_.front()); }

std::deque<pb::ClientUpdate> Outbox::going_on(std::deque<pb::ClientUpdate> unsent) {
  std::deque<pb::ClientUpdate> back;
  for (auto& u : unsent) {
    switch (u.client_message_case()) {
      case pb::ClientUpdate::kSessionAttach:
      case pb::ClientUpdate::kToolStateReport:
      case pb::ClientUpdate::CLIENT_MESSAGE_NOT_SET:
        break;
      default:
        back.push_back(std::move(u));
    }
  }
  return back;
}

void Outbox::carry_back(std::deque<pb::ClientUpdate> back) {
  carried_.insert(carried_.begin(), std::make_move_iterator(back.begin()),
                  std::make_move_iterator(back.end()));
}

}  // namespace velto::controller
