#pragma once
// The remote method call each `velto func` subcommand becomes.
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/func_grammar.hpp"

namespace velto::func {

struct RemoteRequest {
  std::string_view method;  // a constant name such as "splitShell"
  // An object whose keys are all present (null for an absent optional value), or null for
  // methods without parameters. Objects keep their keys in ascending byte order.
  nlohmann::json params;
  friend bool operator==(const RemoteRequest&, const RemoteRequest&) = default;
};

// Pure and total: no input or output, no failure.
RemoteRequest command_to_request(const cli::FuncCommands& command);

}  // namespace velto::func
