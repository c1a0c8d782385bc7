#pragma once
// How every file task hands its one answer to the session: into the outgoing channel, waiting
// for room; a session that is gone (the channel closed) leaves nobody to tell.
//
// An answer holds memory from the moment its content is read until the session's stream has
// written it: while it waits for room, in the outgoing channel, and on its way through the
// stream. A viewer can start any number of file tasks and a server can stop reading, so the
// answers of a session's tasks are admitted by their bytes against one budget, from before a
// file is read (or once a listing is made) until gRPC has written them. A file waits for room
// before it is read, in a bounded queue and in arrival order, since a burst of reads on a
// healthy link only needs the earlier answers to go out first; an answer already made (a
// listing) that does not fit is replaced by an error answer, small enough to need no admission.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "rt/admission.hpp"
#include "rt/channel.hpp"
#include "velto_core/proto.hpp"

namespace velto::files {

namespace pb = velto_core::proto;

// The words for a system error number, as a viewer's answer gives them.
std::string system_error_text(int error);

// The bytes a session's file answers may hold from their reading until they are written: three
// of the largest file read.
inline constexpr std::size_t waiting_answers_budget = std::size_t{32} << 20;

// How many file reads may wait for room in that budget, and how long each may wait.
inline constexpr rt::Admissions::Queue waiting_reads{.capacity = 256,
                                                     .patience = std::chrono::seconds(30)};

// The session's budget for its file answers, with its queue of waiting reads.
inline rt::Admissions answers_budget() {
  return rt::Admissions(waiting_answers_budget, waiting_reads);
}

// The cause given to a viewer whose file request finds too many of the session's file tasks
// already running or waiting.
inline constexpr char too_many_requests[] = "too many file requests at once";

// The bytes of a file answer that count against the budget: a read's data, a listing's names;
// none for an answer that carries an error, and none for any other message.
std::size_t answer_bytes(const pb::ClientUpdate& update);

// `bytes` of an answer admitted against `waiting`, or the refusal's cause: "too many file
// requests at once", or, when they exceed the whole budget by themselves, "answer of <bytes>
// bytes exceeds the limit of <budget> bytes". Thread-safe.
struct AnswerAdmission {
  std::optional<rt::Admissions::Ticket> held;
  std::string refused;  // set when `held` is not
};
AnswerAdmission admit_answer(rt::Admissions& waiting, std::size_t bytes);

// `bytes` of a file about to be read, admitted against `waiting` once they fit, behind the
// reads that came before; or the refusal's cause: "session busy sending: <n> file reads already
// wait for room", "session busy sending: no room for this file within <s> s", or the limit's
// words as admit_answer gives them.
boost::asio::awaitable<AnswerAdmission> await_room(rt::Admissions& waiting, std::size_t bytes);

// Builds the error answer that stands in for a refused one, from the refusal's cause.
using Refusal = std::function<pb::ClientUpdate(const std::string& cause)>;

boost::asio::awaitable<void> send_answer(rt::Sender<pb::ClientUpdate>& output,
                                         pb::ClientUpdate answer);

// Sends `answer` with its answer_bytes admitted against `waiting`: `held`, admitted before the
// answer was made, is set to them (when they are more and no longer fit, or without `held`,
// they are admitted here), and an answer that does not fit is replaced by refuse(cause). Once
// the answer is in the channel its bytes stay held until the stream reports it written
// (answer_written).
boost::asio::awaitable<void> send_admitted_answer(rt::Sender<pb::ClientUpdate>& output,
                                                  pb::ClientUpdate answer, rt::Admissions waiting,
                                                  Refusal refuse,
                                                  std::optional<rt::Admissions::Ticket> held = {});

// The session's stream has written `update`: a file answer gives its bytes back to `waiting`.
// Any thread; never waits.
void answer_written(rt::Admissions& waiting, const pb::ClientUpdate& update);

}  // namespace velto::files
