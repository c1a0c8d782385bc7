#pragma once
// Which stream carried the answers of each tunnelled request, and what that means for the rest.
//
// Tunnel answers carry no offsets: a viewer's body is whole only if the server reads every
// answer of the request, in order. A stream keeps the order of what it carries, and a stream
// that ends with the server's OK was read to its end. So a request's answers go on the stream
// that carried its previous one: a renewed stream keeps taking the answers of the requests it
// carries until the last of them ends (or its writes end at their limit). Once a renewed
// stream takes no more, later answers of its requests wait here (and the request's task waits
// before queueing more, tunnel/deliveries.hpp) until it ends. When a stream that carried
// answers ends without the server's OK, what it had on its way may be lost: a request still
// going is over. Its task is interrupted, what waits of it and what comes after is dropped, and
// the viewer gets a TunnelError instead of the rest — never a closing chunk after a hole. Kept
// by the stream loop alone; other messages pass untouched.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "tunnel/deliveries.hpp"
#include "velto_core/proto.hpp"

namespace velto::controller {

namespace pb = velto_core::proto;

// Streams are numbered from 1 as they start; 0 is none.
using StreamId = std::uint64_t;

// How a stream ended, for the answers it carried.
enum class StreamEnding {
  server_ok,  // the server ended the call with OK: it read all it was sent
  failed,     // the call failed, or was cancelled: what was on its way may be lost
  // A renewed stream the server kept open, cancelled a whole lifetime after its writes ended:
  // the requests it finished had that long to be read and count as delivered; those still
  // going are over.
  cut,
};

class TunnelRoutes {
 public:
  // Requests whose closing chunk a stream carried, remembered per stream (the newest this
  // many): when it fails, that chunk may not have been read, so they get a TunnelError too (one
  // that follows a closing chunk the server did read is one it has no request for). A
  // TunnelError is not remembered: repeating it on every failed stream would never end.
  static constexpr std::size_t finished_memory = 64;

  explicit TunnelRoutes(tunnel::Deliveries deliveries) : deliveries_(std::move(deliveries)) {}

  enum class Verdict { send, held, dropped };
  struct Route {
    Verdict verdict;
    StreamId stream = 0;  // for send: the stream to hand it to
    // The request whose last answer `update` is: tell handed() once it is in the stream.
    std::optional<std::uint64_t> last_of;
    bool closes_body = false;  // that last answer is a closing chunk
  };
  // Decides `update`'s fate just before it is handed on while stream `current` runs. send: hand
  // it to `stream`, the current one or the renewed one that carries the request (the closing
  // chunk of a request that is over has become its TunnelError); held: it was kept to go on
  // once the stream that carried the request's previous answer ends; dropped: it belongs to a
  // request that is over. Asking again for the same update, when it could not be handed over at
  // once, answers the same. Only tunnel answers are ever kept, dropped or sent elsewhere.
  Route route(pb::ClientUpdate& update, StreamId current);
  // The update `route` was given for is in its stream. After its last answer a request is no
  // longer followed; a closing chunk is remembered while the stream lives. True when that stream
  // is a renewed one that now carries no request: its writes are to end.
  bool handed(const Route& route);

  // Stream `stream` was renewed: true when it carries requests still going, whose answers it
  // keeps taking until writes_ended(); false when it carries none (and takes nothing more).
  bool renewed(StreamId stream);
  // The renewed stream takes nothing more (its limit): later answers of its requests wait for
  // its end.
  void writes_ended(StreamId stream);

  // Stream `stream` has ended as `ending` says, handing back `unsent`: what it took and never
  // wrote, in order. Returns what is to be routed again, in this order, ahead of anything newer:
  // after the server's OK, `unsent` and then the answers that waited for the stream; otherwise
  // `unsent` without its tunnel answers, and a TunnelError for each request that is over and
  // whose task has already queued its last answer (the others get theirs from their task).
  std::deque<pb::ClientUpdate> stream_ended(StreamId stream, StreamEnding ending,
                                            std::deque<pb::ClientUpdate> unsent);

  // The stream loop has ended for good: every request still waiting or going is interrupted.
  void abandon();

  // Requests being followed (for tests).
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    StreamId carrier = 0;  // the stream that took its latest answer; 0 once that one ended OK
    std::deque<pb::ClientUpdate> waiting;  // answers taken while `carrier` was a renewed stream
    bool over = false;                     // a stream that carried it failed
  };

  void erase(std::unordered_map<std::uint64_t, Entry>::iterator it);
  bool carries(StreamId stream) const;
  void note_finished(StreamId stream, std::uint64_t id);

  tunnel::Deliveries deliveries_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  // Renewed streams that still take the answers of the requests they carry.
  std::unordered_set<StreamId> writing_;
  std::unordered_map<StreamId, std::deque<std::uint64_t>> finished_;
};

}  // namespace velto::controller
