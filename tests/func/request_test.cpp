/*
 * Checks command_to_request, which turns a parsed `velto func` subcommand into a remote method
 * name and JSON params. parse_func runs the real command-line parser on `velto func` plus the
 * given words and extracts the Func command, so each row exercises parsing and conversion
 * together. The table lists one row per subcommand first, in the variant's alternative order, then
 * rows for option and conversion edge cases. Omitted optional values become JSON null, and --data
 * that is not exactly one document becomes null rather than an error.
 */
#include "func/request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace {

using nlohmann::json;
using velto::cli::FuncCommands;
using velto::func::command_to_request;
using velto::func::RemoteRequest;

// The `func` subcommand a command line parses to, as start-up would see it.
FuncCommands parse_func(const std::vector<std::string>& words) {
  // argv starts with the program and group words as a real invocation would.
  std::vector<std::string> argv{"velto", "func"};
  argv.insert(argv.end(), words.begin(), words.end());
  const velto::cli::ParseOutcome outcome = velto::cli::parse(argv, {});
  // On a parse failure the test is marked failed and a default-constructed command is returned, so
  // the row still reaches its comparisons.
  if (!outcome.cli || !outcome.cli->command) {
    ADD_FAILURE() << words.at(0) << " did not parse: " << outcome.err;
    return {};
  }
  // The parsed command's variant must hold Commands::Func here; std::get throws otherwise.
  return std::get<velto::cli::Commands::Func>(outcome.cli->command->value).command;
}

