/*
 * Renders the help page, the usage line and the error text for one command, given the path of
 * commands from the root down to it. visible_args decides which arguments appear, arg_row turns
 * each one into a name and help pair with its env, default and choice notes, and write_section
 * lays rows out in aligned columns. usage_line is shared by the help page and the error text, so
 * both show the same synopsis. help_subcommand is the implicit `help` command that is listed under
 * any command that has subcommands.
 */
#include "cli/detail/help.hpp"

#include <algorithm>
#include <vector>

namespace velto::cli {
namespace {

// One line of a section: the left column, the help text, and optional lines below it, where an
// empty string prints a blank line with no indent.
struct Row {
  std::string name;
  std::string help;
  std::vector<std::string> extra;  // lines printed below, aligned with the help column
};

// The id equals the long name, so the built-in flags are stored and looked up as "help" and
// "version".
Arg builtin_flag(char short_name, std::string long_name, std::string help) {
  Arg arg;
  arg.id = long_name;
  arg.short_name = short_name;
  arg.long_name = std::move(long_name);
  arg.help = std::move(help);
  return arg;
}

// Own arguments first, then the global ones of the commands above, then help and version.
std::vector<Arg> visible_args(CommandPath path) {
  const Command& cmd = *path.back();
  std::vector<Arg> out;
  for (const Arg& arg : cmd.args) {
    if (!arg.hidden) out.push_back(arg);
  }
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    for (const Arg& arg : path[i]->args) {
      if (arg.global && !arg.hidden) out.push_back(arg);
    }
  }
  out.push_back(builtin_flag('h', "help", "Print help"));
  if (cmd.version) out.push_back(builtin_flag('V', "version", "Print version"));
  return out;
}

// The four spaces take the width of "-x, ", so "    --port <PORT>" lines up with "-p, --port
// <PORT>" in the same column.
std::string option_name(const Arg& arg) {
  std::string name = arg.short_name != 0 ? std::string("-") + arg.short_name + ", " : "    ";
  name += "--" + arg.long_name;
  if (arg.takes_value()) name += " <" + arg.value_name + ">";
  return name;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// When any choice has help text, every choice goes on its own line below, padded to the longest
// name. For example "left" and "right" give a width of 5, which yields "- left:  …" and "- right:
// …". Otherwise the names are appended inline as "[possible values: a, b]". Env is shown by
// variable name only.
Row arg_row(const Arg& arg, std::string name) {
  Row row{std::move(name), arg.help, {}};
  if (arg.env) row.help += " [env: " + *arg.env + "]";  // never the value: it may be a secret
  if (arg.default_value) row.help += " [default: " + *arg.default_value + "]";
  const bool described = std::any_of(arg.choices.begin(), arg.choices.end(),
                                     [](const PossibleValue& v) { return !v.help.empty(); });
  if (described) {
    std::size_t width = 0;
    for (const PossibleValue& v : arg.choices) width = std::max(width, v.name.size());
    row.extra.emplace_back();
    row.extra.emplace_back("Possible values:");
    for (const PossibleValue& v : arg.choices) {
      row.extra.push_back("- " + v.name + ":" + std::string(width - v.name.size() + 1, ' ') +
                          v.help);
    }
  } else if (!arg.choices.empty()) {
    std::vector<std::string> names;
    for (const PossibleValue& v : arg.choices) names.push_back(v.name);
    row.help += " [possible values: " + join(names, ", ") + "]";
  }
  return row;
}

// Pads every name to the longest one plus two spaces. With names of 10 and 17 characters, the
// width is 17, the shorter row gets 9 spaces, and help starts at column 21. The extra lines are
// indented width+4 = 21, so they sit under the help column. An empty section prints nothing, not
// even its title.
void write_section(std::string& out, std::string_view title, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const Row& row : rows) width = std::max(width, row.name.size());
  out += "\n";
  out += title;
  out += ":\n";
  for (const Row& row : rows) {
    std::string line = "  " + row.name;
    if (!row.help.empty()) line += std::string(width - row.name.size() + 2, ' ') + row.help;
    out += line + "\n";
    const std::string indent(width + 4, ' ');
    for (const std::string& extra : row.extra) {
      out += extra.empty() ? "\n" : indent + extra + "\n";
    }
  }
}

}  // namespace

// Built once on the first call and returned by reference. The parser compares words against this
// command's name and pushes its address as a frame, so callers share one instance.
const Command& help_subcommand() {
  static const Command help = [] {
    Command cmd;
    cmd.name = "help";
    cmd.about = "Print this message or the help of the given subcommand(s)";
    Arg names =
        positional_arg("command", ValueKind::Text, false, "Print help for the subcommand(s)");
    names.repeatable = true;
    cmd.args.push_back(std::move(names));
    return cmd;
  }();
  return help;
}

std::string arg_display(const Arg& arg) {
  if (arg.positional) {
    // Required positionals show as <NAME> and optional ones as [NAME], and "..." marks a
    // positional that takes every remaining word.
    std::string name = arg.required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]";
    return arg.repeatable ? name + "..." : name;
  }
  std::string name = "--" + arg.long_name;
  if (arg.takes_value()) name += " <" + arg.value_name + ">";
  return name;
}

// The binary name stands in for the root command's name. Then come [OPTIONS], if any optional
// non-positional argument other than help or version is visible, then required options, then
// positionals, then <COMMAND> or [COMMAND].
std::string usage_line(CommandPath path, std::string_view bin_name) {
  const Command& cmd = *path.back();
  std::string usage(bin_name);
  for (std::size_t i = 1; i < path.size(); ++i) usage += " " + path[i]->name;

  std::vector<Arg> args = visible_args(path);
  const bool has_options = std::any_of(args.begin(), args.end(), [](const Arg& arg) {
    return !arg.positional && !arg.required && arg.long_name != "help" &&
           arg.long_name != "version";
  });
  if (has_options) usage += " [OPTIONS]";
  for (const Arg& arg : cmd.args) {
    if (!arg.positional && arg.required) usage += " " + arg_display(arg);
  }
  for (const Arg& arg : cmd.args) {
    if (arg.positional) usage += " " + arg_display(arg);
  }
  if (!cmd.subcommands.empty()) usage += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return usage;
}

std::string render_help(CommandPath path, std::string_view bin_name) {
  const Command& cmd = *path.back();
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += "Usage: " + usage_line(path, bin_name) + "\n";

  std::vector<Row> commands;
  for (const Command& sub : cmd.subcommands) commands.push_back({sub.name, sub.about, {}});
  // The implicit help command is added only where real subcommands exist, matching where the
  // parser accepts the word `help`.
  if (!cmd.subcommands.empty()) {
    commands.push_back({help_subcommand().name, help_subcommand().about, {}});
  }
  write_section(out, "Commands", commands);

  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const Arg& arg : visible_args(path)) {
    if (arg.positional) {
      positionals.push_back(arg_row(arg, arg_display(arg)));
    } else {
      options.push_back(arg_row(arg, option_name(arg)));
    }
  }
  write_section(out, "Arguments", positionals);
  write_section(out, "Options", options);

  if (!cmd.after_help.empty()) out += "\n" + cmd.after_help + "\n";
  return out;
}

std::string render_error(CommandPath path, std::string_view bin_name, std::string_view message) {
  std::string out = "error: ";
  out += message;
  // Uses the usage line of whatever command path is passed, so an error deep in a subcommand shows
  // that subcommand's synopsis.
  out += "\n\nUsage: " + usage_line(path, bin_name) + "\n\nFor more information, try '--help'.\n";
  return out;
}

}  // namespace velto::cli
