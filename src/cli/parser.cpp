/*
 * Turns the argument list into nested Matches for one command tree. Parser reads the tokens left
 * to right and keeps one Frame per command word, pushing a new frame when a word names a
 * subcommand. Each option is stored in the frame that defines it, which is either the current
 * command or an outer one that declares the option global. Values are checked as they are stored.
 * Help and version end the run early by throwing EarlyExit. After the last token, finish fills
 * values from the environment or defaults and checks what is required, and collapse nests each
 * frame's Matches into its parent. parse_arguments turns every outcome into a ParseResult.
 */
#include "cli/detail/parser.hpp"

#include <vector>

#include "cli/detail/help.hpp"
#include "cli/detail/values.hpp"
#include "util/console.hpp"
#include "velto_core/utf8.hpp"

namespace velto::cli {
namespace {

// The root command has the first frame, and each subcommand word pushes one more frame.
struct Frame {
  const Command* command;
  Matches matches;
  std::size_t next_positional = 0;
  // Counted before the token is handled, so the word that opens a subcommand counts for the parent
  // and the new frame starts at 0. finish uses this count to tell a bare command apart from one
  // given other arguments.
  std::size_t tokens = 0;  // arguments read after this command's word
};

// Ends the parse early with help or version text.
struct EarlyExit {
  int status;
  std::string out;
  std::string err;
};

// An argument as error messages quote it: escaped, so that a typed or pasted escape sequence
// cannot act on the terminal that shows the error.
std::string in_quotes(std::string_view text) { return "'" + console::escape_control(text) + "'"; }

CommandLineError unexpected_argument(std::string_view token) {
  return CommandLineError(ErrorKind::UnknownArgument,
                          "unexpected argument " + in_quotes(token) + " found");
}

CommandLineError unrecognized_subcommand(std::string_view token) {
  return CommandLineError(ErrorKind::InvalidSubcommand,
                          "unrecognized subcommand " + in_quotes(token));
}

CommandLineError missing_value(const Arg& arg) {
  return CommandLineError(ErrorKind::MissingValue, "a value is required for '" + arg_display(arg) +
                                                       "' but none was supplied");
}

// Keeps empty pieces: "a,,b" yields "a", "", "b", and "" yields one empty piece. Each piece is
// then checked, so an empty piece fails for a Path argument.
std::vector<std::string_view> split_commas(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    pieces.push_back(value.substr(start, comma - start));
    if (comma == std::string_view::npos) return pieces;
    start = comma + 1;
  }
}

// Path values skip the UTF-8 check and only must be non-empty. Every other kind must be valid
// UTF-8 before its own check runs.
void check_value(const Arg& arg, std::string_view value) {
  if (arg.kind == ValueKind::Path) {
    if (value.empty()) throw missing_value(arg);
    return;  // any bytes
  }
  if (!velto_core::is_valid_utf8(value)) {
    throw CommandLineError(ErrorKind::InvalidUtf8,
                           "invalid UTF-8 was detected in one or more arguments");
  }
  const std::string prefix =
      "invalid value " + in_quotes(value) + " for '" + arg_display(arg) + "'";
  std::string reason;
  switch (arg.kind) {
    case ValueKind::Port:
      if (!parse_port(value, &reason)) {
        throw CommandLineError(ErrorKind::InvalidValue, prefix + ": " + reason);
      }
      return;
    case ValueKind::U32:
      if (!parse_ranged_int(value, UINT32_MAX, &reason)) {
        throw CommandLineError(ErrorKind::InvalidValue, prefix + ": " + reason);
      }
      return;
    case ValueKind::F64:
      if (!parse_f64(value)) {
        throw CommandLineError(ErrorKind::InvalidValue, prefix + ": invalid float literal");
      }
      return;
    // The match is exact and case-sensitive, and the error lists every accepted name in definition
    // order.
    case ValueKind::Choice: {
      std::string names;
      for (const PossibleValue& choice : arg.choices) {
        if (choice.name == value) return;
        names += (names.empty() ? "" : ", ") + choice.name;
      }
      throw CommandLineError(ErrorKind::InvalidValue,
                             prefix + "\n  [possible values: " + names + "]");
    }
    case ValueKind::Text:
    case ValueKind::Path:
      return;
  }
}

class Parser {
 public:
  Parser(const Command& root, std::string_view bin_name, const Environment& env)
      : bin_name_(bin_name), env_(env) {
    frames_.push_back({&root, {}});
  }

