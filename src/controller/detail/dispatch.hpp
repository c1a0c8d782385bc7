#pragma once
// What the stream loop does with each server message.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "controller/controller.hpp"
#include "controller/early_dispatch.hpp"
#include "transport/channel_stream.hpp"

namespace velto::controller {

// Handles one server message (one with a message set). Immediate answers (Pong, ShellClosed)
// go into `replies`, the current stream's request channel. Throws only when such an answer
// cannot be put there ("failed to send message to server").
asio::awaitable<void> dispatch(Controller& c, pb::ServerUpdate update,
                               rt::Sender<pb::ClientUpdate>& replies);

// How many immediate answers dispatch() gives `update` in the controller's present state.
std::size_t immediate_answers(const Controller& c, const pb::ServerUpdate& update);

}  // namespace velto::controller
