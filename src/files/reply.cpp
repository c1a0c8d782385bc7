#include "files/reply.hpp"

#include <fmt/format.h>

namespace velto::files {

namespace {

std::string refusal_cause(const rt::Admissions& waiting, std::size_t bytes) {
  if (bytes > waiting.budget()) {
    return fmt::format("answer of {} bytes exceeds the limit of {} bytes", bytes, waiting.budget());
  }
  return too_many_requests;
}

}  // namespace

boost::asio::awaitable<void> send_answer(rt::Sender<pb::ClientUpdate>& output,
                                         pb::ClientUpdate answer) {
  try {
    co_await output.send(std::move(answer));
  } catch (const rt::ChannelClosed&) {
    // The session has ended: the answer has no reader.
  }
}

boost::asio::awaitable<void> send_admitted_answer(rt::Sender<pb::ClientUpdate>& output,
                                                  pb::ClientUpdate answer, rt::Admissions waiting,
                                                  Refusal refuse) {
  const std::size_t bytes = answer.ByteSizeLong();
  // Held until the answer is in the channel.
  const auto admitted = waiting.try_admit(bytes);
  if (!admitted) answer = refuse(refusal_cause(waiting, bytes));
  co_await send_answer(output, std::move(answer));
}

}  // namespace velto::files
