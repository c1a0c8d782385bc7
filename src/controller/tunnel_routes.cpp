/*
 * Decides which stream carries each outgoing ClientUpdate, so that the answers to one tunnel
 * request stay on one stream, and settles requests when a stream ends. Non-tunnel updates pass
 * through; a tunnel answer's request id keys an Entry holding its carrier, answers waiting for
 * that carrier, and an over flag once its stream died. route is called per update, handed settles
 * a route that ended a request, renewed and writes_ended track writing_, and stream_ended handles
 * a closed stream. deliveries_ is told to hold, release, interrupt or forget a request as its
 * entry changes.
 */
#include "controller/tunnel_routes.hpp"

#include <optional>
#include <utility>

namespace velto::controller {

namespace {

// Only the three tunnel answer kinds carry a request id; anything else yields nullopt and is
// routed as is.
std::optional<std::uint64_t> request_of(const pb::ClientUpdate& update) {
  switch (update.client_message_case()) {
    case pb::ClientUpdate::kTunnelResponseHead:
      return update.tunnel_response_head().request_id();
    case pb::ClientUpdate::kTunnelResponseChunk:
      return update.tunnel_response_chunk().request_id();
    case pb::ClientUpdate::kTunnelError:
      return update.tunnel_error().request_id();
    default:
      return std::nullopt;
  }
}

// The answer after which the request's task sends nothing more.
bool is_last(const pb::ClientUpdate& update) {
  // A TunnelError ends the request outright; a chunk ends it only with end set.
  return update.has_tunnel_error() ||
         (update.has_tunnel_response_chunk() && update.tunnel_response_chunk().end());
}

pb::ClientUpdate interruption(std::uint64_t id) {
  pb::ClientUpdate u;
  u.mutable_tunnel_error()->set_request_id(id);
  u.mutable_tunnel_error()->set_message(tunnel::interrupted);
  return u;
}

// What a request that is over ends with, given its last answer: a TunnelError of its own stays.
pb::ClientUpdate closing_answer(pb::ClientUpdate last, std::uint64_t id) {
  return last.has_tunnel_error() ? std::move(last) : interruption(id);
}

}  // namespace

TunnelRoutes::Route TunnelRoutes::route(pb::ClientUpdate& update, StreamId current) {
  const auto id = request_of(update);
  // Non-tunnel updates go on the current stream with no bookkeeping.
  if (!id) return {Verdict::send, current};
  // last_of carries the id only when this update ends the request, so handed knows which entry to
  // drop.
  const std::optional<std::uint64_t> last_of = is_last(update) ? id : std::nullopt;
  const auto it = entries_.find(*id);
  if (it == entries_.end()) {
    // A request's first answer; or a last one alone: a refusal, never split.
    if (!last_of) entries_.emplace(*id, Entry{.carrier = current});
    // Example: a lone chunk with end set for id 7 gives send on current, last_of 7, closes_body
    // true, so handed records 7 as finished there.
    return {Verdict::send, current, last_of, !update.has_tunnel_error()};
  }
  Entry& e = it->second;
  if (e.over) {
    // An over request's middle answers are dropped; its last one goes out, turned into an
    // interruption unless it is already an error.
    if (!last_of) return {Verdict::dropped};
    update = closing_answer(std::move(update), *id);
    return {Verdict::send, current, last_of};
  }
  // carrier 0 means unassigned, as set when its stream ended; another nonzero carrier keeps the
  // request on its old stream.
  if (e.carrier != 0 && e.carrier != current) {
    // While the old carrier still writes, the answer follows it; otherwise it waits in the entry
    // until stream_ended returns it.
    if (writing_.contains(e.carrier)) {
      return {Verdict::send, e.carrier, last_of, last_of && !update.has_tunnel_error()};
    }
    e.waiting.push_back(std::move(update));
    deliveries_.hold(*id);
    return {Verdict::held};
  }
  // Claims the current stream, e.g. after the carrier was reset to 0.
  e.carrier = current;
  return {Verdict::send, current, last_of, last_of && !update.has_tunnel_error()};
}

bool TunnelRoutes::handed(const Route& route) {
  if (!route.last_of) return false;
  if (const auto it = entries_.find(*route.last_of); it != entries_.end()) erase(it);
  if (route.closes_body) note_finished(route.stream, *route.last_of);
  // True only when this stream was writing and now carries no open request; it then leaves
  // writing_.
  if (!writing_.contains(route.stream) || carries(route.stream)) return false;
  writing_.erase(route.stream);
  return true;
}

bool TunnelRoutes::renewed(StreamId stream) {
  // A stream re-enters writing_ only while it still carries an open request.
  if (!carries(stream)) return false;
  writing_.insert(stream);
  return true;
}

void TunnelRoutes::writes_ended(StreamId stream) { writing_.erase(stream); }

std::deque<pb::ClientUpdate> TunnelRoutes::stream_ended(StreamId stream, StreamEnding ending,
                                                        std::deque<pb::ClientUpdate> unsent) {
  writing_.erase(stream);
  std::deque<std::uint64_t> finished;
  if (const auto f = finished_.find(stream); f != finished_.end()) {
    finished = std::move(f->second);
    finished_.erase(f);
  }
  // On a clean server end, open requests lose their carrier and their waiting answers are returned
  // after the unsent ones; nothing becomes over.
  if (ending == StreamEnding::server_ok) {
    std::deque<pb::ClientUpdate> out = std::move(unsent);
    for (auto& [id, e] : entries_) {
      if (e.carrier != stream) continue;
      e.carrier = 0;
      for (auto& u : e.waiting) out.push_back(std::move(u));
      e.waiting.clear();
      deliveries_.release(id);
    }
    return out;
  }

  std::deque<pb::ClientUpdate> out;
  // The requests that are over and whose task has already queued its last answer, with the
  // answer they end with. The others are told by their task.
  std::unordered_map<std::uint64_t, pb::ClientUpdate> closing;
  // Unsent middle answers are dropped; last ones become closing answers, and try_emplace keeps the
  // first per id.
  for (auto& u : unsent) {
    const auto id = request_of(u);
    if (!id) {
      out.push_back(std::move(u));
    } else if (is_last(u)) {
      closing.try_emplace(*id, closing_answer(std::move(u), *id));
    }
  }
  if (ending == StreamEnding::failed) {
    // Requests recently finished on this stream also get an interruption unless unsent already
    // gave them a closing answer.
    for (const auto id : finished) closing.try_emplace(id, interruption(id));
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto id = it->first;
    Entry& e = it->second;
    if (e.carrier != stream) {
      ++it;
      continue;
    }
    for (auto& u : e.waiting) {
      if (is_last(u)) closing.try_emplace(id, closing_answer(std::move(u), id));
    }
    e.waiting.clear();
    // Requests with a closing answer end here; the rest stay as over entries so route rewrites
    // their task's last answer.
    if (closing.contains(id)) {
      deliveries_.forget(id);
      it = entries_.erase(it);
      continue;
    }
    e.over = true;
    e.carrier = 0;
    deliveries_.interrupt(id);
    ++it;
  }
  // Closing answers follow the non-tunnel updates, in the hash map's order.
  for (auto& [id, answer] : closing) out.push_back(std::move(answer));
  return out;
}

void TunnelRoutes::abandon() {
  // Every open request is interrupted in deliveries_ before all state is dropped.
  for (const auto& [id, e] : entries_) deliveries_.interrupt(id);
  entries_.clear();
  writing_.clear();
  finished_.clear();
}

void TunnelRoutes::erase(std::unordered_map<std::uint64_t, Entry>::iterator it) {
  deliveries_.forget(it->first);
  entries_.erase(it);
}

void TunnelRoutes::note_finished(StreamId stream, std::uint64_t id) {
  auto& ids = finished_[stream];
  ids.push_back(id);
  // Keeps only the newest finished_memory ids per stream, dropping the oldest first.
  if (ids.size() > finished_memory) ids.pop_front();
}

bool TunnelRoutes::carries(StreamId stream) const {
  for (const auto& [id, e] : entries_) {
    // Over entries do not count: their stream is gone.
    if (e.carrier == stream && !e.over) return true;
  }
  return false;
}

}  // namespace velto::controller
