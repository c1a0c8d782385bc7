#pragma once
// What a stream's own thread carries out of the server's updates as it reads them.
#include <memory>
#include <vector>

#include "controller/shell_feed.hpp"
#include "crypto/encrypt.hpp"
#include "transport/channel_stream.hpp"

namespace velto::controller {

// Server updates carried out on the stream's own thread as they are read, before the stream
// loop sees them: terminal input, terminal sizes and acknowledgements for the session's shells.
// A keystroke then reaches the terminal without a hand-off to the loop and without waiting
// behind output. An update is taken only while nothing read before it still waits for the
// loop, so every shell gets what the server sent in the server's order; the rest is left to
// the loop, which reports each one it has dispatched. One per stream. A stream started while
// renewed ones are still read also waits for what they left to the loop: the server sent that
// first (a NewShell, say, before the keystrokes for its shell).
class EarlyDispatch {
 public:
  // `renewed`: the early dispatches of the renewed streams still read beside this one.
  EarlyDispatch(ShellFeeds shells, encrypt::Encrypt key,
                const std::vector<const EarlyDispatch*>& renewed = {});
  // The stream's hook (transport::UpdateHook).
  transport::UpdateHook hook() const;
  // The loop is done with an update the hook left to it.
  void dispatched() const;
  // The stream has ended and the loop is done with it: what it left and never handed on no
  // longer holds a later stream back.
  void over() const;

  struct State;
  struct Backlog;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace velto::controller
