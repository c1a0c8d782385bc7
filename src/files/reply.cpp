/*
 * Holds a file answer's bytes against the session's budget from before it is sent until the stream
 * has written it. admit_answer and await_room each yield an AnswerAdmission, either a held ticket
 * or a refusal's words. send_admitted_answer fits a ticket to the finished answer, or takes one,
 * and keeps it once the answer is in the channel. answer_written gives back the count that
 * answer_bytes computes, so the two must count every answer the same way.
 */
#include "files/reply.hpp"

#include <fmt/format.h>

#include <system_error>

namespace velto::files {

std::string system_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::size_t answer_bytes(const pb::ClientUpdate& update) {
  switch (update.client_message_case()) {
    case pb::ClientUpdate::kFileReadResponse: {
      const auto& answer = update.file_read_response();
      // An answer with an error counts zero bytes, so a refusal needs no admission and gives
      // nothing back when written.
      return answer.error().empty() ? answer.data().size() : 0;
    }
    case pb::ClientUpdate::kFileListResponse: {
      const auto& answer = update.file_list_response();
      // A listing counts its whole encoded message, not just its names' text.
      return answer.error().empty() ? answer.ByteSizeLong() : 0;
    }
    default:
      return 0;
  }
}

namespace {

std::string over_the_limit(const rt::Admissions& waiting, std::size_t bytes) {
  return fmt::format("answer of {} bytes exceeds the limit of {} bytes", bytes, waiting.budget());
}

}  // namespace

AnswerAdmission admit_answer(rt::Admissions& waiting, std::size_t bytes) {
  AnswerAdmission admission{waiting.try_admit(bytes), {}};
  if (admission.held) return admission;
  admission.refused =
      bytes > waiting.budget() ? over_the_limit(waiting, bytes) : std::string(too_many_requests);
  return admission;
}

boost::asio::awaitable<AnswerAdmission> await_room(rt::Admissions& waiting, std::size_t bytes) {
  auto admitted = co_await waiting.admit(bytes);
  AnswerAdmission admission;
  if (auto* ticket = std::get_if<rt::Admissions::Ticket>(&admitted)) {
    admission.held = std::move(*ticket);
    co_return admission;
  }
  switch (std::get<rt::Admissions::Refused>(admitted)) {
    case rt::Admissions::Refused::too_heavy:
      admission.refused = over_the_limit(waiting, bytes);
      break;
    case rt::Admissions::Refused::queue_full:
      admission.refused = fmt::format("session busy sending: {} file reads already wait for room",
                                      waiting.queue().capacity);
      break;
    case rt::Admissions::Refused::timed_out:
      admission.refused = fmt::format(
          "session busy sending: no room for this file within {} s",
          std::chrono::duration_cast<std::chrono::seconds>(waiting.queue().patience).count());
      break;
  }
  co_return admission;
}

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
                                                  Refusal refuse,
                                                  std::optional<rt::Admissions::Ticket> held) {
  // What was admitted before the answer was made becomes exactly what it holds.
  if (held && !held->resize(answer_bytes(answer))) held.reset();
  // Reached when no ticket came in, or when resizing it failed and it was dropped. A refused
  // answer is replaced by refuse(cause), whose error answer counts zero bytes.
  if (!held) {
    AnswerAdmission admission = admit_answer(waiting, answer_bytes(answer));
    if (admission.held) {
      held = std::move(admission.held);
    } else {
      answer = refuse(admission.refused);
    }
  }
  try {
    co_await output.send(std::move(answer));
  } catch (const rt::ChannelClosed&) {
    co_return;  // the session has ended: the answer has no reader, and its bytes go with it
  }
  // From here the stream gives the bytes back once it has written the answer.
  if (held) held->keep();
}

void answer_written(rt::Admissions& waiting, const pb::ClientUpdate& update) {
  // Zero for error answers and other messages, matching what send_admitted_answer held for them.
  if (const std::size_t bytes = answer_bytes(update)) waiting.give_back(bytes);
}

}  // namespace velto::files