  // Once "--" has been seen, every later token, including "--" itself, is read as a plain word. A
  // lone "-" is also a plain word, because the short-option branch needs more than one character.
  Matches run(std::span<const std::string> args) {
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& token = args[i];
      ++frames_.back().tokens;
      if (!options_ended && token == "--") {
        options_ended = true;
      } else if (!options_ended && token.starts_with("--")) {
        read_long(args, i);
      } else if (!options_ended && token.size() > 1 && token[0] == '-') {
        read_shorts(args, i);
      } else {
        read_word(args, i, options_ended);
      }
    }
    // finish runs before collapse, because it walks the separate frames and collapse moves their
    // Matches away.
    finish();
    return collapse();
  }

  std::vector<const Command*> path() const {
    std::vector<const Command*> out;
    for (const Frame& frame : frames_) out.push_back(frame.command);
    return out;
  }

 private:
  // Status 0 sends the help page to standard output, and any other status sends it to standard
  // error.
  [[noreturn]] void show_help(int status) const {
    const std::string text = render_help(path(), bin_name_);
    if (status == 0) throw EarlyExit{0, text, ""};
    throw EarlyExit{status, "", text};
  }

  [[noreturn]] void show_version() const {
    const Command& root = *frames_.front().command;
    // Only reached when version_here is true, which ensures the root has a version to dereference.
    throw EarlyExit{0, root.name + " " + *root.version + "\n", ""};
  }

  // The argument named by `match` at this level or, when global, at a level above; the
  // index of the frame that stores its values goes to `owner`.
  template <class Match>
  const Arg* find_option(Match match, std::size_t& owner) const {
    // Searches from the innermost frame outward. The current command accepts any of its options,
    // outer commands only their global ones, and the first match wins, so an inner option hides an
    // outer one with the same name.
    for (std::size_t f = frames_.size(); f-- > 0;) {
      for (const Arg& arg : frames_[f].command->args) {
        if (arg.positional || (f + 1 != frames_.size() && !arg.global)) continue;
        if (match(arg)) {
          owner = f;
          return &arg;
        }
      }
    }
    return nullptr;
  }

  // Version is recognised only before any subcommand word, so a later --version is looked up like
  // any other option.
  bool version_here() const { return frames_.size() == 1 && frames_.front().command->version; }

  void read_long(std::span<const std::string> args, std::size_t& i) {
    const std::string_view token = args[i];
    const std::size_t eq = token.find('=');
    // For "--port=80" eq is 6, so the name is substr(2, 4) = "port" and the inline value is "80".
    // Without '=', npos as length takes the rest of the token.
    const std::string_view name = token.substr(2, eq == std::string_view::npos ? eq : eq - 2);
    std::optional<std::string_view> inline_value;
    if (eq != std::string_view::npos) inline_value = token.substr(eq + 1);

    // Help is checked before the lookup, so an argument with the long name "help" can never be
    // reached.
    if (name == "help") show_help(0);
    if (name == "version" && version_here()) show_version();
    std::size_t owner = 0;
    const Arg* arg = find_option([&](const Arg& a) { return a.long_name == name; }, owner);
    // The message quotes the token only up to '=', so an inline value does not appear in the
    // error.
    if (arg == nullptr) throw unexpected_argument(token.substr(0, eq));
    if (!arg->takes_value()) {
      if (inline_value) {
        throw CommandLineError(ErrorKind::UnexpectedValue,
                               "unexpected value " + in_quotes(*inline_value) + " for '" +
                                   arg_display(*arg) + "' found; no more were expected");
      }
      set_flag(*arg, owner);
      return;
    }
    add_value(*arg, owner, inline_value ? *inline_value : next_value(*arg, args, i));
  }