std::string compact(const json& value) {
  // Indent -1 gives single-line output, and error_handler_t::replace turns invalid UTF-8 into
  // U+FFFD instead of throwing, so failure messages can be printed.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

struct Row {
  std::vector<std::string> line;
  std::string method;
  // Compared as parsed JSON in the first test, so key order and spacing in this text do not matter
  // there.
  std::string params;  // JSON text
};

// One row per subcommand in declaration order, then the conversions' edge cases.
const std::vector<Row> rows = {
    {{"split-h"}, "splitShell", R"({"direction":"horizontal","tileKey":null})"},
    {{"split-v", "--tile", "4294967295"},
     "splitShell",
     R"({"direction":"vertical","tileKey":4294967295})"},
    {{"close-tile", "--tile", "2"}, "removeTile", R"({"tileKey":2})"},
    {{"reset-layout"}, "resetLayout", "null"},
    {{"toggle-direction"}, "toggleDirection", R"({"tileKey":null})"},
    {{"set-ratio", "0.5", "--tile", "3"}, "setRatio", R"({"ratio":0.5,"tileKey":3})"},
    {{"swap-tiles", "1", "2"}, "swapTiles", R"({"keyA":1,"keyB":2})"},
    {{"maximize", "--tile", "0"}, "maximize", R"({"tileKey":0})"},
    {{"focus-tile", "4"}, "focusTile", R"({"tileKey":4})"},
    {{"focus-direction", "up"}, "focusDirection", R"({"direction":"up"})"},
    {{"rename-tile", "build"}, "renameTile", R"({"name":"build","tileKey":null})"},
    {{"get-layout"}, "getLayout", "null"},
    {{"list-tiles"}, "getTiles", "null"},
    {{"get-tab-groups"}, "getTabGroups", "null"},
    {{"list-workspaces"}, "getWorkspaces", "null"},
    {{"create-workspace"}, "createWorkspace", "null"},
    {{"switch-workspace", "2"}, "switchWorkspace", R"({"index":2})"},
    {{"list-user-tiles", "9"}, "getUserTiles", R"({"userId":9})"},
    {{"setup", "--grid", "2x2"}, "setup", R"({"commands":null,"grid":"2x2","tiles":null})"},
    {{"list-shells"}, "getShells", "null"},
    {{"create-shell"}, "createShell", R"({"cwd":null})"},
    {{"close-shell", "3"}, "closeShell", R"({"shellId":3})"},
    {{"write-to-shell", "3", "ls"}, "writeToShell", R"({"data":"ls","shellId":3})"},
    {{"run", "make test"}, "writeToShell", R"({"data":"make test\n","tileKey":null})"},
    {{"get-shell-output", "3"}, "getShellOutput", R"({"chunks":null,"shellId":3})"},
    {{"get-terminal-names"}, "getTerminalNames", "null"},
    {{"get-session"}, "getSession", "null"},
    {{"list-users"}, "getUsers", "null"},
    {{"get-role"}, "getUserRole", "null"},
    {{"get-ownership"}, "getShellOwnership", "null"},
    {{"adopt-shell", "5"}, "adoptShell", R"({"shellId":5})"},
    {{"get-chat"}, "getChat", "null"},
    {{"send-chat", "héllo"}, "sendChat", R"({"message":"héllo"})"},
    {{"broadcast-event", "build"}, "broadcastEvent", R"({"data":null,"eventType":"build"})"},
    {{"list-agents"}, "getAgents", "null"},
    {{"get-agent-cost"}, "getAgentCostSummary", "null"},
    {{"list-agent-sessions"}, "getAgentSessions", "null"},
    {{"get-agent-events", "s1"},
     "getAgentSessionEvents",
     R"({"limit":null,"sessionId":"s1","types":null})"},
    {{"list-tunnels"}, "getTunnelPorts", "null"},
    {{"toast", "hello"}, "showToast", R"({"kind":"info","message":"hello"})"},
    {{"notify", "Done"}, "sendNotification", R"({"body":null,"title":"Done"})"},
    {{"select-tab", "0", "--tile", "7"}, "selectTab", R"({"index":0,"tileKey":7})"},
    {{"next-tab"}, "nextTab", R"({"tileKey":null})"},
    {{"prev-tab", "--tile", "1"}, "prevTab", R"({"tileKey":1})"},
    {{"show-layout"}, "getLayout", "null"},
    {{"show-tree"}, "getLayout", "null"},

    // Every optional value given.
    {{"rename-tile", "build", "3"}, "renameTile", R"({"name":"build","tileKey":3})"},
    {{"setup", "--grid", "1x2", "--tiles", "shell,claude+shell", "--commands", "ls,top"},
     "setup",
     R"({"commands":"ls,top","grid":"1x2","tiles":"shell,claude+shell"})"},
    {{"create-shell", "--cwd", "/tmp/a b"}, "createShell", R"({"cwd":"/tmp/a b"})"},
    {{"get-shell-output", "3", "--chunks", "5"}, "getShellOutput", R"({"chunks":5,"shellId":3})"},
    {{"toast", "hi", "--kind", "warning"}, "showToast", R"({"kind":"warning","message":"hi"})"},
    {{"notify", "t", "--body", ""}, "sendNotification", R"({"body":"","title":"t"})"},
    {{"focus-direction", "left"}, "focusDirection", R"({"direction":"left"})"},
    {{"focus-direction", "right"}, "focusDirection", R"({"direction":"right"})"},
    {{"focus-direction", "down"}, "focusDirection", R"({"direction":"down"})"},

    // The ratio is clamped to 0.1..0.9; NaN has no JSON form.
    {{"set-ratio", "0.05"}, "setRatio", R"({"ratio":0.1,"tileKey":null})"},
    {{"set-ratio", "0.95"}, "setRatio", R"({"ratio":0.9,"tileKey":null})"},
    {{"set-ratio", "7"}, "setRatio", R"({"ratio":0.9,"tileKey":null})"},
    {{"set-ratio", "0.1"}, "setRatio", R"({"ratio":0.1,"tileKey":null})"},
    {{"set-ratio", "nan"}, "setRatio", R"({"ratio":null,"tileKey":null})"},
    {{"set-ratio", "NaN"}, "setRatio", R"({"ratio":null,"tileKey":null})"},
    {{"set-ratio", "inf"}, "setRatio", R"({"ratio":0.9,"tileKey":null})"},
    {{"set-ratio", "--", "-inf"}, "setRatio", R"({"ratio":0.1,"tileKey":null})"},

    // A line feed is always appended, also after one already there.
    {{"run", "ls\n", "--tile", "2"}, "writeToShell", R"({"data":"ls\n\n","tileKey":2})"},
    {{"run", ""}, "writeToShell", R"({"data":"\n","tileKey":null})"},

    // --data is one JSON document, or null.
    {{"broadcast-event", "t", "--data", R"({"x":1})"},
     "broadcastEvent",
     R"({"data":{"x":1},"eventType":"t"})"},
    {{"broadcast-event", "t", "--data", "[1,2]"},
     "broadcastEvent",
     R"({"data":[1,2],"eventType":"t"})"},
    {{"broadcast-event", "t", "--data", R"( "text" )"},
     "broadcastEvent",
     R"({"data":"text","eventType":"t"})"},
    {{"broadcast-event", "t", "--data", "null"},
     "broadcastEvent",
     R"({"data":null,"eventType":"t"})"},
    {{"broadcast-event", "t", "--data", R"({"b":1,"a":{"d":2,"c":3},"b":4})"},
     "broadcastEvent",
     R"({"data":{"a":{"c":3,"d":2},"b":4},"eventType":"t"})"},
    {{"broadcast-event", "t", "--data", "not json"},
     "broadcastEvent",
     R"({"data":null,"eventType":"t"})"},
    {{"broadcast-event", "t", "--data", "{} x"},
     "broadcastEvent",
     R"({"data":null,"eventType":"t"})"},
    {{"broadcast-event", "t", "--data", "[1] [2]"},
     "broadcastEvent",
     R"({"data":null,"eventType":"t"})"},
    {{"broadcast-event", "t", "--data", ""}, "broadcastEvent", R"({"data":null,"eventType":"t"})"},

    // --types is cut at every comma, pieces kept as they are.
    {{"get-agent-events", "s1", "--types", "a,,b", "--limit", "20"},
     "getAgentSessionEvents",
     R"({"limit":20,"sessionId":"s1","types":["a","","b"]})"},
    {{"get-agent-events", "s1", "--types", "tool_use, message,"},
     "getAgentSessionEvents",
     R"({"limit":null,"sessionId":"s1","types":["tool_use"," message",""]})"},
    {{"get-agent-events", "s1", "--types", ""},
     "getAgentSessionEvents",
     R"({"limit":null,"sessionId":"s1","types":[""]})"},
    {{"get-agent-events", "s1", "--types", "tool_use,message"},
     "getAgentSessionEvents",
     R"({"limit":null,"sessionId":"s1","types":["tool_use","message"]})"},
};

TEST(CommandToRequest, EachCommandLineMapsToItsMethodAndParams) {
  // Counts rows already checked against the variant; it stops growing once all subcommand rows are
  // seen.
  std::size_t subcommand_rows = 0;
  for (const Row& row : rows) {
    const RemoteRequest request = command_to_request(parse_func(row.line));
    // Failures name the subcommand word, and the params failure also prints the compact params
    // actually produced.
    EXPECT_EQ(request.method, row.method) << row.line[0];
    EXPECT_EQ(request.params, json::parse(row.params))
        << row.line[0] << ": " << compact(request.params);
    // The first variant_size rows are the subcommand rows, and row i must parse to alternative i,
    // so a subcommand added without a row in the same position fails here; later edge-case rows
    // skip this check.
    if (subcommand_rows < std::variant_size_v<FuncCommands::Value>) {
      EXPECT_EQ(parse_func(row.line).value.index(), subcommand_rows) << row.line[0];
      ++subcommand_rows;
    }
  }
}

// The compact text pins the key order the server receives: ascending byte order, not the
// order in which the parameters are listed or given.
TEST(CommandToRequest, ParamsSerialiseWithKeysInAscendingOrder) {
  // Each case gives options or data keys in an order unlike the sorted one, nested objects
  // included, and the clamped 0.05 shows as 0.1 in the text.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"split-h", "--tile", "3"}, R"({"direction":"horizontal","tileKey":3})"},
      {{"setup", "--tiles", "a+b", "--commands", "ls", "--grid", "1x2"},
       R"({"commands":"ls","grid":"1x2","tiles":"a+b"})"},
      {{"broadcast-event", "t", "--data", R"({"z":[{"y":1,"x":2}],"a":0.25})"},
       R"({"data":{"a":0.25,"z":[{"x":2,"y":1}]},"eventType":"t"})"},
      {{"set-ratio", "0.05"}, R"({"ratio":0.1,"tileKey":null})"},
  };
  // Compact text is compared byte for byte, so any key out of ascending order or any extra space
  // fails.
  for (const auto& [line, text] : cases) {
    EXPECT_EQ(compact(command_to_request(parse_func(line)).params), text) << line[0];
  }
}

