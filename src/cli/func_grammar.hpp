/*
 * Describes each `velto func` subcommand as its own small struct and gathers them into one
 * std::variant, so a parsed command holds exactly one alternative with only that subcommand's
 * fields. define_subcommands builds the command-line grammar, from_matches reads the parser's
 * Matches back into one alternative, and subcommand_name maps an alternative back to the word that
 * was typed. All structs default their equality operators, so two parsed commands compare equal
 * when they hold the same alternative with equal fields. The grammar, the parsing and the name
 * lookup all assume the variant order of the alternatives.
 */
#pragma once
// The `velto func` subcommands: one remote action or question per variant, as the command
// line defines and parses them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/command.hpp"

namespace velto::cli {

// Each direction is offered as a typed choice; possible_value gives the word accepted on the
// command line and the help line shown in the "Possible values" list.
enum class DirectionArg : std::uint8_t { Left, Right, Up, Down };

// "left" / "Focus the tile to the left", ...: the name typed and its help text.
PossibleValue possible_value(DirectionArg direction);

struct FuncCommands {
  // A std::optional field stays empty when its option was not given on the command line, so the
  // struct records only what was typed and leaves any fallback to whoever handles the command.
  struct SplitH {
    std::optional<std::uint32_t> tile;
    friend bool operator==(const SplitH&, const SplitH&) = default;
  };
  struct SplitV {
    std::optional<std::uint32_t> tile;
    friend bool operator==(const SplitV&, const SplitV&) = default;
  };
  struct CloseTile {
    std::optional<std::uint32_t> tile;
    friend bool operator==(const CloseTile&, const CloseTile&) = default;
  };
  struct ResetLayout {
    friend bool operator==(const ResetLayout&, const ResetLayout&) = default;
  };
  struct ToggleDirection {
    std::optional<std::uint32_t> tile;
    friend bool operator==(const ToggleDirection&, const ToggleDirection&) = default;
  };
  struct SetRatio {
    // The 0 only belongs to a default-constructed struct; a parsed SetRatio takes its ratio from
    // the command line.
    double ratio = 0;
    std::optional<std::uint32_t> tile;
    friend bool operator==(const SetRatio&, const SetRatio&) = default;
  };
  struct SwapTiles {
    // Both keys are plain numbers with no optional wrapper, so a parsed SwapTiles always carries
    // two values.
    std::uint32_t key_a = 0;
    std::uint32_t key_b = 0;
    friend bool operator==(const SwapTiles&, const SwapTiles&) = default;
  };
  struct Maximize {
    std::optional<std::uint32_t> tile;
    friend bool operator==(const Maximize&, const Maximize&) = default;
  };
  struct FocusTile {
    std::uint32_t key = 0;
    friend bool operator==(const FocusTile&, const FocusTile&) = default;
  };
  struct FocusDirection {
    // Unlike the numeric fields, this one has no default initializer: FocusDirection{}
    // zero-initializes it to Left, while a plainly declared variable leaves it unset.
    DirectionArg direction;
    friend bool operator==(const FocusDirection&, const FocusDirection&) = default;
  };
  struct RenameTile {
    std::string name;
    // The name is always present, and the key is optional, unlike FocusTile and SwapTiles where
    // the key is required.
    std::optional<std::uint32_t> key;
    friend bool operator==(const RenameTile&, const RenameTile&) = default;
  };
  struct GetLayout {
    friend bool operator==(const GetLayout&, const GetLayout&) = default;
  };
  struct ListTiles {
    friend bool operator==(const ListTiles&, const ListTiles&) = default;
  };
  struct GetTabGroups {
    friend bool operator==(const GetTabGroups&, const GetTabGroups&) = default;
  };
  struct ListWorkspaces {
    friend bool operator==(const ListWorkspaces&, const ListWorkspaces&) = default;
  };
  struct CreateWorkspace {
    friend bool operator==(const CreateWorkspace&, const CreateWorkspace&) = default;
  };
  struct SwitchWorkspace {
    std::uint32_t index = 0;
    friend bool operator==(const SwitchWorkspace&, const SwitchWorkspace&) = default;
  };
  struct ListUserTiles {
    std::uint32_t user_id = 0;
    friend bool operator==(const ListUserTiles&, const ListUserTiles&) = default;
  };
  struct Setup {
    // grid is required text; tiles and commands stay empty when they are not given.
    std::string grid;
    std::optional<std::string> tiles;
    std::optional<std::string> commands;
    friend bool operator==(const Setup&, const Setup&) = default;
  };
  struct ListShells {
    friend bool operator==(const ListShells&, const ListShells&) = default;
  };
  struct CreateShell {
    std::optional<std::string> cwd;
    friend bool operator==(const CreateShell&, const CreateShell&) = default;
  };
  struct CloseShell {
    std::uint32_t id = 0;
    friend bool operator==(const CloseShell&, const CloseShell&) = default;
  };
  struct WriteToShell {
    std::uint32_t id = 0;
    std::string data;
    friend bool operator==(const WriteToShell&, const WriteToShell&) = default;
  };
  struct Run {
    std::string command;
    std::optional<std::uint32_t> tile;
    friend bool operator==(const Run&, const Run&) = default;
  };
  struct GetShellOutput {
    std::uint32_t id = 0;
    // chunks stays empty when it is not given; the handler decides how much output to return in
    // that case.
    std::optional<std::uint32_t> chunks;
    friend bool operator==(const GetShellOutput&, const GetShellOutput&) = default;
  };
  struct GetTerminalNames {
    friend bool operator==(const GetTerminalNames&, const GetTerminalNames&) = default;
  };
  struct GetSession {
    friend bool operator==(const GetSession&, const GetSession&) = default;
  };
  struct ListUsers {
    friend bool operator==(const ListUsers&, const ListUsers&) = default;
  };
  struct GetRole {
    friend bool operator==(const GetRole&, const GetRole&) = default;
  };
  struct GetOwnership {
    friend bool operator==(const GetOwnership&, const GetOwnership&) = default;
  };
  struct AdoptShell {
    std::uint32_t id = 0;
    friend bool operator==(const AdoptShell&, const AdoptShell&) = default;
  };
  struct GetChat {
    friend bool operator==(const GetChat&, const GetChat&) = default;
  };
  struct SendChat {
    std::string message;
    friend bool operator==(const SendChat&, const SendChat&) = default;
  };
  struct BroadcastEvent {
    std::string type;
    std::optional<std::string> data;
    friend bool operator==(const BroadcastEvent&, const BroadcastEvent&) = default;
  };
  struct ListAgents {
    friend bool operator==(const ListAgents&, const ListAgents&) = default;
  };
  struct GetAgentCost {
    friend bool operator==(const GetAgentCost&, const GetAgentCost&) = default;
  };
  struct ListAgentSessions {
    friend bool operator==(const ListAgentSessions&, const ListAgentSessions&) = default;
  };
  struct GetAgentEvents {
    // session_id is required, while types and limit only narrow the result when they are present.
    std::string session_id;
    std::optional<std::string> types;
    std::optional<std::uint32_t> limit;
    friend bool operator==(const GetAgentEvents&, const GetAgentEvents&) = default;
  };
  struct ListTunnels {
    friend bool operator==(const ListTunnels&, const ListTunnels&) = default;
  };
  struct Toast {
    std::string message;
    std::string kind;
    friend bool operator==(const Toast&, const Toast&) = default;
  };
  struct Notify {
    std::string title;
    std::optional<std::string> body;
    friend bool operator==(const Notify&, const Notify&) = default;
  };
  struct SelectTab {
    std::uint32_t index = 0;
    std::optional<std::uint32_t> tile;
    // index is the required tab position, and tile is optional as in the other tab commands.
    friend bool operator==(const SelectTab&, const SelectTab&) = default;
  };
  struct NextTab {
    std::optional<std::uint32_t> tile;
    friend bool operator==(const NextTab&, const NextTab&) = default;
  };
  struct PrevTab {
    std::optional<std::uint32_t> tile;
    friend bool operator==(const PrevTab&, const PrevTab&) = default;
  };
  struct ShowLayout {
    friend bool operator==(const ShowLayout&, const ShowLayout&) = default;
  };
  struct ShowTree {
    friend bool operator==(const ShowTree&, const ShowTree&) = default;
  };