  // Handles a cluster of short options. In "-abc" each flag is set in turn. Once a letter takes a
  // value, the rest of the token is its value ("-ofile" or "-o=file"), or the next token when the
  // letter is last. For "-o=", the rest is the empty string, which is a missing value for a Path
  // argument.
  void read_shorts(std::span<const std::string> args, std::size_t& i) {
    const std::string_view token = args[i];
    for (std::size_t j = 1; j < token.size(); ++j) {
      const char c = token[j];
      if (c == 'h') show_help(0);
      if (c == 'V' && version_here()) show_version();
      std::size_t owner = 0;
      const Arg* arg = find_option([&](const Arg& a) { return a.short_name == c; }, owner);
      if (arg == nullptr) {
        // Quotes a whole UTF-8 sequence so a non-ASCII letter is not split in the message, falling
        // back to one byte when the length is 0.
        const std::size_t length = velto_core::utf8_sequence_length(token.substr(j));
        throw unexpected_argument("-" + std::string(token.substr(j, length == 0 ? 1 : length)));
      }
      if (!arg->takes_value()) {
        set_flag(*arg, owner);
        continue;
      }
      std::string_view rest = token.substr(j + 1);
      if (rest.starts_with('=')) rest.remove_prefix(1);
      add_value(*arg, owner, j + 1 < token.size() ? rest : next_value(*arg, args, i));
      return;
    }
  }

  // A positional value, a subcommand name or `help` with the rest of the arguments.
  void read_word(std::span<const std::string> args, std::size_t i, bool options_ended) {
    Frame& frame = frames_.back();
    const std::string& token = args[i];
    std::vector<const Arg*> positionals;
    for (const Arg& arg : frame.command->args) {
      if (arg.positional) positionals.push_back(&arg);
    }
    // Positionals fill in definition order. A repeatable one never advances next_positional, so it
    // takes every later plain word and no subcommand can follow it.
    if (frame.next_positional < positionals.size()) {
      const Arg& arg = *positionals[frame.next_positional];
      if (!arg.repeatable) ++frame.next_positional;
      add_value(arg, frames_.size() - 1, token);
      return;
    }
    // After "--", or where there are no subcommands, a word beyond the positionals is an error
    // rather than a subcommand name.
    if (options_ended || frame.command->subcommands.empty()) throw unexpected_argument(token);
    // Checked before the subcommand lookup, so the word `help` always means the implicit help
    // command wherever subcommands exist.
    if (token == help_subcommand().name) show_help_of(args.subspan(i + 1));
    const Command* sub = frame.command->find_subcommand(token);
    if (sub == nullptr) throw unrecognized_subcommand(token);
    frames_.push_back({sub, {}});
  }

  // `help [COMMAND]...`: the help of the named subcommand path, on standard output.
  [[noreturn]] void show_help_of(std::span<const std::string> names) {
    // `help -h` or `help --help` shows the help of the help command itself.
    if (!names.empty() && (names.front() == "-h" || names.front() == "--help")) {
      frames_.push_back({&help_subcommand(), {}});
      show_help(0);
    }
    for (const std::string& name : names) {
      const Command& current = *frames_.back().command;
      const Command* sub = current.find_subcommand(name);
      // `help` inside the name list counts only where the current command has subcommands,
      // mirroring where render_help lists it.
      if (sub == nullptr && name == help_subcommand().name && !current.subcommands.empty()) {
        sub = &help_subcommand();
      }
      if (sub == nullptr) {
        if (name.starts_with('-')) throw unexpected_argument(name);
        throw unrecognized_subcommand(name);
      }
      frames_.push_back({sub, {}});
    }
    show_help(0);
  }

  // A following token that starts with '-' and is longer than one character is never taken as a
  // value, so "--offset -5" fails. A lone "-" is accepted, as the decrypt key uses it.
  std::string_view next_value(const Arg& arg, std::span<const std::string> args, std::size_t& i) {
    if (i + 1 >= args.size()) throw missing_value(arg);
    const std::string& next = args[i + 1];
    if (next.size() > 1 && next[0] == '-') throw missing_value(arg);
    ++i;
    return next;
  }

  static CommandLineError used_twice(const Arg& arg) {
    return CommandLineError(ErrorKind::ArgumentConflict, "the argument '" + arg_display(arg) +
                                                             "' cannot be used multiple times");
  }

