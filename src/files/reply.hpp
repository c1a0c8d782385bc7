#pragma once
// How every file task hands its one answer to the session: into the outgoing channel, waiting
// for room; a session that is gone (the channel closed) leaves nobody to tell.
//
// An answer waiting for room holds memory the channel's own bound does not count (that covers
// only what is inside it), and a viewer can start any number of file tasks: so the answers of
// a session's tasks are admitted by their bytes against one budget while they wait, and one
// that does not fit is replaced by an error answer, small enough to need no admission.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "rt/admission.hpp"
#include "rt/channel.hpp"
#include "velto_core/proto.hpp"

namespace velto::files {

namespace pb = velto_core::proto;

// The bytes a session's file answers may hold while they wait: three of the largest file read.
inline constexpr std::size_t waiting_answers_budget = std::size_t{32} << 20;

// Why an answer of `bytes` found no room in `waiting`: "too many file requests at once", or,
// when it exceeds the whole budget by itself, "answer of <bytes> bytes exceeds the limit of
// <budget> bytes".
std::string refusal_cause(const rt::Admissions& waiting, std::size_t bytes);

boost::asio::awaitable<void> send_answer(rt::Sender<pb::ClientUpdate>& output,
                                         pb::ClientUpdate answer);

}  // namespace velto::files
