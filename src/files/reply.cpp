#include "files/reply.hpp"

namespace velto::files {

boost::asio::awaitable<void> send_answer(rt::Sender<pb::ClientUpdate>& output,
                                         pb::ClientUpdate answer) {
  try {
    co_await output.send(std::move(answer));
  } catch (const rt::ChannelClosed&) {
    // The session has ended: the answer has no reader.
  }
}

}  // namespace velto::files