  // operator[] inserts an empty value list, which is enough for contains() to report the flag as
  // present. A second use is rejected.
  void set_flag(const Arg& arg, std::size_t owner) {
    Matches& matches = frames_[owner].matches;
    if (matches.contains(arg.id)) throw used_twice(arg);
    matches.values[arg.id];
  }

  // Every piece is checked before any is stored, so a bad piece leaves the matches unchanged. A
  // repeatable argument appends its values on each use.
  void add_value(const Arg& arg, std::size_t owner, std::string_view value) {
    Matches& matches = frames_[owner].matches;
    if (!arg.repeatable && matches.contains(arg.id)) throw used_twice(arg);
    std::vector<std::string_view> pieces =
        arg.comma_split ? split_commas(value) : std::vector<std::string_view>{value};
    for (std::string_view piece : pieces) check_value(arg, piece);
    std::vector<std::string>& stored = matches.values[arg.id];
    stored.insert(stored.end(), pieces.begin(), pieces.end());
  }

  // For value-taking arguments the command line did not set, the environment variable wins over
  // the default. Both go through add_value, so a bad environment value fails the same way a typed
  // one would. Only the last frame is checked for a missing subcommand or required arguments.
  void finish() {
    for (std::size_t f = 0; f < frames_.size(); ++f) {
      for (const Arg& arg : frames_[f].command->args) {
        if (frames_[f].matches.contains(arg.id) || !arg.takes_value()) continue;
        const auto from_env = arg.env ? env_.find(*arg.env) : env_.end();
        if (from_env != env_.end()) {
          add_value(arg, f, from_env->second);
        } else if (arg.default_value) {
          add_value(arg, f, *arg.default_value);
        }
      }
    }
    const Frame& last = frames_.back();
    if (last.command->subcommand_required) {
      // A bare command such as `velto logs` shows help on standard error with status 2. With other
      // tokens present, the error lists the subcommands instead.
      if (last.tokens == 0) show_help(2);
      std::string names;
      for (const Command& sub : last.command->subcommands) names += sub.name + ", ";
      names += help_subcommand().name;
      throw CommandLineError(
          ErrorKind::MissingSubcommand,
          in_quotes(command_words()) +
              " requires a subcommand but one was not provided\n  [subcommands: " + names + "]");
    }
    std::string missing;
    for (const Arg& arg : last.command->args) {
      if (arg.required && !last.matches.contains(arg.id)) missing += "\n  " + arg_display(arg);
    }
    if (!missing.empty()) {
      throw CommandLineError(ErrorKind::MissingArgument,
                             "the following required arguments were not provided:" + missing);
    }
  }

  // The command words as typed, with the binary name in place of the root's name, e.g. "velto
  // func".
  std::string command_words() const {
    std::string words(bin_name_);
    for (std::size_t f = 1; f < frames_.size(); ++f) words += " " + frames_[f].command->name;
    return words;
  }

  // Works from the innermost frame outward, so each child already holds its own child when it is
  // moved into its parent. For root, func and split-h, split-h goes into func first, then func
  // into root.
  Matches collapse() {
    for (std::size_t f = frames_.size() - 1; f > 0; --f) {
      Matches& parent = frames_[f - 1].matches;
      parent.subcommand_name = frames_[f].command->name;
      parent.subcommand = std::make_shared<const Matches>(std::move(frames_[f].matches));
    }
    return std::move(frames_.front().matches);
  }

  std::string bin_name_;
  const Environment& env_;
  std::vector<Frame> frames_;
};

}  // namespace

// Returns status 0 with matches on success, the EarlyExit status for help or version, and 2 for
// any command-line error. parser.path() is read after the failure, so the usage line shows the
// deepest command reached.
ParseResult parse_arguments(const Command& root, std::span<const std::string> args,
                            std::string_view bin_name, const Environment& env) {
  Parser parser(root, bin_name, env);
  try {
    return ParseResult{parser.run(args), 0, "", ""};
  } catch (const EarlyExit& exit) {
    return ParseResult{std::nullopt, exit.status, exit.out, exit.err};
  } catch (const CommandLineError& error) {
    return ParseResult{std::nullopt, 2, "", render_error(parser.path(), bin_name, error.what())};
  }
}

}  // namespace velto::cli
