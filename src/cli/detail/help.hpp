#pragma once
// Help, usage and error texts rendered from command definitions.
#include <span>
#include <string>
#include <string_view>

#include "cli/command.hpp"

namespace velto::cli {

// The commands from the top-level one down to the one being parsed or described.
using CommandPath = std::span<const Command* const>;

// The `help` subcommand that every command with subcommands accepts.
const Command& help_subcommand();

// How an argument is named in messages: "--tunnel <TUNNEL>", "--quiet", "<PATH>", "[KEY]".
std::string arg_display(const Arg& arg);

// "velto func [OPTIONS] <COMMAND>", with `bin_name` in place of the top-level name.
std::string usage_line(CommandPath path, std::string_view bin_name);

// The whole help of the last command of `path`: about, usage, commands, arguments, options,
// after-help.
std::string render_help(CommandPath path, std::string_view bin_name);

// "error: <message>\n\nUsage: <usage>\n\nFor more information, try '--help'.\n"
std::string render_error(CommandPath path, std::string_view bin_name, std::string_view message);

}  // namespace velto::cli
