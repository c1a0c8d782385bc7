#pragma once
// How every file task hands its one answer to the session: into the outgoing channel, waiting
// for room; a session that is gone (the channel closed) leaves nobody to tell.
#include <boost/asio/awaitable.hpp>

#include "rt/channel.hpp"
#include "velto_core/proto.hpp"

namespace velto::files {

namespace pb = velto_core::proto;

boost::asio::awaitable<void> send_answer(rt::Sender<pb::ClientUpdate>& output,
                                         pb::ClientUpdate answer);

}  // namespace velto::files
