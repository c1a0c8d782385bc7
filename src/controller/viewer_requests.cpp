#include "controller/viewer_requests.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <iostream>
#include <mutex>
#include <shared_mutex>

#include "controller/detail/logger.hpp"
#include "files/list_dir.hpp"
#include "files/read.hpp"
#include "files/upload.hpp"
#include "log/logging.hpp"
#include "tunnel/approval.hpp"

namespace velto::controller {

namespace asio = boost::asio;

namespace {
// A ticket for one more task of a family of viewers' requests, or nothing when the family is at
// its limit; one warning for each flood (FloodAdmissions).
std::optional<rt::Admissions::Ticket> admit(RequestTasks& tasks, std::string_view family) {
  return tasks.running.admit(1, [&] {
    log::warn(logger(), "too many requests at once, refusing them until some end",
              {{"family", family}, {"limit", tasks.running.budget()}});
  });
}

// Runs a request's task with its ticket, which then counts the task until it ends: once its
// answer is in the outgoing channel, or found undeliverable.
asio::awaitable<void> holding([[maybe_unused]] rt::Admissions::Ticket ticket,
                              asio::awaitable<void> task) {
  co_await std::move(task);
}

// Starts the task `make_task()` makes on `ex` under a ticket of `tasks`, or answers
// `make_refusal()` at once when the family is at its limit.
template <class MakeRefusal, class MakeTask>
void start_admitted(RequestTasks& tasks, std::string_view family, const rt::Executor& ex,
                    rt::Sender<pb::ClientUpdate>& output, MakeRefusal make_refusal,
                    MakeTask make_task) {
  auto ticket = admit(tasks, family);
  if (!ticket) {
    output.try_send(make_refusal());
    return;
  }
  asio::co_spawn(ex, holding(std::move(*ticket), make_task()), asio::detached);
}

}  // namespace

ViewerRequests::ViewerRequests(std::vector<std::uint16_t> ports, bool open_tunnel,
                               RequestReach reach, TaskPlace place)
    : open_tunnel_(open_tunnel), reach_(std::move(reach)), place_(std::move(place)) {
  tunnel_ports_->ports = std::move(ports);
}

void ViewerRequests::forward(pb::TunnelRequest request) {
  // A strand of its own: the connection's timer and reads never run on two threads at once.
  start_admitted(
      tunnel_tasks_, "tunnel", asio::make_strand(place_.executor), place_.output,
      [&] { return tunnel::refusal(request); },
      [&] {
        return tunnel::handle_tunnel_request(std::move(request), tunnel_ports_, tunnel_forwarding_,
                                             place_.output);
      });
}

void ViewerRequests::approve_port(pb::TunnelPortRequest request) {
  start_admitted(
      tunnel_tasks_, "tunnel", place_.executor, place_.output,
      [&] { return tunnel::refusal(request); },
      [&] {
        return tunnel::handle_tunnel_port_request(std::move(request), tunnel_ports_, open_tunnel_,
                                                  place_.output, std::cerr);
      });
}

void ViewerRequests::upload(pb::FileUpload request) {
  start_admitted(
      upload_tasks_, "upload", place_.executor, place_.output,
      [&] { return files::refusal(request, files::too_many_requests); },
      [&] {
        return files::upload_task(std::move(request), reach_.origin, reach_.session_name,
                                  place_.output, file_turns_);
      });
}

void ViewerRequests::list_dir(pb::FileListRequest request) {
  start_admitted(
      file_tasks_, "file", place_.executor, place_.output,
      [&] { return files::refusal(request, files::too_many_requests); },
      [&] {
        return files::list_dir_task(std::move(request), place_.output, reach_.workspace,
                                    file_answers_, file_turns_);
      });
}

void ViewerRequests::read_file(pb::FileReadRequest request) {
  start_admitted(
      file_tasks_, "file", place_.executor, place_.output,
      [&] { return files::refusal(request, files::too_many_requests); },
      [&] {
        return files::read_file_task(std::move(request), place_.output,
                                     files::ReadSettings{.sandbox = reach_.workspace},
                                     file_answers_, file_turns_);
      });
}

std::vector<std::uint16_t> ViewerRequests::tunnel_ports() const {
  std::shared_lock lock(tunnel_ports_->mu);
  return tunnel_ports_->ports;
}

}  // namespace velto::controller
