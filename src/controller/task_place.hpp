#pragma once
// Where the tasks a room of the controller starts run, and where they put what they send.
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "velto_core/proto.hpp"

namespace velto::controller {

namespace pb = velto_core::proto;

// Fixed for the session: rooms get it at construction, so no call hands it around.
struct TaskPlace {
  rt::Executor executor;                // the runtime's: shell and request tasks run there
  rt::Sender<pb::ClientUpdate> output;  // the controller's outgoing channel
};

}  // namespace velto::controller
