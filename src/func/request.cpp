/*
 * Maps every `velto func` subcommand to the remote method and parameters the server expects,
 * through one visitor with an overload per alternative of cli::FuncCommands. Optional arguments
 * become explicit JSON nulls, so every parameter object carries each of its keys. A few values are
 * reshaped on the way: ratios are clamped, broadcast data is parsed as JSON, event types are split
 * on commas, and `run` gets a line feed. The visitor keeps no state, so each call stands alone.
 */
#include "func/request.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "func/detail/json_read.hpp"

namespace velto::func {
namespace {

using nlohmann::json;
using F = cli::FuncCommands;

// Absent values become null instead of a dropped key, which keeps every parameter key present.
template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// The parameter object for commands that take only an optional tile: no tile gives
// {"tileKey":null}.
json tile_key(const std::optional<std::uint32_t>& tile) { return {{"tileKey", or_null(tile)}}; }

// Written as comparisons, not std::clamp, so that NaN passes through both unchanged.
json clamped_ratio(double ratio) {
  // Trace: 0.05 becomes 0.1, 0.95 becomes 0.9 and 0.5 stays. NaN fails both comparisons unchanged
  // and reaches the isnan check below.
  double r = 0.1 > ratio ? 0.1 : ratio;
  if (0.9 < r) r = 0.9;
  if (std::isnan(r)) return nullptr;  // JSON has no form for it
  return r;
}

// Anything that does not read as one JSON document is sent as null, without complaint.
json broadcast_data(const std::optional<std::string>& data) {
  if (!data) return nullptr;
  try {
    // A document that nests too deep throws velto::Error from the reader and is also sent as null.
    return read_json_document(*data);
  } catch (const Error&) {
    return nullptr;
  }
}

// Every piece stays as cut: no trimming, empty pieces kept.
json split_types(const std::optional<std::string>& types) {
  // No --types at all gives null, while an empty string gives one empty piece, [""].
  if (!types) return nullptr;
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (;;) {
    // Trace for "a,,b,": the loop cuts "a", "" and "b", and the tail after the last comma adds "",
    // four pieces in all.
    const auto comma = types->find(',', start);
    if (comma == std::string::npos) break;
    pieces.push_back(types->substr(start, comma - start));
    start = comma + 1;
  }
  pieces.push_back(types->substr(start));
  return pieces;
}

// std::visit needs an overload for every alternative of the variant, so a new subcommand does not
// compile until it gets one here.
struct ToRequest {
  // Both split commands share one method, and only the direction string differs.
  RemoteRequest operator()(const F::SplitH& c) const {
    return {"splitShell", {{"direction", "horizontal"}, {"tileKey", or_null(c.tile)}}};
  }
  RemoteRequest operator()(const F::SplitV& c) const {
    return {"splitShell", {{"direction", "vertical"}, {"tileKey", or_null(c.tile)}}};
  }
  RemoteRequest operator()(const F::CloseTile& c) const { return {"removeTile", tile_key(c.tile)}; }
  RemoteRequest operator()(const F::ResetLayout&) const { return {"resetLayout", nullptr}; }
  RemoteRequest operator()(const F::ToggleDirection& c) const {
    return {"toggleDirection", tile_key(c.tile)};
  }
  RemoteRequest operator()(const F::SetRatio& c) const {
    return {"setRatio", {{"ratio", clamped_ratio(c.ratio)}, {"tileKey", or_null(c.tile)}}};
  }
  RemoteRequest operator()(const F::SwapTiles& c) const {
    return {"swapTiles", {{"keyA", c.key_a}, {"keyB", c.key_b}}};
  }
  RemoteRequest operator()(const F::Maximize& c) const { return {"maximize", tile_key(c.tile)}; }
  RemoteRequest operator()(const F::FocusTile& c) const {
    return {"focusTile", {{"tileKey", c.key}}};
  }
  RemoteRequest operator()(const F::FocusDirection& c) const {
    // The direction is sent as the name string that cli::possible_value gives for it, not as a
    // number.
    return {"focusDirection", {{"direction", cli::possible_value(c.direction).name}}};
  }
  RemoteRequest operator()(const F::RenameTile& c) const {
    return {"renameTile", {{"name", c.name}, {"tileKey", or_null(c.key)}}};
  }
  RemoteRequest operator()(const F::GetLayout&) const { return {"getLayout", nullptr}; }
  RemoteRequest operator()(const F::ListTiles&) const { return {"getTiles", nullptr}; }
  RemoteRequest operator()(const F::GetTabGroups&) const { return {"getTabGroups", nullptr}; }
  RemoteRequest operator()(const F::ListWorkspaces&) const { return {"getWorkspaces", nullptr}; }
  RemoteRequest operator()(const F::CreateWorkspace&) const { return {"createWorkspace", nullptr}; }
  RemoteRequest operator()(const F::SwitchWorkspace& c) const {
    return {"switchWorkspace", {{"index", c.index}}};
  }
  RemoteRequest operator()(const F::ListUserTiles& c) const {
    return {"getUserTiles", {{"userId", c.user_id}}};
  }
  RemoteRequest operator()(const F::Setup& c) const {
    // grid is always sent as given, while commands and tiles may be null.
    return {"setup",
            {{"commands", or_null(c.commands)}, {"grid", c.grid}, {"tiles", or_null(c.tiles)}}};
  }
  RemoteRequest operator()(const F::ListShells&) const { return {"getShells", nullptr}; }
  RemoteRequest operator()(const F::CreateShell& c) const {
    return {"createShell", {{"cwd", or_null(c.cwd)}}};
  }
  RemoteRequest operator()(const F::CloseShell& c) const {
    return {"closeShell", {{"shellId", c.id}}};
  }
  RemoteRequest operator()(const F::WriteToShell& c) const {
    return {"writeToShell", {{"data", c.data}, {"shellId", c.id}}};
  }
  RemoteRequest operator()(const F::Run& c) const {
    // run reuses writeToShell but addresses a tile instead of a shell id. The appended line feed
    // enters the command: "ls" goes out as "ls\n".
    return {"writeToShell", {{"data", c.command + "\n"}, {"tileKey", or_null(c.tile)}}};
  }
  RemoteRequest operator()(const F::GetShellOutput& c) const {
    return {"getShellOutput", {{"chunks", or_null(c.chunks)}, {"shellId", c.id}}};
  }
  RemoteRequest operator()(const F::GetTerminalNames&) const {
    return {"getTerminalNames", nullptr};
  }
  RemoteRequest operator()(const F::GetSession&) const { return {"getSession", nullptr}; }
  RemoteRequest operator()(const F::ListUsers&) const { return {"getUsers", nullptr}; }
  RemoteRequest operator()(const F::GetRole&) const { return {"getUserRole", nullptr}; }
  RemoteRequest operator()(const F::GetOwnership&) const { return {"getShellOwnership", nullptr}; }
  RemoteRequest operator()(const F::AdoptShell& c) const {
    return {"adoptShell", {{"shellId", c.id}}};
  }
  RemoteRequest operator()(const F::GetChat&) const { return {"getChat", nullptr}; }
  RemoteRequest operator()(const F::SendChat& c) const {
    return {"sendChat", {{"message", c.message}}};
  }
  RemoteRequest operator()(const F::BroadcastEvent& c) const {
    return {"broadcastEvent", {{"data", broadcast_data(c.data)}, {"eventType", c.type}}};
  }
  RemoteRequest operator()(const F::ListAgents&) const { return {"getAgents", nullptr}; }
  RemoteRequest operator()(const F::GetAgentCost&) const {
    return {"getAgentCostSummary", nullptr};
  }
  RemoteRequest operator()(const F::ListAgentSessions&) const {
    return {"getAgentSessions", nullptr};
  }
  RemoteRequest operator()(const F::GetAgentEvents& c) const {
    // limit may be null, and types is cut on commas as split_types describes.
    return {"getAgentSessionEvents",
            {{"limit", or_null(c.limit)},
             {"sessionId", c.session_id},
             {"types", split_types(c.types)}}};
  }
  RemoteRequest operator()(const F::ListTunnels&) const { return {"getTunnelPorts", nullptr}; }
  RemoteRequest operator()(const F::Toast& c) const {
    return {"showToast", {{"kind", c.kind}, {"message", c.message}}};
  }
  RemoteRequest operator()(const F::Notify& c) const {
    return {"sendNotification", {{"body", or_null(c.body)}, {"title", c.title}}};
  }
  RemoteRequest operator()(const F::SelectTab& c) const {
    return {"selectTab", {{"index", c.index}, {"tileKey", or_null(c.tile)}}};
  }
  RemoteRequest operator()(const F::NextTab& c) const { return {"nextTab", tile_key(c.tile)}; }
  RemoteRequest operator()(const F::PrevTab& c) const { return {"prevTab", tile_key(c.tile)}; }
  // show-layout and show-tree ask for the same layout as get-layout; only print_result prints them
  // differently.
  RemoteRequest operator()(const F::ShowLayout&) const { return {"getLayout", nullptr}; }
  RemoteRequest operator()(const F::ShowTree&) const { return {"getLayout", nullptr}; }
};

}  // namespace

// Returns a fresh request by value each time; nothing is cached between calls.
RemoteRequest command_to_request(const cli::FuncCommands& command) {
  return std::visit(ToRequest{}, command.value);
}

}  // namespace velto::func
