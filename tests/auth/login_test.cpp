// The device flow's replies as the server sends them; the flow itself runs in
// tests/commands/login_test.cpp against a fake server.
#include "auth/login.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_of.hpp"
#include "util/console.hpp"

namespace {

using ::testing::HasSubstr;
using velto::auth::DeviceFlowStatus;
using velto::testing::error_of;

// The "status" key picks the variant. pending ignores every other key, even a wrongly typed
// api_key, while complete needs a string api_key and email and ignores extras in any order.
// Variant names are case-sensitive, and nesting 200 deep is refused at the 128-level limit.
TEST(DeviceFlowStatusParse, TaggedByStatus) {
  using velto::auth::parse_device_flow_status;
  EXPECT_EQ(parse_device_flow_status(R"({"status":"pending","api_key":1})"),
            DeviceFlowStatus{DeviceFlowStatus::Pending{}});
  EXPECT_EQ(
      parse_device_flow_status(R"({"email":"e","status":"complete","api_key":"k","more":[1]})"),
      (DeviceFlowStatus{DeviceFlowStatus::Complete{"k", "e"}}));

  struct Case {
    std::string body;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"\"pending\"",
            "invalid type: string, expected internally tagged enum DeviceFlowStatus"},
           {"{}", "missing field `status`"},
           {R"({"status":3})", "invalid type: number, expected variant identifier"},
           {R"({"status":"Pending"})", "unknown variant `Pending`"},
           {R"({"status":"complete","api_key":"k"})",
            "struct variant DeviceFlowStatus::Complete: missing field `email`"},
           {R"({"status":"complete","api_key":null,"email":"e"})",
            "invalid type: null, expected a string"},
           {R"({"status":"pending","more":)" + std::string(200, '[') + std::string(200, ']') + "}",
            "JSON nests arrays and objects 128 or more levels deep"},
       }) {
    EXPECT_THAT(error_of([&] { parse_device_flow_status(c.body); }), HasSubstr(c.error)) << c.body;
  }
}

// 1 << 20 is 1048576. The column counts the opening quote, every character and one past the end: 1
// + 1048576 + 1 = 1048578, so the message reports a position without quoting the text.
TEST(DeviceFlowStatusParse, AHugeBodyIsReportedWithoutItsText) {
  // An unterminated string: the JSON library would quote all it read of it.
  const std::string body = "\"" + std::string(std::size_t{1} << 20, 'a');
  const std::string error = error_of([&] { velto::auth::parse_device_flow_status(body); });
  EXPECT_EQ(error, "not JSON (syntax error at line 1, column 1048578)");
}

}  // namespace
