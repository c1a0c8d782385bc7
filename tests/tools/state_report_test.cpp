#include "tools/state_report.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/base64.hpp"

namespace {

using nlohmann::json;
using velto::tools::osc_7340_report;
using velto::tools::ToolConfig;
using velto::tools::ToolEntry;
using velto::tools::ToolState;
using velto::util::base64_decode;

// The report's fields, in order, and its config decoded.
struct Parsed {
  std::vector<std::pair<std::string, std::string>> fields;
  json config;
};

Parsed parse(const std::string& report) {
  Parsed p;
  std::size_t start = 0;
  while (start <= report.size()) {
    const auto end = std::min(report.find(';', start), report.size());
    const auto field = report.substr(start, end - start);
    const auto eq = field.find('=');
    p.fields.emplace_back(field.substr(0, eq), field.substr(eq + 1));
    if (p.fields.back().first == "config")
      p.config = json::parse(base64_decode(p.fields.back().second));
    start = end + 1;
  }
  return p;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(ToolStateReport, EmptyState) {
  EXPECT_EQ(osc_7340_report({}, {}, false), "detected=;enabled=;config=e30=");
  EXPECT_EQ(osc_7340_report({}, {}, true), "detected=;enabled=;config=e30=");
}

TEST(ToolStateReport, FieldsAndEffectiveSettings) {
  ToolState state;
  state.detected = {"bat", "eza", "zoxide", "btm"};
  state.enabled = {"bat", "zoxide", "btm", "retired_tool"};
  state.global = {"bat", "eza"};
  state.host_settings["bat"] = {{"theme", "Nord"}, {"line_numbers", false}};
  ToolConfig config;
  config.tools["bat"] = ToolEntry{true, {{"theme", "GitHub"}}};
  config.tools["btm"] = ToolEntry{true, {{"refresh", 5}}};
  config.tools["eza"] = ToolEntry{false, {{"icons", true}}};

  const auto report = parse(osc_7340_report(state, config, false));
  ASSERT_EQ(report.fields.size(), 4u);
  EXPECT_EQ(report.fields[0],
            (std::pair<std::string, std::string>{"detected", "bat,eza,zoxide,btm"}));
  EXPECT_EQ(report.fields[1],
            (std::pair<std::string, std::string>{"enabled", "bat,zoxide,btm,retired_tool"}));
  EXPECT_EQ(report.fields[2].first, "config");
  EXPECT_EQ(report.fields[3], (std::pair<std::string, std::string>{"global", "bat,eza"}));
  EXPECT_EQ(report.config, json::parse(R"({
      "bat": {"theme":"GitHub","page_output":false,"git_integration":true,"line_numbers":false},
      "zoxide": {},
      "btm": {"refresh":5}})"));

  // Sandboxed: the host's bat settings do not apply.
  EXPECT_EQ(
      parse(osc_7340_report(state, config, true)).config["bat"],
      json::parse(
          R"({"theme":"GitHub","page_output":false,"git_integration":true,"line_numbers":true})"));

  state.in_velto_bin = {"zoxide", "btm"};
  const auto with_bin = parse(osc_7340_report(state, config, false));
  ASSERT_EQ(with_bin.fields.size(), 5u);
  EXPECT_EQ(with_bin.fields[3],
            (std::pair<std::string, std::string>{"in_velto_bin", "zoxide,btm"}));
  EXPECT_EQ(with_bin.fields[4].first, "global");

  state.global.clear();
  const std::string text = osc_7340_report(state, config, false);
  EXPECT_TRUE(text.ends_with(";in_velto_bin=zoxide,btm")) << text;
}

// Whatever the user's files hold stays inside the Base64, so the report can sit in a
// single-quoted printf format of a start-up file.
TEST(ToolStateReport, UserValuesNeverReachTheText) {
  ToolState state;
  state.detected = state.enabled = state.global = {"oh_my_zsh", "bat"};
  state.host_settings["oh_my_zsh"] = {{"theme", "x'; touch /tmp/pwned; '%s\n\\033"}};
  state.host_settings["bat"] = {{"theme", "Caf\xC3\xA9 \xFF"}};
  const std::string text = osc_7340_report(state, {}, false);
  for (char c : text) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) ||
                std::string_view("_,;=+/").find(c) != std::string_view::npos)
        << "unexpected character " << int(c) << " in " << text;
  }
  const auto config = parse(text).config;
  EXPECT_EQ(config["oh_my_zsh"]["theme"], "x'; touch /tmp/pwned; '%s\n\\033");
  EXPECT_EQ(config["bat"]["theme"], "Caf\xC3\xA9 \xEF\xBF\xBD");
}

}  // namespace
