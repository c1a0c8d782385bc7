#include "tools/tool_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;
using velto::tools::effective_settings;
using velto::tools::ToolConfig;
using velto::tools::ToolEntry;
using velto::tools::ToolState;

json as_json(const velto::tools::Settings& settings) { return json(settings); }

// Defaults < host settings < stored settings, with the two exceptions to the host layer.
TEST(EffectiveSettings, LayersInOrder) {
  const json bat_defaults = json::parse(
      R"({"theme":"Dracula","page_output":false,"git_integration":true,"line_numbers":true})");
  const json omz_defaults = json::parse(
      R"({"theme":"robbyrussell","autosuggestions":true,"syntax_highlighting":true,"settings_script":"","zstyle_lines":"","bindkey_lines":""})");

  ToolState state;
  state.host_settings["bat"] = {{"theme", "Nord"}, {"paging_extra", "x"}};
  state.host_settings["oh_my_zsh"] = {{"theme", "agnoster"}};
  state.host_settings["atuin"] = {{"style", "full"}};
  state.host_settings["eza"] = {{"icons", true}};

  ToolConfig stored;
  stored.tools["eza"] = ToolEntry{false, {{"icons", false}, {"extra", 3}}};
  stored.tools["btm"] = ToolEntry{false, {}};
  stored.tools["not_a_tool"] = ToolEntry{true, {{"k", "v"}}};

  auto with = [](json base, const json& patch) {
    base.merge_patch(patch);
    return base;
  };

  const struct {
    const char* id;
    bool sandboxed;
    json expected;
  } cases[] = {
      {"bat", false, with(bat_defaults, {{"theme", "Nord"}, {"paging_extra", "x"}})},
      {"bat", true, bat_defaults},
      {"oh_my_zsh", false, with(omz_defaults, {{"theme", "agnoster"}})},
      {"oh_my_zsh", true, with(omz_defaults, {{"theme", "agnoster"}})},
      {"atuin", false,
       json::parse(R"({"filter_mode":"global","search_mode":"fuzzy","style":"compact"})")},
      {"eza", false, {{"icons", false}, {"extra", 3}}},
      {"eza", true, {{"icons", false}, {"extra", 3}}},
      {"btm", false, json::object()},
      {"not_a_tool", false, {{"k", "v"}}},
      {"Bat", false, json::object()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_json(effective_settings(c.id, stored, state, c.sandboxed)), c.expected)
        << c.id << (c.sandboxed ? " sandboxed" : "");
  }
}

}  // namespace
