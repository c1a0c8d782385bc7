/*
 * Pins the exact text of the layout printers: print_layout_ascii and print_pretty_json emit
 * two-space indented JSON with sorted keys, and print_layout_tree writes one line per node, two
 * spaces deeper per level. The ascii and tree helpers parse a JSON literal and return what the
 * printer wrote into a string stream, so every test compares whole output.
 */
#include "func/detail/layout_print.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "util/console.hpp"

namespace {

using nlohmann::json;

std::string ascii(const std::string& layout) {
  std::ostringstream out;
  velto::func::print_layout_ascii(json::parse(layout), out);
  return out.str();
}

std::string tree(const std::string& node, std::size_t depth = 0) {
  std::ostringstream out;
  velto::func::print_layout_tree(json::parse(node), depth, out);
  return out.str();
}

TEST(PrintLayoutAscii, NullHasNoLayoutElsePrettyJson) {
  EXPECT_EQ(ascii("null"), "(no layout)\n");
  EXPECT_EQ(ascii("3"), "3\n");
  // Only null gets the placeholder; any other value, even a split node holding non-ASCII text,
  // prints as pretty JSON with keys in byte order.
  EXPECT_EQ(ascii(R"({"type":"split","left":1,"right":{"children":[],"x":{},"name":"é"}})"),
            "{\n"
            "  \"left\": 1,\n"
            "  \"right\": {\n"
            "    \"children\": [],\n"
            "    \"name\": \"é\",\n"
            "    \"x\": {}\n"
            "  },\n"
            "  \"type\": \"split\"\n"
            "}\n");
}

TEST(PrintPrettyJson, InvalidUtf8IsReplacedNotThrown) {
  std::ostringstream out;
  // The lone 0xFF byte is replaced by U+FFFD, bytes EF BF BD, instead of making the dump throw.
  velto::func::print_pretty_json(json(std::string("a\xff")), out);
  EXPECT_EQ(out.str(), "\"a\xEF\xBF\xBD\"\n");
}

TEST(PrintPrettyJson, ControlCharactersInStringsStayEscaped) {
  std::ostringstream out;
  velto::func::print_pretty_json(json{{"k",
                                       "a\x1b[2J\x7f\xC2\x9B"
                                       "1m\tz"}},
                                 out);
  EXPECT_EQ(out.str(), "{\n  \"k\": \"a\\u001b[2J\\x7f\\u{009b}1m\\tz\"\n}\n");
}

TEST(PrintLayoutTree, GoldenOutputs) {
  // Only a non-negative integer is a leaf carrying its value; other numbers, even 2.0 and 1e2,
  // print leaf [0]. A key shows only when it is a non-negative integer, and an object without a
  // string type prints no line but still indents its children.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "(unknown node)\n"},
      {"true", "(unknown node)\n"},
      {"\"x\"", "(unknown node)\n"},
      {"[1]", "(unknown node)\n"},
      {"3", "leaf [3]\n"},
      {"18446744073709551615", "leaf [18446744073709551615]\n"},
      {"-3", "leaf [0]\n"},
      {"2.5", "leaf [0]\n"},
      {"2.0", "leaf [0]\n"},
      {"1e2", "leaf [0]\n"},
      {"{}", ""},
      {R"({"type":"row","key":1,"children":[4,5]})", "row [1]\n  leaf [4]\n  leaf [5]\n"},
      {R"({"type":"split","left":1,"right":2})", "split\n  leaf [1]\n  leaf [2]\n"},
      {R"({"type":"split","key":"7","left":1,"right":2})", "split\n  leaf [1]\n  leaf [2]\n"},
      {R"({"type":"split","key":-1})", "split\n"},
      {R"({"type":"split","key":1.5})", "split\n"},
      {R"({"type":"split","key":0})", "split [0]\n"},
      {R"({"children":[7]})", "  leaf [7]\n"},
      {R"({"type":5,"children":[7]})", "  leaf [7]\n"},
      {R"({"type":"row","children":["x",null]})", "row\n  (unknown node)\n  (unknown node)\n"},
      {R"({"type":"row","children":{"a":1},"left":null})", "row\n  (unknown node)\n"},
      // The viewer's "type" text is escaped before it reaches the terminal.
      {R"({"type":"row\u001b]0;owned\u0007","key":1})", "row\\x1b]0;owned\\x07 [1]\n"},
      {"{\"type\":\"a\\nb\xC2\x9B\x7f\"}", "a\\nb\\u{009b}\\x7f\n"},
      // Children first, then left, then right; each subtree one level deeper.
      {R"({"type":"root","right":3,"children":[9],)"
       R"("left":{"type":"col","key":2,"children":[1,{"type":"t"}]}})",
       "root\n"
       "  leaf [9]\n"
       "  col [2]\n"
       "    leaf [1]\n"
       "    t\n"
       "  leaf [3]\n"},
  };
  for (const auto& [node, expected] : cases) {
    EXPECT_EQ(tree(node), expected) << node;
  }
}

TEST(PrintLayoutTree, LongTypeTextIsCapped) {
  // A type string of 2^20 bytes is cut to remote_text_cap bytes, followed by the count of dropped
  // bytes, 2^20 minus the cap.
  const std::string printed = tree(json{{"type", std::string(std::size_t{1} << 20, 'x')}}.dump());
  EXPECT_EQ(printed, std::string(velto::console::remote_text_cap, 'x') + "... (" +
                         std::to_string((std::size_t{1} << 20) - velto::console::remote_text_cap) +
                         " more bytes)\n");
}

TEST(PrintLayoutTree, StartsAtTheGivenDepth) {
  EXPECT_EQ(tree(R"({"type":"row","children":[1]})", 2), "    row\n      leaf [1]\n");
}

TEST(PrintLayoutTree, DeepNestingDoesNotExhaustTheStack) {
  json node = 1;
  // Wraps leaf 1 in 100000 single-key left objects; at two spaces per level the leaf ends up
  // 200000 spaces in.
  for (int i = 0; i < 100000; ++i) node = json{{"left", std::move(node)}};
  std::ostringstream out;
  velto::func::print_layout_tree(node, 0, out);
  EXPECT_EQ(out.str(), std::string(200000, ' ') + "leaf [1]\n");
}

}  // namespace
