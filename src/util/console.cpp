#include "util/console.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "util/error.hpp"
#include "velto_core/utf8.hpp"

namespace velto::console {

std::string escape_control(std::string_view text, EscapeOptions options) {
  std::size_t cut = text.size();
  if (text.size() > options.max_bytes) {
    // Back to the start of the character the cap falls into (at most three steps).
    cut = options.max_bytes;
    const auto continues = [&](std::size_t i) {
      return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    for (int step = 0; step < 3 && cut > 0 && continues(cut); ++step) --cut;
  }
  const std::string valid = velto_core::lossy_utf8(text.substr(0, cut));
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c == '\n') {
      out += options.keep_line_feeds ? "\n" : "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // C1 control U+0080..U+009F (CSI among them).
      out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned char>(valid[i + 1]));
      ++i;
    } else {
      out.push_back(valid[i]);
    }
  }
  if (cut < text.size()) out += fmt::format("... ({} more bytes)", text.size() - cut);
  return out;
}

std::string escape_remote(std::string_view text) { return escape_control(text, remote_text); }

bool holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // C1 controls, U+0080 to U+009F: the byte 0xC2 and one of 0x80 to 0x9F.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

std::string paint(std::string_view codes, std::string_view text) {
  std::string out = "\x1b[";
  out.append(codes).append("m").append(text).append("\x1b[0m");
  return out;
}

void warn_user(std::string_view tag, std::string_view text) {
  // One write, so that lines of shells starting side by side do not interleave.
  std::string line = "  " + paint("33", "[" + std::string(tag) + "]");
  line.append(" ").append(text).append("\n");
  std::cerr << line << std::flush;
}

void flush_standard_output() {
  // std::cout writes through stdio's buffer (the streams are synchronised with stdio), so one
  // fflush sends what either holds; its errno is the cause only while it is fresh.
  const int err = std::fflush(stdout) == 0 ? 0 : errno;
  std::cout.flush();
  if (err == 0 && std::cout.good() && std::ferror(stdout) == 0) return;
  // A write that failed before (output larger than the buffer) has left no cause to report.
  throw Error("writing to standard output",
              Error(err != 0 ? std::strerror(err) : "an earlier write failed"));
}

}  // namespace velto::console
