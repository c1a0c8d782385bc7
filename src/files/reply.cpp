#include "files/reply.hpp"

#include <fmt/format.h>

namespace velto::files {

std::string refusal_cause(const rt::Admissions& waiting, std::size_t bytes) {
  if (bytes > waiting.budget()) {
    return fmt::format("answer of {} bytes exceeds the limit of {} bytes", bytes, waiting.budget());
  }
  return "too many file requests at once";
}

boost::asio::awaitable<void> send_answer(rt::Sender<pb::ClientUpdate>& output,
                                         pb::ClientUpdate answer) {
  try {
    co_await output.send(std::move(answer));
  } catch (const rt::ChannelClosed&) {
    // The session has ended: the answer has no reader.
  }
}

}  // namespace velto::files
