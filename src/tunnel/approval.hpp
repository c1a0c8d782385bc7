#pragma once
// Answering a viewer who asks for a local port to be exposed: the decision, the line for the
// local user, the approved-port list and the answer to the server.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "rt/channel.hpp"
#include "tunnel/ports.hpp"
#include "velto_core/proto.hpp"

namespace velto::tunnel {

namespace pb = velto_core::proto;

enum class Approval {
  auto_approved,   // --open-tunnel
  admin_approved,  // the server says a tunnel admin approved it
  denied,          // neither
  invalid_port,    // 0 or above 65535: denied whatever else holds
};

// The first rule that holds: an invalid port, --open-tunnel, the server's authorized flag,
// else denied.
Approval decide(std::uint32_t port, bool authorized, bool open_tunnel);

// The whole console message: a line feed, two spaces, the coloured "[tunnel]" tag and the
// text, and a closing line feed. `requester_name` comes from a viewer and is printed escaped.
std::string approval_message(Approval outcome, std::uint32_t port, std::string_view requester_name);

// The answer to a request refused without being decided: not approved, and nothing printed or
// added to the list.
pb::ClientUpdate refusal(const pb::TunnelPortRequest& request);

// Decides, writes the message to `console` in one write, adds an approved port to `approved`
// and then queues a TunnelPortResponse (waiting for room). A closed outgoing channel loses the
// answer silently. Never throws.
boost::asio::awaitable<void> handle_tunnel_port_request(pb::TunnelPortRequest request,
                                                        std::shared_ptr<ApprovedPorts> approved,
                                                        bool open_tunnel,
                                                        rt::Sender<pb::ClientUpdate> output,
                                                        std::ostream& console);

}  // namespace velto::tunnel
