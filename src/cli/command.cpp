/*
 * Builds argument definitions from their ids and turns the string values a parse produced back
 * into typed values. The three Arg constructors derive the spelled names from the id: underscores
 * become hyphens for the long form, and the id in upper case becomes the value name. Matches keeps
 * each argument's values as strings under its id. The get_ and require_ readers pick them out and
 * convert them, throwing CommandLineError for a missing required value or a value that fails to
 * convert, and require_subcommand steps one level down into the chosen subcommand.
 */
#include "cli/command.hpp"

#include <algorithm>

#include "cli/detail/values.hpp"
#include "util/console.hpp"

namespace velto::cli {
namespace {

// Only underscores change, so "key_a" becomes "key-a" and letters keep their case.
std::string long_name_of(std::string id) {
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

// ASCII-only upper-casing that does not depend on the locale: "key_a" becomes "KEY_A", and every
// byte outside a..z passes through unchanged.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return text;
}

CommandLineError missing_argument(std::string_view id) {
  return CommandLineError(ErrorKind::MissingArgument,
                          "The following required argument was not provided: " + std::string(id));
}

// The parser has checked every value against its kind; a value that still fails to convert
// means the definition and the record disagree.
CommandLineError bad_value(std::string_view id, std::string_view value) {
  return CommandLineError(
      ErrorKind::InvalidValue,
      "invalid value '" + console::escape_control(value) + "' for '" + std::string(id) + "'");
}

// The u32 readers pass max UINT32_MAX, so any value returned fits their narrowing cast;
// "4294967296" is one past that maximum, fails, and throws InvalidValue.
std::uint64_t to_int(std::string_view id, const std::string& text, std::uint64_t max) {
  const auto value = parse_ranged_int(text, max);
  if (!value) throw bad_value(id, text);
  return *value;
}

}  // namespace

Arg flag_arg(std::string id, std::string help) {
  Arg arg;
  // The long name is derived from a copy of id before id is moved into the record; swapping these
  // two lines would derive it from a moved-from string.
  arg.long_name = long_name_of(id);
  arg.id = std::move(id);
  arg.help = std::move(help);
  return arg;
}

Arg option_arg(std::string id, ValueKind kind, std::string help) {
  Arg arg = flag_arg(std::move(id), std::move(help));
  // Derived from arg.id because flag_arg has already consumed id; a non-empty value name is what
  // makes takes_value() true.
  arg.value_name = upper(arg.id);
  arg.kind = kind;
  return arg;
}

Arg positional_arg(std::string id, ValueKind kind, bool required, std::string help) {
  Arg arg;
  // upper() copies id before the next line moves it away, so this order must stay.
  arg.value_name = upper(id);
  arg.id = std::move(id);
  arg.help = std::move(help);
  arg.positional = true;
  arg.required = required;
  arg.kind = kind;
  return arg;
}

// Exact, case-sensitive comparison; the first subcommand with that name wins, and nullptr means
// there is none.
const Command* Command::find_subcommand(std::string_view wanted) const {
  for (const Command& sub : subcommands) {
    if (sub.name == wanted) return &sub;
  }
  return nullptr;
}

bool Matches::contains(std::string_view id) const { return values.find(id) != values.end(); }

std::optional<std::string> Matches::one(std::string_view id) const {
  const auto it = values.find(id);
  // A flag given on the command line maps to an empty list, so one() yields nullopt for it; only
  // contains() tells a given flag from an absent one.
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<std::string> Matches::all(std::string_view id) const {
  const auto it = values.find(id);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

bool get_flag(const Matches& m, std::string_view id) { return m.contains(id); }

std::optional<std::string> get_text(const Matches& m, std::string_view id) { return m.one(id); }

std::string require_text(const Matches& m, std::string_view id) {
  auto value = m.one(id);
  if (!value) throw missing_argument(id);
  return std::move(*value);
}

std::optional<std::filesystem::path> get_path(const Matches& m, std::string_view id) {
  auto value = m.one(id);
  if (!value) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

std::filesystem::path require_path(const Matches& m, std::string_view id) {
  return std::filesystem::path(require_text(m, id));
}

std::optional<std::uint32_t> get_u32(const Matches& m, std::string_view id) {
  const auto value = m.one(id);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(to_int(id, *value, UINT32_MAX));
}

std::uint32_t require_u32(const Matches& m, std::string_view id) {
  return static_cast<std::uint32_t>(to_int(id, require_text(m, id), UINT32_MAX));
}

double require_f64(const Matches& m, std::string_view id) {
  const std::string text = require_text(m, id);
  const auto value = parse_f64(text);
  if (!value) throw bad_value(id, text);
  return *value;
}

std::vector<std::uint16_t> get_port_list(const Matches& m, std::string_view id) {
  std::vector<std::uint16_t> out;
  for (const std::string& text : m.all(id)) {
    const auto port = parse_port(text);
    // The list is empty when the option was never given; "0" fails parse_port and throws
    // InvalidValue.
    if (!port) throw bad_value(id, text);
    out.push_back(*port);
  }
  return out;
}

std::vector<std::filesystem::path> get_path_list(const Matches& m, std::string_view id) {
  std::vector<std::filesystem::path> out;
  // all() returns a fresh copy whose lifetime the loop extends, so moving the strings out leaves m
  // untouched.
  for (std::string& text : m.all(id)) out.emplace_back(std::move(text));
  return out;
}

const Matches& require_subcommand(const Matches& m, std::string& name) {
  // Both the name and the nested matches must be present. The returned reference points into the
  // Matches that m shares ownership of, so it stays valid as long as m does.
  if (!m.subcommand_name || !m.subcommand) {
    throw CommandLineError(ErrorKind::MissingSubcommand,
                           "A subcommand is required but one was not provided.");
  }
  name = *m.subcommand_name;
  return *m.subcommand;
}

CommandLineError unknown_subcommand(std::string_view name) {
  return CommandLineError(
      ErrorKind::InvalidSubcommand,
      "The subcommand '" + console::escape_control(name) + "' wasn't recognized");
}

}  // namespace velto::cli