// A JSON array nested `levels` deep around a number.
std::string nested_arrays(std::size_t levels) {
  // For example nested_arrays(2) is [[1]].
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

TEST(CommandToRequest, BroadcastDataNestingIsBounded) {
  // Returns just the data member of the broadcastEvent params built from the given --data text.
  const auto data_of = [](const std::string& text) {
    return command_to_request(parse_func({"broadcast-event", "t", "--data", text})).params["data"];
  };
  // 127 array levels survive unchanged, so the limit lies between 127 and 128.
  EXPECT_EQ(data_of(nested_arrays(127)), json::parse(nested_arrays(127)));
  // 128 levels around 1 give null data instead of a parse error, just as non-JSON --data does in
  // the table.
  EXPECT_TRUE(data_of(nested_arrays(128)).is_null());
  // Hostile depth: refused without walking it recursively.
  EXPECT_TRUE(data_of(nested_arrays(100000)).is_null());
  // 100000 unclosed braces are malformed as well as deep; either way data must come out null.
  EXPECT_TRUE(data_of(std::string(100000, '{')).is_null());
  // Brackets inside strings are text, not nesting.
  const std::string deep_text = R"({"s":"\")" + std::string(300, '[') + R"("})";
  EXPECT_EQ(data_of(deep_text), json::parse(deep_text));
}

}  // namespace