  using Value =
      std::variant<SplitH, SplitV, CloseTile, ResetLayout, ToggleDirection, SetRatio, SwapTiles,
                   Maximize, FocusTile, FocusDirection, RenameTile, GetLayout, ListTiles,
                   GetTabGroups, ListWorkspaces, CreateWorkspace, SwitchWorkspace, ListUserTiles,
                   Setup, ListShells, CreateShell, CloseShell, WriteToShell, Run, GetShellOutput,
                   GetTerminalNames, GetSession, ListUsers, GetRole, GetOwnership, AdoptShell,
                   GetChat, SendChat, BroadcastEvent, ListAgents, GetAgentCost, ListAgentSessions,
                   GetAgentEvents, ListTunnels, Toast, Notify, SelectTab, NextTab, PrevTab,
                   ShowLayout, ShowTree>;
  // A default-constructed FuncCommands holds SplitH{} with an empty tile, because std::variant
  // constructs its first alternative. The alternative index is also what subcommand_name and
  // define_subcommands rely on, so reordering the list changes the default and must be matched in
  // both.
  Value value;
  // Compares the active alternative first and then that alternative's fields, so SplitH{} and
  // SplitV{} are unequal even though both have an empty tile.
  friend bool operator==(const FuncCommands&, const FuncCommands&) = default;

  // Adds the 46 subcommands, in the order of the variants, to the `func` command.
  static Command define_subcommands(Command func);
  // Throws CommandLineError when no subcommand, an unknown one or a required value is
  // missing.
  static FuncCommands from_matches(const Matches& func);
};

// The subcommand name of the chosen variant ("split-h", ...).
std::string_view subcommand_name(const FuncCommands& command);

}  // namespace velto::cli
