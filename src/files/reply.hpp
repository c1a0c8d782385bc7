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
#include <functional>
#include <string>

#include "rt/admission.hpp"
#include "rt/channel.hpp"
#include "velto_core/proto.hpp"

namespace velto::files {

namespace pb = velto_core::proto;

// The bytes a session's file answers may hold while they wait: three of the largest file read.
inline constexpr std::size_t waiting_answers_budget = std::size_t{32} << 20;

// The cause given to a viewer whose file request finds too many of the session's file tasks
// already running or waiting.
inline constexpr char too_many_requests[] = "too many file requests at once";

// Builds the error answer that stands in for a refused one, from the refusal's cause: "too
// many file requests at once", or, when the answer exceeds the whole budget by itself, "answer
// of <bytes> bytes exceeds the limit of <budget> bytes".
using Refusal = std::function<pb::ClientUpdate(const std::string& cause)>;

boost::asio::awaitable<void> send_answer(rt::Sender<pb::ClientUpdate>& output,
                                         pb::ClientUpdate answer);

// As send_answer, for an answer admitted against `waiting` while it waits for room; one that
// does not fit is replaced by refuse(cause).
boost::asio::awaitable<void> send_admitted_answer(rt::Sender<pb::ClientUpdate>& output,
                                                  pb::ClientUpdate answer, rt::Admissions waiting,
                                                  Refusal refuse);

}  // namespace velto::files
