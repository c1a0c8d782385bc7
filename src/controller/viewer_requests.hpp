#pragma once
// The viewers' file and tunnel requests: each family's tasks under a limit (past it a request
// is refused at once), the session's budgets for what their tasks hold, the approved tunnel
// ports, and which stream carried each tunnelled request's answers.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/flood_admissions.hpp"
#include "controller/task_place.hpp"
#include "controller/tunnel_routes.hpp"
#include "files/reply.hpp"
#include "files/turns.hpp"
#include "rt/admission.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/ports.hpp"
#include "velto_core/proto.hpp"

namespace velto::controller {

namespace pb = velto_core::proto;

// The viewers' file requests, and their tunnel requests, each have at most this many tasks at
// once; past it a request is refused at once instead of starting one. A task keeps its request
// and answer while it waits for room in the outgoing channel, so without a bound a server that
// stops reading could make them pile up as fast as it can send requests.
inline constexpr std::size_t request_task_limit = 256;
// Uploads count apart, with a bound of their own: a folder dropped into the file panel sends a
// request per file, each waiting for its turn with only the request held (a few KB), and they
// must neither be refused at 256 nor crowd out reads and listings.
inline constexpr std::size_t upload_task_limit = 4096;

// The approved tunnel ports, shared with the port-approval and forwarding tasks.
using TunnelPorts = tunnel::ApprovedPorts;

// The outstanding tasks of one family of viewers' requests, one ticket each until the task ends.
struct RequestTasks {
  FloodAdmissions running{request_task_limit};
};

// Where the viewers' requests reach: the session's server (uploads are fetched from it) and, in a
// sandboxed session, the workspace the file requests are confined to.
struct RequestReach {
  std::string origin;
  std::string session_name;
  // With it, listings and reads reach only it and the allow-list.
  std::optional<std::filesystem::path> workspace;
};

// Each request starts a detached task at the room's place that puts its answers into the
// outgoing channel; a refusal goes there only when there is room, since holding it until there
// is would be what the limit must prevent (the viewer's own time-out tells). Only the dispatch
// starts requests.
class ViewerRequests {
 public:
  // `ports`: the ports approved at the start; `open_tunnel`: whether a port asked for later is
  // approved without asking the local user.
  ViewerRequests(std::vector<std::uint16_t> ports, bool open_tunnel, RequestReach reach,
                 TaskPlace place);

  // A tunnelled HTTP request (tunnel/forward.hpp), on a strand of its own; past the limit a
  // TunnelError "too many tunnel requests at once".
  void forward(pb::TunnelRequest request);
  // A port a viewer asks to reach (tunnel/approval.hpp); past the limit the port is not
  // approved, with nothing printed (a flood would fill the terminal).
  void approve_port(pb::TunnelPortRequest request);
  // An upload into the session's upload directory (files/upload.hpp), fetched from the server.
  void upload(pb::FileUpload request);
  // A listing or a read (files/list_dir.hpp, files/read.hpp). Past the limit: the cause "too
  // many file requests at once".
  void list_dir(pb::FileListRequest request);
  void read_file(pb::FileReadRequest request);

  // A copy of the approved tunnel ports, in order.
  std::vector<std::uint16_t> tunnel_ports() const;
  // Which stream carried each tunnelled request's answers (kept by the stream loop).
  TunnelRoutes& routes() { return routes_; }
  // The bytes of file answers from their reading until the stream has written them.
  const rt::Admissions& file_answers() const { return file_answers_; }
  // Turns of the file tasks at the blocking pool (tests hold them).
  files::FileTurns& file_turns() { return file_turns_; }
  // The upload tasks running (tests wait for them to end).
  std::size_t uploads_running() const { return upload_tasks_.running.held(); }

 private:
  std::shared_ptr<TunnelPorts> tunnel_ports_ = std::make_shared<TunnelPorts>();
  bool open_tunnel_ = false;
  RequestReach reach_;
  TaskPlace place_;
  // The limits and slots of the session's tunnelled requests.
  std::shared_ptr<tunnel::Forwarding> tunnel_forwarding_ = std::make_shared<tunnel::Forwarding>();
  TunnelRoutes routes_{tunnel_forwarding_->deliveries};
  rt::Admissions file_answers_ = files::answers_budget();
  files::FileTurns file_turns_;
  RequestTasks file_tasks_;  // reads and listings
  RequestTasks upload_tasks_{FloodAdmissions(upload_task_limit)};
  RequestTasks tunnel_tasks_;  // forwarded requests and port approvals
};

}  // namespace velto::controller
