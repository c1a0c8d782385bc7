/*
 * Defines the subcommands of `velto func` as one table and uses that table both to declare them
 * and to turn a parse back into a FuncCommands value. Each entry pairs a name and about text with
 * a function that builds its argument definitions and a function that reads its matches into an
 * alternative of FuncCommands::Value. define_subcommands walks the table to fill the func Command,
 * and from_matches looks the chosen name up in it. subcommand_name maps a value back to its word
 * through the variant's index, so the table order must follow the variant's alternatives.
 */
#include "cli/func_grammar.hpp"

#include <array>
#include <vector>

namespace velto::cli {
namespace {

using F = FuncCommands;

// One subcommand: its name, about text, arguments and how its variant is read back.
struct Entry {
  std::string_view name;
  std::string_view about;
  // Called once for each definition, so every Command gets Arg objects of its own; the captureless
  // lambdas in the table convert to this pointer type.
  std::vector<Arg> (*args)();
  // Receives the matches of this subcommand's level, not the func level, and may throw
  // CommandLineError through the require_ readers.
  F::Value (*build)(const Matches&);
};

// `--tile <TILE>`, an optional U32; the builders read it with get_u32, so leaving it out gives
// nullopt.
Arg tile(std::string help) { return option_arg("tile", ValueKind::U32, std::move(help)); }
// A required positional, shown as <ID> in usage, whose absence the parser reports before any
// builder runs.
Arg required(std::string id, ValueKind kind, std::string help) {
  return positional_arg(std::move(id), kind, true, std::move(help));
}
Arg text_option(std::string id, std::string help) {
  return option_arg(std::move(id), ValueKind::Text, std::move(help));
}

std::vector<Arg> no_args() { return {}; }
std::vector<Arg> target_tile() { return {tile("Target tile key")}; }
std::vector<Arg> tile_key() { return {tile("Tile key")}; }
std::vector<Arg> shell_id() { return {required("id", ValueKind::U32, "Shell ID")}; }

// Maps the word back by comparing it with possible_value, the same source the focus-direction
// choices are built from, so any value the parser accepted as a Choice finds its enumerator; a
// miss throws InvalidValue.
DirectionArg to_direction(const std::string& name) {
  for (DirectionArg d :
       {DirectionArg::Left, DirectionArg::Right, DirectionArg::Up, DirectionArg::Down}) {
    if (possible_value(d).name == name) return d;
  }
  throw CommandLineError(ErrorKind::InvalidValue, "invalid value '" + name + "' for 'direction'");
}

// Builder for the subcommands that take no arguments: it ignores the matches and returns a
// default-constructed alternative.
template <class V>
F::Value empty(const Matches&) {
  return V{};
}

// Sized by the number of alternatives in FuncCommands::Value. subcommand_name indexes this array
// with the variant's index, so entry k must describe alternative k, and a new alternative needs an
// entry at the same position.
const std::array<Entry, std::variant_size_v<F::Value>> entries{{
    {"split-h", "Split a tile on the target client's current workspace horizontally", target_tile,
     [](const Matches& m) -> F::Value { return F::SplitH{get_u32(m, "tile")}; }},
    {"split-v", "Split a tile on the target client's current workspace vertically", target_tile,
     [](const Matches& m) -> F::Value { return F::SplitV{get_u32(m, "tile")}; }},
    {"close-tile", "Close a tile on the target client's current workspace",
     [] { return std::vector<Arg>{tile("Tile key to close")}; },
     [](const Matches& m) -> F::Value { return F::CloseTile{get_u32(m, "tile")}; }},
    {"reset-layout", "Reset the target client's current workspace layout to a balanced grid",
     no_args, empty<F::ResetLayout>},
    {"toggle-direction", "Toggle a split direction (H/V) on the target client's workspace",
     tile_key, [](const Matches& m) -> F::Value { return F::ToggleDirection{get_u32(m, "tile")}; }},
    {"set-ratio", "Set a split ratio (0.1-0.9) on the target client's workspace",
     [] {
       // ratio is the positional and tile an option, so `set-ratio 0.5 --tile 3` yields
       // SetRatio{0.5, 3} and `set-ratio 0.5` yields SetRatio{0.5, nullopt}.
       return std::vector<Arg>{required("ratio", ValueKind::F64, "Ratio value"), tile("Tile key")};
     },
     [](const Matches& m) -> F::Value {
       return F::SetRatio{require_f64(m, "ratio"), get_u32(m, "tile")};
     }},
    {"swap-tiles", "Swap two tiles on the target client's current workspace",
     [] {
       return std::vector<Arg>{required("key_a", ValueKind::U32, "First tile key"),
                               required("key_b", ValueKind::U32, "Second tile key")};
     },
     [](const Matches& m) -> F::Value {
       // key_a is read first, so when both keys are missing the error raised names key_a.
       const std::uint32_t a = require_u32(m, "key_a");
       return F::SwapTiles{a, require_u32(m, "key_b")};
     }},
    {"maximize", "Maximize a tile on the target client's current workspace", tile_key,
     [](const Matches& m) -> F::Value { return F::Maximize{get_u32(m, "tile")}; }},
    {"focus-tile", "Focus a tile on the target client's current workspace",
     [] { return std::vector<Arg>{required("key", ValueKind::U32, "Tile key")}; },
     [](const Matches& m) -> F::Value { return F::FocusTile{require_u32(m, "key")}; }},
    {"focus-direction", "Focus a neighboring tile on the target client's workspace",
     [] {
       // A Choice argument: the parser accepts exactly the four names pushed below and rejects
       // anything else before the builder runs.
       Arg direction = required("direction", ValueKind::Choice, "Direction: left, right, up, down");
       for (DirectionArg d :
            {DirectionArg::Left, DirectionArg::Right, DirectionArg::Up, DirectionArg::Down}) {
         direction.choices.push_back(possible_value(d));
       }
       return std::vector<Arg>{std::move(direction)};
     },
     [](const Matches& m) -> F::Value {
       return F::FocusDirection{to_direction(require_text(m, "direction"))};
     }},
    {"rename-tile", "Rename a tile on the target client's current workspace",
     [] {
       // The key is optional and comes after the name, so `rename-tile build` yields a RenameTile
       // with no key and `rename-tile build 4` gives it key 4.
       return std::vector<Arg>{
           required("name", ValueKind::Text, "New name"),
           positional_arg("key", ValueKind::U32, false, "Tile key (defaults to focused tile)")};
     },
     [](const Matches& m) -> F::Value {
       return F::RenameTile{require_text(m, "name"), get_u32(m, "key")};
     }},
    {"get-layout", "Print the target client's current workspace layout as JSON", no_args,
     empty<F::GetLayout>},
    {"list-tiles", "List tiles on the target client's current workspace", no_args,
     empty<F::ListTiles>},
    {"get-tab-groups", "List tab groups on the target client's current workspace", no_args,
     empty<F::GetTabGroups>},
    {"list-workspaces", "List workspace pages for the target client", no_args,
     empty<F::ListWorkspaces>},
    {"create-workspace", "Create a new workspace page for the target client", no_args,
     empty<F::CreateWorkspace>},
    {"switch-workspace", "Switch the target client to a workspace page",
     [] { return std::vector<Arg>{required("index", ValueKind::U32, "Workspace index")}; },
     [](const Matches& m) -> F::Value { return F::SwitchWorkspace{require_u32(m, "index")}; }},
    {"list-user-tiles", "List tiles for a specific connected user/client",
     [] {
       return std::vector<Arg>{
           required("user_id", ValueKind::U32, "User/client ID from `velto func list-users`")};
     },
     [](const Matches& m) -> F::Value { return F::ListUserTiles{require_u32(m, "user_id")}; }},
    {"setup", "Set up a grid/workspace layout on the target client",
     [] {
       // Marked required even though it is an option, so the parser itself demands --grid, and
       // require_text in the builder then finds it.
       Arg grid = text_option("grid", "Grid dimensions (e.g. 2x2)");
       grid.required = true;
       return std::vector<Arg>{
           std::move(grid),
           text_option("tiles",
                       "Optional cell spec in row-major order. Use commas for cells, plus for "
                       "tabbed items"),
           text_option("commands", "Comma-separated commands for each tile")};
     },
     [](const Matches& m) -> F::Value {
       return F::Setup{require_text(m, "grid"), get_text(m, "tiles"), get_text(m, "commands")};
     }},
    {"list-shells", "List session shells visible to the target client", no_args,
     empty<F::ListShells>},
    {"create-shell", "Create a new shell on the target client's workspace",
     [] { return std::vector<Arg>{text_option("cwd", "Working directory")}; },
     [](const Matches& m) -> F::Value { return F::CreateShell{get_text(m, "cwd")}; }},
    {"close-shell", "Close a shell from the target client's workspace", shell_id,
     [](const Matches& m) -> F::Value { return F::CloseShell{require_u32(m, "id")}; }},
    {"write-to-shell", "Write/type into a shell on the target client",
     [] {
       return std::vector<Arg>{required("id", ValueKind::U32, "Shell ID"),
                               required("data", ValueKind::Text, "Data to write")};
     },
     [](const Matches& m) -> F::Value {
       // As in swap-tiles, the id is read before the data, so when both are missing the id is the
       // one the error names.
       const std::uint32_t id = require_u32(m, "id");
       return F::WriteToShell{id, require_text(m, "data")};
     }},
    {"run", "Execute a command in the target client's focused or specified tile",
     [] {
       return std::vector<Arg>{required("command", ValueKind::Text, "Command to execute"),
                               tile("Target tile key")};
     },
     [](const Matches& m) -> F::Value {
       return F::Run{require_text(m, "command"), get_u32(m, "tile")};
     }},
    {"get-shell-output", "Get terminal output from a shell",
     [] {
       return std::vector<Arg>{required("id", ValueKind::U32, "Shell ID"),
                               option_arg("chunks", ValueKind::U32, "Number of chunks")};
     },
     [](const Matches& m) -> F::Value {
       const std::uint32_t id = require_u32(m, "id");
       return F::GetShellOutput{id, get_u32(m, "chunks")};
     }},
    {"get-terminal-names", "Get shell names/titles as seen by the target client", no_args,
     empty<F::GetTerminalNames>},
    {"get-session", "Session metadata (name, users, etc.)", no_args, empty<F::GetSession>},
    {"list-users", "List connected users", no_args, empty<F::ListUsers>},
    {"get-role", "Get current user's role", no_args, empty<F::GetRole>},
    {"get-ownership", "Shell ownership info", no_args, empty<F::GetOwnership>},
    {"adopt-shell", "Adopt a shell into the target client's workspace", shell_id,
     [](const Matches& m) -> F::Value { return F::AdoptShell{require_u32(m, "id")}; }},
    {"get-chat", "Get chat history", no_args, empty<F::GetChat>},
    {"send-chat", "Send a chat message from the target client",
     [] { return std::vector<Arg>{required("message", ValueKind::Text, "Message to send")}; },
     [](const Matches& m) -> F::Value { return F::SendChat{require_text(m, "message")}; }},
    {"broadcast-event", "Broadcast plugin event",
     [] {
       return std::vector<Arg>{required("type", ValueKind::Text, "Event type"),
                               text_option("data", "JSON data")};
     },
     [](const Matches& m) -> F::Value {
       return F::BroadcastEvent{require_text(m, "type"), get_text(m, "data")};
     }},
    {"list-agents", "List active AI agents", no_args, empty<F::ListAgents>},
    {"get-agent-cost", "Token usage and cost summary", no_args, empty<F::GetAgentCost>},
    {"list-agent-sessions", "List agent sessions", no_args, empty<F::ListAgentSessions>},
    {"get-agent-events", "Get agent session events",
     [] {
       // session_id is required; types stays a single unsplit text value here because comma_split
       // is not set on it, and limit is an optional U32.
       return std::vector<Arg>{required("session_id", ValueKind::Text, "Session ID"),
                               text_option("types", "Comma-separated event types"),
                               option_arg("limit", ValueKind::U32, "Max events")};
     },
     [](const Matches& m) -> F::Value {
       return F::GetAgentEvents{require_text(m, "session_id"), get_text(m, "types"),
                                get_u32(m, "limit")};
     }},
    {"list-tunnels", "List tunnel ports", no_args, empty<F::ListTunnels>},
    {"toast", "Show a toast notification on the target client",
     [] {
       Arg kind = text_option("kind", "Kind: info, success, error");
       // The parser fills in an option's default when it is absent, so --kind always has a value
       // and the builder can read it with require_text.
       kind.default_value = "info";
       return std::vector<Arg>{required("message", ValueKind::Text, "Message"), std::move(kind)};
     },
     [](const Matches& m) -> F::Value {
       // message is read into a local first, so it is checked before kind.
       std::string message = require_text(m, "message");
       return F::Toast{std::move(message), require_text(m, "kind")};
     }},
    {"notify", "Send a browser/desktop notification on the target client",
     [] {
       return std::vector<Arg>{required("title", ValueKind::Text, "Title"),
                               text_option("body", "Body text")};
     },
     [](const Matches& m) -> F::Value {
       return F::Notify{require_text(m, "title"), get_text(m, "body")};
     }},
    {"select-tab", "Switch to a tab by index within a tile",
     [] {
       return std::vector<Arg>{required("index", ValueKind::U32, "Tab index (0-based)"),
                               tile("Target tile key")};
     },
     [](const Matches& m) -> F::Value {
       return F::SelectTab{require_u32(m, "index"), get_u32(m, "tile")};
     }},
    {"next-tab", "Switch to the next tab in a tile", target_tile,
     [](const Matches& m) -> F::Value { return F::NextTab{get_u32(m, "tile")}; }},
    {"prev-tab", "Switch to the previous tab in a tile", target_tile,
     [](const Matches& m) -> F::Value { return F::PrevTab{get_u32(m, "tile")}; }},
    {"show-layout", "ASCII art visualization of current layout", no_args, empty<F::ShowLayout>},
    {"show-tree", "Tree view of layout hierarchy", no_args, empty<F::ShowTree>},
}};

}  // namespace

// Gives each direction its word and help text; the Choice list and to_direction both depend on
// these names staying distinct.
PossibleValue possible_value(DirectionArg direction) {
  switch (direction) {
    case DirectionArg::Left:
      return {"left", "Focus the tile to the left"};
    case DirectionArg::Right:
      return {"right", "Focus the tile to the right"};
    case DirectionArg::Up:
      return {"up", "Focus the tile above"};
    case DirectionArg::Down:
      return {"down", "Focus the tile below"};
  }
  // Reached only by a DirectionArg holding none of the four enumerators, which then reads as left.
  return {"left", "Focus the tile to the left"};
}

Command FuncCommands::define_subcommands(Command func) {
  for (const Entry& entry : entries) {
    // Designated initializers leave the other Command fields at their defaults; args() builds a
    // fresh list for each subcommand, appended in table order.
    func.subcommands.push_back(
        {.name = std::string(entry.name), .about = std::string(entry.about), .args = entry.args()});
  }
  // With this set, the parser does not accept func without one of its subcommands; from_matches
  // still checks through require_subcommand.
  func.subcommand_required = true;
  return func;
}

FuncCommands FuncCommands::from_matches(const Matches& func) {
  std::string name;
  // Throws MissingSubcommand when no subcommand was chosen; sub refers into memory that func
  // shares ownership of and is valid for this call.
  const Matches& sub = require_subcommand(func, name);
  for (const Entry& entry : entries) {
    // Linear search by exact name; the first entry with that name builds the value.
    if (entry.name == name) return FuncCommands{entry.build(sub)};
  }
  // Reached only when the matches name a subcommand that no entry defines, as with matches not
  // produced from this definition.
  throw unknown_subcommand(name);
}

std::string_view subcommand_name(const FuncCommands& command) {
  // The variant's index selects the entry that describes the held alternative, so index 1 yields
  // "split-v". at() throws std::out_of_range for an index past the table, such as the one a
  // valueless variant reports.
  return entries.at(command.value.index()).name;
}

}  // namespace velto::cli
