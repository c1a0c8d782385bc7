#pragma once
// Console conventions for messages to the local user.
#include <cstddef>
#include <string>
#include <string_view>

namespace velto::console {

inline constexpr std::string_view mark_ok = "\u2713";     // ✓
inline constexpr std::string_view mark_warn = "\u26a0";   // ⚠
inline constexpr std::string_view mark_info = "\u2139";   // ℹ
inline constexpr std::string_view mark_arrow = "\u279c";  // ➜

// The select-graphic-rendition codes of the colours velto prints in, for `paint`.
inline constexpr std::string_view green = "32";
inline constexpr std::string_view bold_green = "1;32";
inline constexpr std::string_view cyan = "36";
inline constexpr std::string_view grey = "38;5;8";

// At most this many bytes of a text from a server or viewer are printed or logged.
inline constexpr std::size_t remote_text_cap = 2048;

struct EscapeOptions {
  // Bytes of the text kept (cut back to a whole character); the rest is replaced by
  // "... (<n> more bytes)".
  std::size_t max_bytes = std::string_view::npos;
  // Line feeds stay line feeds (a multi-line document printed as lines).
  bool keep_line_feeds = false;
};

// For text a server or viewer sent: capped at remote_text_cap.
inline constexpr EscapeOptions remote_text{.max_bytes = remote_text_cap};

// Text that came from a peer (server, viewer, another program's files) or from the command
// line, made safe to print on a terminal or in a log: line feed, carriage return and tab
// become \n, \r, \t; other C0 controls and DEL become \xNN; C1 controls become \u{00NN};
// invalid UTF-8 becomes U+FFFD. The one escaping function for such text.
std::string escape_control(std::string_view text, EscapeOptions options = {});

// Whether valid UTF-8 `text` holds what escape_control escapes: a C0 control (line feed and
// tab among them), DEL or a C1 control.
bool holds_control(std::string_view text);

// escape_control(text, remote_text): how text a server or viewer sent is printed or logged.
std::string escape_remote(std::string_view text);

// `text` between the select-graphic-rendition sequence of `codes` ("32", "1;32", "38;5;8")
// and the reset sequence, written whatever the output is connected to.
std::string paint(std::string_view codes, std::string_view text);

// Tells the user running the session something about its shells on standard error, as the
// session's other tagged lines are told and whatever --quiet says: "  [tag] text", the tag in
// yellow. `text` is printed as it is: escape what came from outside first.
void warn_user(std::string_view tag, std::string_view text);

// Flushes std::cout and stdout and checks that all that was written to standard output
// reached it: output lost (a full disk, a closed pipe) must not end as a success. Throws
// velto::Error "writing to standard output: <cause>".
void flush_standard_output();

}  // namespace velto::console
