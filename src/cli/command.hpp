#pragma once
// Command-line definitions (what each command accepts) and the values a parse produced.
// The definitions are plain data; parser.hpp reads argv against them and help.hpp renders
// them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velto::cli {

// The process environment as the parser sees it: variable name to value.
using Environment = std::map<std::string, std::string, std::less<>>;

enum class ValueKind : std::uint8_t {
  Text,    // valid UTF-8, may be empty
  Path,    // any bytes, never empty
  Port,    // decimal integer 1..=65535, a TCP port a peer can reach
  U32,     // decimal integer 0..=4294967295
  F64,     // decimal floating-point number, inf or nan
  Choice,  // one of `choices`, compared exactly
};

struct PossibleValue {
  std::string name;
  std::string help;  // empty: the value has no help text of its own
};

struct Arg {
  std::string id;
  char short_name = 0;     // 0: no short form
  std::string long_name;   // empty for positional arguments
  std::string value_name;  // empty for flags
  std::string help;
  bool positional = false;
  bool required = false;
  bool repeatable = false;   // may be given more than once; values append
  bool comma_split = false;  // each value is split at every comma
  bool global = false;       // accepted after any subcommand below the defining command
  bool hidden = false;       // not listed in the help
  ValueKind kind = ValueKind::Text;
  std::vector<PossibleValue> choices;
  std::optional<std::string> default_value;
  std::optional<std::string> env;  // environment variable read when the argument is absent

  bool takes_value() const { return !value_name.empty(); }
};

// `--id` (with "_" written as "-"), no value.
Arg flag_arg(std::string id, std::string help);
// `--id <ID>`, one value of `kind`.
Arg option_arg(std::string id, ValueKind kind, std::string help);
// `<ID>` when required, else `[ID]`.
Arg positional_arg(std::string id, ValueKind kind, bool required, std::string help);

struct Command {
  std::string name;
  std::string about;
  std::string after_help;
  std::optional<std::string> version;  // adds -V/--version
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool subcommand_required = false;

  const Command* find_subcommand(std::string_view name) const;
};

// What one command level of a parse produced: the values by argument id (a flag that was
// given maps to no values) and the chosen subcommand with its own values.
struct Matches {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::optional<std::string> subcommand_name;
  std::shared_ptr<const Matches> subcommand;

  bool contains(std::string_view id) const;
  std::optional<std::string> one(std::string_view id) const;
  std::vector<std::string> all(std::string_view id) const;
};

enum class ErrorKind : std::uint8_t {
  UnknownArgument,
  InvalidSubcommand,
  InvalidValue,
  InvalidUtf8,
  MissingValue,
  MissingArgument,
  MissingSubcommand,
  ArgumentConflict,  // a single-use argument given twice
  UnexpectedValue,   // a value given to a flag
};

// A command line that does not parse, or matches that do not fit the records built from
// them. The message is the error's text without the "error: " prefix or usage line.
class CommandLineError : public Error {
 public:
  CommandLineError(ErrorKind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// Readers for the records built from matches. A missing required value throws
// CommandLineError(MissingArgument, "The following required argument was not provided: <id>").
bool get_flag(const Matches& m, std::string_view id);
std::optional<std::string> get_text(const Matches& m, std::string_view id);
std::string require_text(const Matches& m, std::string_view id);
std::optional<std::filesystem::path> get_path(const Matches& m, std::string_view id);
std::filesystem::path require_path(const Matches& m, std::string_view id);
std::optional<std::uint32_t> get_u32(const Matches& m, std::string_view id);
std::uint32_t require_u32(const Matches& m, std::string_view id);
double require_f64(const Matches& m, std::string_view id);
std::vector<std::uint16_t> get_port_list(const Matches& m, std::string_view id);
std::vector<std::filesystem::path> get_path_list(const Matches& m, std::string_view id);

// The subcommand's name and values; throws MissingSubcommand when none was chosen.
const Matches& require_subcommand(const Matches& m, std::string& name);
// CommandLineError(InvalidSubcommand, "The subcommand '<name>' wasn't recognized").
CommandLineError unknown_subcommand(std::string_view name);

}  // namespace velto::cli
