/*
 * Decides a viewer's request to expose a local port, tells the local user and answers the server.
 * handle_tunnel_port_request runs decide, prints the approval_message in one write, adds a granted
 * port to the shared approved list and only then sends the TunnelPortResponse that port_response
 * builds. refusal sends the same shape of answer, unapproved, with nothing decided, printed or
 * added.
 */
#include "tunnel/approval.hpp"

#include <fmt/format.h>

#include "util/console.hpp"

namespace velto::tunnel {

namespace {
// Colour codes handed to console::paint: green tags the approved outcomes, yellow the refused
// ones.
constexpr std::string_view green = "32";
constexpr std::string_view yellow = "33";

// Shared by refusal and the decided answer, so both carry the requested port and the approved flag
// in one TunnelPortResponse.
pb::ClientUpdate port_response(std::uint32_t port, bool approved) {
  pb::ClientUpdate answer;
  auto* response = answer.mutable_tunnel_port_response();
  response->set_port(port);
  response->set_approved(approved);
  return answer;
}
}  // namespace

pb::ClientUpdate refusal(const pb::TunnelPortRequest& request) {
  return port_response(request.port(), false);
}

Approval decide(std::uint32_t port, bool authorized, bool open_tunnel) {
  // The port is checked first, so --open-tunnel cannot approve a port that is not one:
  // decide(70000, true, true) gives invalid_port.
  if (!port_number(port)) return Approval::invalid_port;
  if (open_tunnel) return Approval::auto_approved;
  if (authorized) return Approval::admin_approved;
  return Approval::denied;
}

std::string approval_message(Approval outcome, std::uint32_t port,
                             std::string_view requester_name) {
  // The name is escaped before it is formatted because a viewer chose it and it is written
  // straight to the local terminal.
  const std::string name = console::escape_control(requester_name, console::remote_text);
  switch (outcome) {
    case Approval::auto_approved:
      return fmt::format("\n  {} Port {} requested by \"{}\". {}\n",
                         console::paint(green, "[tunnel]"), port, name,
                         console::paint(green, "Auto-approved."));
    case Approval::admin_approved:
      return fmt::format("\n  {} Port {} requested by \"{}\". {}\n",
                         console::paint(green, "[tunnel]"), port, name,
                         console::paint(green, "Approved by tunnel admin."));
    case Approval::denied:
      return fmt::format(
          "\n  {} \"{}\" wants to expose port {}. Denied \u2014 no admin present (use "
          "--open-tunnel to auto-approve).\n",
          console::paint(yellow, "[tunnel]"), name, port);
    // invalid_port leaves the switch so the message after it answers that case, and any other
    // value too.
    case Approval::invalid_port:
      break;
  }
  return fmt::format("\n  {} \"{}\" wants to expose port {}. Denied \u2014 not a port number.\n",
                     console::paint(yellow, "[tunnel]"), name, port);
}

boost::asio::awaitable<void> handle_tunnel_port_request(pb::TunnelPortRequest request,
                                                        std::shared_ptr<ApprovedPorts> approved,
                                                        bool open_tunnel,
                                                        rt::Sender<pb::ClientUpdate> output,
                                                        std::ostream& console) {
  const auto outcome = decide(request.port(), request.authorized(), open_tunnel);
  // Only the two approved outcomes grant; denied and invalid_port both answer not approved.
  const bool granted = outcome == Approval::auto_approved || outcome == Approval::admin_approved;
  const std::string message = approval_message(outcome, request.port(), request.requester_name());
  console.write(message.data(), static_cast<std::streamsize>(message.size()));
  console.flush();
  // The message comes first, then the list, then the answer: a viewer told "approved" can
  // already reach the port.
  if (granted) approve(*approved, *port_number(request.port()));
  auto answer = port_response(request.port(), granted);
  // A failed send is caught so that the detached task never throws.
  try {
    co_await output.send(std::move(answer));
  } catch (const std::exception&) {
    // The controller is gone; the message and the list change stand.
  }
}

}  // namespace velto::tunnel
