// Approving the ports viewers ask to expose: the decision, the console line, the approved list
// and the answer.
#include "tunnel/approval.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "rt/runtime.hpp"

namespace velto::tunnel {
namespace {

using Kind = pb::ClientUpdate::ClientMessageCase;

// port_number accepts 1 to 65535 and rejects everything else outright. A value such as 65536 +
// 3000 = 68536 must not come back as 3000, which a plain 16-bit cast would give.
TEST(TunnelPortNumber, TakesOnlyRealPortsAndNeverCutsTo16Bits) {
  struct Case {
    std::uint32_t port;
    std::optional<std::uint16_t> number;
  };
  for (const Case& c : {Case{0, std::nullopt}, Case{1, 1}, Case{3000, 3000}, Case{65535, 65535},
                        Case{65536, std::nullopt}, Case{65536 + 3000, std::nullopt},
                        Case{0xFFFFFFFF, std::nullopt}}) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(port_number(c.port), c.number);
  }
}

TEST(TunnelApproval, DecidesByInvalidPortThenOpenTunnelThenAuthorized) {
  struct Case {
    std::uint32_t port;
    bool authorized;
    bool open_tunnel;
    Approval outcome;
  };
  // The order shows in the cases. Port 0 with authorized and open_tunnel both true is still
  // invalid_port. open_tunnel gives auto_approved whether or not the requester is authorized. Only
  // without it does authorized choose between admin_approved and denied.
  for (const Case& c : {
           Case{8080, false, true, Approval::auto_approved},
           Case{8080, true, true, Approval::auto_approved},
           Case{8080, true, false, Approval::admin_approved},
           Case{8080, false, false, Approval::denied},
           Case{0, true, true, Approval::invalid_port},
           Case{65536 + 8080, true, true, Approval::invalid_port},
       }) {
    SCOPED_TRACE(::testing::Message() << c.port << ' ' << c.authorized << ' ' << c.open_tunnel);
    EXPECT_EQ(decide(c.port, c.authorized, c.open_tunnel), c.outcome);
  }
}

TEST(TunnelApproval, MessagesAreColouredLinesWithTheNameEscaped) {
  struct Case {
    Approval outcome;
    const char* name;
    const char* text;
  };
  // Approvals and refusals open with different escape prefixes. The requester name is quoted.
  // Embedded quotes stay as they are, while the escape byte and the newline in the name are
  // written out as the text \x1b and \n.
  for (const Case& c : {
           Case{Approval::auto_approved, "Ann",
                "\n  \x1b[32m[tunnel]\x1b[0m Port 5173 requested by \"Ann\". "
                "\x1b[32mAuto-approved.\x1b[0m\n"},
           Case{Approval::admin_approved, "Bo \"B\"",
                "\n  \x1b[32m[tunnel]\x1b[0m Port 5173 requested by \"Bo \"B\"\". "
                "\x1b[32mApproved by tunnel admin.\x1b[0m\n"},
           Case{Approval::denied, "Eve\x1b[2J\n",
                "\n  \x1b[33m[tunnel]\x1b[0m \"Eve\\x1b[2J\\n\" wants to expose port 5173. "
                "Denied \xE2\x80\x94 no admin present (use --open-tunnel to auto-approve).\n"},
           Case{Approval::invalid_port, "Eve",
                "\n  \x1b[33m[tunnel]\x1b[0m \"Eve\" wants to expose port 5173. "
                "Denied \xE2\x80\x94 not a port number.\n"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(approval_message(c.outcome, 5173, c.name), c.text);
  }
}

// What one request produced: everything written to the console, and the answer sent back, if there
// was one.
struct Answered {
  std::string console;
  std::optional<pb::TunnelPortResponse> response;
};

// Runs one approval task to its end against `approved`.
Answered ask(rt::Runtime& rt, const std::shared_ptr<ApprovedPorts>& approved, std::uint32_t port,
             bool authorized, bool open_tunnel) {
  pb::TunnelPortRequest request;
  request.set_port(port);
  request.set_requester_name("Ann");
  request.set_authorized(authorized);
  // rx is read only after block_on returns, so the single answer has to fit in the channel's
  // buffer of 4.
  auto [tx, rx] = rt::make_channel<pb::ClientUpdate>(4);
  std::ostringstream console;
  rt.block_on(handle_tunnel_port_request(std::move(request), approved, open_tunnel, std::move(tx),
                                         console));
  Answered out{console.str(), std::nullopt};
  // At most one message is taken. A missing answer leaves response empty, which the caller's
  // ASSERT_TRUE catches.
  if (auto got = rx.try_recv(); got.value) {
    EXPECT_EQ(got.value->client_message_case(), Kind::kTunnelPortResponse);
    out.response = got.value->tunnel_port_response();
  }
  return out;
}

TEST(TunnelApproval, ApprovedPortsJoinTheListOnceAndDeniedOnesNever) {
  rt::Runtime rt;
  // approved persists across all the cases below, so each expected list builds on the ones before
  // it, starting from 3000.
  auto approved = std::make_shared<ApprovedPorts>();
  approved->ports = {3000};
  struct Case {
    std::uint32_t port;
    bool authorized;
    bool open_tunnel;
    bool granted;
    std::vector<std::uint16_t> list_after;
  };
  for (const Case& c : {
           // A repeat of 3000 is granted but not appended again. The list keeps the order in which
           // ports were approved: 3000, 4000, 5000.
           Case{4000, false, false, false, {3000}},
           Case{4000, true, false, true, {3000, 4000}},
           Case{4000, false, true, true, {3000, 4000}},
           Case{3000, true, false, true, {3000, 4000}},
           Case{5000, false, true, true, {3000, 4000, 5000}},
           Case{65536 + 6000, true, true, false, {3000, 4000, 5000}},
           Case{0, true, true, false, {3000, 4000, 5000}},
       }) {
    SCOPED_TRACE(::testing::Message() << c.port << ' ' << c.authorized << ' ' << c.open_tunnel);
    const Answered a = ask(rt, approved, c.port, c.authorized, c.open_tunnel);
    ASSERT_TRUE(a.response);
    EXPECT_EQ(a.response->port(), c.port);  // as received, never cut down
    EXPECT_EQ(a.response->approved(), c.granted);
    // The refused ports, 65536 + 6000 and 0, leave the list as it was.
    EXPECT_EQ(approved->ports, c.list_after);
    // Every outcome prints a console line; this checks only the prefix that all four message forms
    // share.
    EXPECT_TRUE(a.console.starts_with("\n  \x1b[3")) << a.console;
  }
}

TEST(TunnelApproval, ConcurrentApprovalsOfOnePortListItOnce) {
  rt::Runtime rt;
  auto approved = std::make_shared<ApprovedPorts>();
  // Eight threads call block_on on the one runtime at once, all asking for 8080 with open_tunnel
  // set, so each is auto-approved. The list must still hold 8080 only once. The 64 slots hold all
  // eight answers, which are never read.
  auto [tx, rx] = rt::make_channel<pb::ClientUpdate>(64);
  std::vector<std::thread> askers;
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back([&, tx = tx] {
      pb::TunnelPortRequest request;
      request.set_port(8080);
      std::ostringstream console;
      rt.block_on(handle_tunnel_port_request(request, approved, true, tx, console));
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(approved->ports, std::vector<std::uint16_t>{8080});
}

TEST(TunnelApproval, AClosedOutgoingChannelLosesOnlyTheAnswer) {
  rt::Runtime rt;
  auto approved = std::make_shared<ApprovedPorts>();
  auto [tx, rx] = rt::make_channel<pb::ClientUpdate>(1);
  // The receiver is closed before the request, so sending the answer fails. The port is still
  // listed and the console line is still printed.
  rx.close();
  pb::TunnelPortRequest request;
  request.set_port(8080);
  std::ostringstream console;
  rt.block_on(handle_tunnel_port_request(request, approved, true, std::move(tx), console));
  EXPECT_EQ(approved->ports, std::vector<std::uint16_t>{8080});
  EXPECT_NE(console.str().find("Auto-approved."), std::string::npos);
}

}  // namespace
}  // namespace velto::tunnel
