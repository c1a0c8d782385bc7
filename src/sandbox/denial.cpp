#include "sandbox/denial.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

#include "log/logging.hpp"
#include "sandbox/apply.hpp"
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

// The phrases zsh prints before the path, in lower case.
constexpr std::array<std::string_view, 3> lowercase_phrases = {denial_phrases[3], denial_phrases[4],
                                                               denial_phrases[5]};

// How the lines begin that a shell child which fails before its program runs writes: the
// child's and the sandbox stage's own, and bubblewrap's.
constexpr std::string_view start_failures[] = {child_failure_prefix, apply_failure_prefix,
                                               "bwrap: "};

bool is_start_failure(std::string_view line) {
  return std::any_of(std::begin(start_failures), std::end(start_failures),
                     [&](std::string_view start) { return line.starts_with(start); });
}

// memmem: several times faster on a read than a search by first character, which common
// letters of the phrases meet at every turn.
bool holds_phrase(std::string_view text) {
  return std::any_of(denial_phrases.begin(), denial_phrases.end(), [&](std::string_view phrase) {
    return ::memmem(text.data(), text.size(), phrase.data(), phrase.size()) != nullptr;
  });
}

// Whether a phrase starts in `before` and ends in `after`.
bool holds_phrase_across(std::string_view before, std::string_view after) {
  constexpr std::size_t reach =
      std::max_element(denial_phrases.begin(), denial_phrases.end(),
                       [](std::string_view a, std::string_view b) { return a.size() < b.size(); })
          ->size() -
      1;
  std::array<char, 2 * reach> seam{};
  const std::size_t head = std::min(before.size(), reach);
  const std::size_t tail = std::min(after.size(), reach);
  std::copy_n(before.end() - head, head, seam.begin());
  std::copy_n(after.begin(), tail, seam.begin() + head);
  return holds_phrase({seam.data(), head + tail});
}

// Calls `take(line, complete)` for each line of `text` in order: split at "\n", a trailing "\r"
// removed; the last piece counts even without a line end, an empty piece after a final "\n"
// does not. `take` returns false to stop.
template <class Take>
void for_each_line(std::string_view text, Take&& take) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = std::min(newline, text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!take(line, newline != std::string_view::npos)) return;
  }
}

struct Refusal {
  std::string_view phrase;
  std::optional<std::string> path;
};

// The refusal `text` shows: the first phrase of the table, in table order, that occurs in it,
// and the first path named by a line holding that phrase. With `skip_start_failures` the lines
// of a shell that failed to start count for nothing.
std::optional<Refusal> find_refusal(std::string_view text, bool skip_start_failures) {
  // The phrase test runs before any line splitting.
  if (!holds_phrase(text)) return std::nullopt;
  const auto counts = [&](std::string_view line) {
    return !skip_start_failures || !is_start_failure(line);
  };
  std::string_view phrase;
  for (const std::string_view candidate : denial_phrases) {
    for_each_line(text, [&](std::string_view line, bool) {
      if (counts(line) && line.find(candidate) != std::string_view::npos) phrase = candidate;
      return phrase.empty();
    });
    if (!phrase.empty()) break;
  }
  if (phrase.empty()) return std::nullopt;
  Refusal refusal{phrase, std::nullopt};
  for_each_line(text, [&](std::string_view line, bool) {
    if (counts(line) && line.find(phrase) != std::string_view::npos) {
      refusal.path = extract_denied_path(line);
    }
    return !refusal.path;
  });
  return refusal;
}

// The report of `refusal`; a path it may not carry is left out. `places` given: also a path
// that no approval could ever open.
std::string report_of(const Refusal& refusal, std::uint32_t shell_id, std::string_view osc_auth,
                      const ProtectedPlaces* places) {
  const auto& path = refusal.path;
  if (!path) {
    log::info(runner_logger(), "sandbox denial detected",
              {{"phrase", refusal.phrase}, {"shell", shell_id}});
    return report(osc_auth, shell_id, std::nullopt);
  }
  std::optional<std::string> why;
  if (!fits_report(*path)) {
    why = "it would add to the report";
  } else if (places) {
    const bool writable =
        refusal.phrase == denial_phrases[2] || refusal.phrase == denial_phrases[5];
    why = never_allowed(std::filesystem::path(*path), writable, *places);
  }
  if (why) {
    log::info(runner_logger(), "sandbox denial detected, path left out",
              {{"phrase", refusal.phrase},
               {"shell", shell_id},
               {"path", console::escape_control(*path)},
               {"why", *why}});
    return report(osc_auth, shell_id, std::nullopt);
  }
  log::info(runner_logger(), "sandbox denial",
            {{"phrase", refusal.phrase}, {"shell", shell_id}, {"path", *path}});
  return report(osc_auth, shell_id, path);
}

}  // namespace

std::optional<std::string> extract_denied_path(std::string_view line) {
  // zsh: "<phrase in lower case>: <path>"
  for (const std::string_view phrase : lowercase_phrases) {
    const auto at = line.find(fmt::format("{}: /", phrase));
    if (at == std::string_view::npos) continue;
    const auto path = trim(line.substr(at + phrase.size() + 2));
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
  const auto refusal = find_refusal(text, false);
  if (!refusal) return std::nullopt;
  return report_of(*refusal, shell_id, osc_auth, nullptr);
}

std::optional<std::string> DenialDetector::feed(std::string_view fresh) {
  // Most reads show no refusal: unless a phrase lies in the carried line, in `fresh` or across
  // the seam between them, only the carried line changes.
  if (started_ && !carried_phrase_ && !holds_phrase(fresh) &&
      !holds_phrase_across(unfinished_, fresh)) {
    const std::size_t newline = fresh.rfind('\n');
    if (newline == std::string_view::npos) {
      if (unfinished_.size() + fresh.size() <= max_carried) {
        unfinished_.append(fresh);
      } else {
        unfinished_.clear();
      }
    } else {
      const std::string_view last = fresh.substr(newline + 1);
      unfinished_.assign(last.size() <= max_carried ? last : std::string_view());
    }
    return std::nullopt;
  }

  std::string joined;
  joined.reserve(unfinished_.size() + fresh.size());
  joined.append(unfinished_).append(fresh);
  const std::string_view text = joined;
  // Only finished lines are judged: a path may follow the phrase ("zsh: permission denied:
  // <path>"), in a later write. A last line too long to be an error message is judged as it
  // stands and not carried.
  const std::size_t newline = text.rfind('\n');
  const std::string_view last = newline == std::string_view::npos ? text : text.substr(newline + 1);
  const bool carry = last.size() <= max_carried;
  const std::string_view judged = carry ? text.substr(0, text.size() - last.size()) : text;

  std::optional<std::string> out;
  if (const auto refusal = find_refusal(judged, !started_)) {
    out = report_of(*refusal, shell_id_, osc_auth_, &places_);
  }
  if (!started_) {
    for_each_line(judged, [&](std::string_view line, bool complete) {
      started_ = complete && !line.empty() && !is_start_failure(line);
      return !started_;
    });
  }
  unfinished_.assign(carry ? last : std::string_view());
  carried_phrase_ = holds_phrase(unfinished_);
  return out;
}

}  // namespace velto::sandbox
