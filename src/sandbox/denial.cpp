#include "sandbox/denial.hpp"

#include <fmt/format.h>

#include "log/logging.hpp"
#include "util/console.hpp"

namespace velto::sandbox {

namespace {
const log::Logger& runner_logger() { return log::logger_of<"velto::runner">(); }

// The code point starting at text[i] and its length; {-1, 1} for a malformed byte.
std::pair<long, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) return {-1, 1};
  long cp = length == 1 ? lead : lead & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return {cp, length};
}

// Unicode White_Space.
bool is_space(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    const auto [cp, length] = decode_at(text, 0);
    if (!is_space(cp)) break;
    text.remove_prefix(length);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [cp, length] = decode_at(text, start);
    if (start + length != text.size() || !is_space(cp)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view strip_char(std::string_view text, char c) {
  while (text.starts_with(c)) text.remove_prefix(1);
  while (text.ends_with(c)) text.remove_suffix(1);
  return text;
}

std::string_view strip_quotes(std::string_view text) {
  return strip_char(strip_char(text, '\''), '"');
}

// A path that would end the sequence early or add fields to it.
bool fits_report(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F || c == ';') return false;
    // C1 controls, U+0080..U+009F.
    if (c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(path[i + 1]) >= 0x80) {
      return false;
    }
  }
  return true;
}

std::string report(std::string_view osc_auth, std::uint32_t shell_id,
                   const std::optional<std::string>& path) {
  std::string out = fmt::format("\x1b]7338;auth={};sandbox_denied;shell={}", osc_auth, shell_id);
  if (path) out += fmt::format(";path={}", *path);
  out += '\a';
  return out;
}

}  // namespace

std::optional<std::string> extract_denied_path(std::string_view line) {
  constexpr std::string_view lowercase_marker = "operation not permitted: ";
  if (const auto at = line.find("operation not permitted: /"); at != std::string_view::npos) {
    const auto path = trim(line.substr(at + lowercase_marker.size()));
    if (!path.empty()) return std::string(path);
  }

  constexpr std::string_view access_marker = "cannot access ";
  if (const auto at = line.find(access_marker); at != std::string_view::npos) {
    const auto rest = trim_start(line.substr(at + access_marker.size()));
    if (const auto end = rest.find(": Permission denied"); end != std::string_view::npos) {
      const auto path = strip_quotes(trim(rest.substr(0, end)));
      if (!path.empty() && path.starts_with('/')) return std::string(path);
    }
  }

  // "<program>: <path>: <phrase>"
  for (const std::string_view phrase : denial_phrases) {
    const auto at = line.find(fmt::format(": {}", phrase));
    if (at == std::string_view::npos) continue;
    const auto start = line.substr(0, at).rfind(": /");
    if (start == std::string_view::npos) continue;
    return std::string(strip_quotes(trim(line.substr(start + 2, at - start - 2))));
  }
  return std::nullopt;
}

std::optional<std::string> detect_sandbox_denial(std::string_view text, std::uint32_t shell_id,
                                                 std::string_view osc_auth) {
  std::string_view phrase;
  for (const std::string_view candidate : denial_phrases) {
    if (text.find(candidate) != std::string_view::npos) {
      phrase = candidate;
      break;
    }
  }
  if (phrase.empty()) return std::nullopt;

  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find(phrase) == std::string_view::npos) continue;
    auto path = extract_denied_path(line);
    if (!path) continue;
    if (!fits_report(*path)) {
      log::info(
          runner_logger(), "sandbox denial detected, path left out",
          {{"phrase", phrase}, {"shell", shell_id}, {"path", console::escape_control(*path)}});
      return report(osc_auth, shell_id, std::nullopt);
    }
    log::info(runner_logger(), "sandbox denial",
              {{"phrase", phrase}, {"shell", shell_id}, {"path", *path}});
    return report(osc_auth, shell_id, path);
  }
  log::info(runner_logger(), "sandbox denial detected", {{"phrase", phrase}, {"shell", shell_id}});
  return report(osc_auth, shell_id, std::nullopt);
}

std::optional<std::string> DenialDetector::feed(std::string_view fresh) {
  std::string_view text = fresh;
  std::string joined;
  if (!unfinished_.empty()) {
    joined.reserve(unfinished_.size() + fresh.size());
    joined.append(unfinished_).append(fresh);
    text = joined;
  }
  auto report = detect_sandbox_denial(text, shell_id_, osc_auth_);
  const std::size_t newline = text.rfind('\n');
  const std::string_view last = newline == std::string_view::npos ? text : text.substr(newline + 1);
  // A reported line is never reported again; one too long to be an error message is dropped.
  if (report || last.size() > max_carried) {
    unfinished_.clear();
  } else {
    unfinished_.assign(last);
  }
  return report;
}

}  // namespace velto::sandbox
