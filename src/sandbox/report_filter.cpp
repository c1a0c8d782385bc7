#include "sandbox/report_filter.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace velto::sandbox {

namespace {

constexpr char esc = '\x1b';
constexpr char bel = '\a';
constexpr char cancel = '\x18';
constexpr char substitute = '\x1a';
// U+0080..U+009F are C2 followed by the code; terminals take the C1 controls among them.
constexpr char c1_lead = '\xc2';
constexpr char c1_dcs = '\x90';
constexpr char c1_st = '\x9c';
constexpr char c1_osc = '\x9d';

enum class Match { no, yes, more };

// Whether `rest` starts with the number of a denial report (leading zeros count for nothing, as
// terminals read it) followed by its end; `more` when `rest` ends before that is known.
Match report_number(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && rest[i] == '0') ++i;
  for (const char digit : std::string_view("7338")) {
    if (i == rest.size()) return Match::more;
    if (rest[i++] != digit) return Match::no;
  }
  if (i == rest.size()) return Match::more;
  return rest[i] >= '0' && rest[i] <= '9' ? Match::no : Match::yes;
}

// The rest of a DCS introducer that starts a tmux passthrough.
Match tmux_passthrough(std::string_view rest) {
  constexpr std::string_view word = "tmux;";
  const std::size_t n = std::min(rest.size(), word.size());
  if (rest.substr(0, n) != word.substr(0, n)) return Match::no;
  return n < word.size() ? Match::more : Match::yes;
}

bool is_c1(std::string_view text, std::size_t i, char code) {
  return text[i] == c1_lead && i + 1 < text.size() && text[i + 1] == code;
}

std::size_t find_from(std::string_view text, std::size_t from, char c) {
  const void* found = std::memchr(text.data() + from, c, text.size() - from);
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data())
               : text.size();
}

// The first byte from `from` on that may end or change the state inside a sequence.
std::size_t next_special(std::string_view text, std::size_t from, bool bel_ends) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == esc || c == c1_lead || c == cancel || c == substitute || (bel_ends && c == bel)) {
      return i;
    }
  }
  return text.size();
}

}  // namespace

void ReportFilter::copy_held(char* out) const { std::memcpy(out, held_, held_size_); }

std::size_t ReportFilter::filter(std::span<char> bytes, bool final) {
  const std::string_view text(bytes.data(), bytes.size());
  const std::size_t size = text.size();
  held_size_ = 0;
  std::size_t r = 0;  // next byte to look at
  std::size_t w = 0;  // end of the output so far; never past r
  const auto keep = [&](std::size_t count) {
    if (w != r) std::memmove(bytes.data() + w, bytes.data() + r, count);
    w += count;
    r += count;
  };
  // The text from r on cannot be decided before more arrives: held back, or at the end kept
  // (a sequence's start that nothing follows) or dropped (the end of a removed one).
  const auto undecided = [&] {
    if (!final) {
      held_size_ = size - r;
      std::memcpy(held_, text.data() + r, held_size_);
      r = size;
    } else if (state_ == State::drop || state_ == State::drop_inner) {
      r = size;
    } else {
      keep(size - r);
    }
  };
  // A possible start at r: undecided past max_held counts as a report (only a run of zeros
  // gets there).
  const auto decide = [&](Match match) {
    if (match == Match::more && !final && size - r > max_held) return Match::yes;
    return match;
  };

  std::size_t esc_at = find_from(text, 0, esc);
  std::size_t c1_at = find_from(text, 0, c1_lead);
  while (r < size) {
    switch (state_) {
      case State::ground: {
        if (c1_at < r) c1_at = find_from(text, r, c1_lead);
        // Past the ESCs that start no OSC or DCS (colours, cursor moves) at once.
        while (esc_at < r || (esc_at < c1_at && esc_at + 1 < size && text[esc_at + 1] != ']' &&
                              text[esc_at + 1] != 'P')) {
          esc_at = find_from(text, esc_at < r ? r : esc_at + 1, esc);
        }
        keep(std::min(esc_at, c1_at) - r);
        if (r == size) break;
        Match match = Match::no;
        bool passthrough = false;
        if (text[r] == esc) {
          if (r + 1 == size) {
            match = Match::more;
          } else if (text[r + 1] == ']') {
            match = report_number(text.substr(r + 2));
          } else if (text[r + 1] == 'P') {
            match = tmux_passthrough(text.substr(r + 2));
            passthrough = true;
          }
        } else if (is_c1(text, r, c1_osc)) {
          match = report_number(text.substr(r + 2));
        } else if (is_c1(text, r, c1_dcs)) {
          match = tmux_passthrough(text.substr(r + 2));
          passthrough = true;
        }
        match = decide(match);
        if (match == Match::more) {
          undecided();
        } else if (match == Match::no) {
          keep(1);
        } else if (passthrough) {
          keep(2 + std::string_view("tmux;").size());
          state_ = State::tmux;
        } else {
          r += 2;  // the introducer; the number goes with the rest
          state_ = State::drop;
        }
        break;
      }
      case State::tmux: {
        keep(next_special(text, r, false) - r);
        if (r == size) break;
        const char c = text[r];
        if (c == cancel || c == substitute || is_c1(text, r, c1_st)) {
          keep(c == c1_lead ? 2 : 1);
          state_ = State::ground;
        } else if (is_c1(text, r, c1_osc)) {
          const Match match = decide(report_number(text.substr(r + 2)));
          if (match == Match::more) {
            undecided();
          } else if (match == Match::no) {
            keep(2);
          } else {
            r += 2;
            state_ = State::drop_inner;
          }
        } else if (c == c1_lead) {
          keep(1);
        } else if (r + 1 == size) {
          undecided();
        } else if (text[r + 1] == '\\') {
          keep(2);
          state_ = State::ground;
        } else if (text[r + 1] != esc) {
          state_ = State::ground;  // the passthrough ends; the ESC starts what follows
        } else if (r + 2 == size) {
          undecided();
        } else if (text[r + 2] != ']') {
          keep(2);  // an ESC of the wrapped text
        } else {
          const Match match = decide(report_number(text.substr(r + 3)));
          if (match == Match::more) {
            undecided();
          } else if (match == Match::no) {
            keep(2);
          } else {
            r += 3;
            state_ = State::drop_inner;
          }
        }
        break;
      }
      case State::drop: {
        r = next_special(text, r, true);
        if (r == size) break;
        const char c = text[r];
        if (c == bel || c == cancel || c == substitute) {
          r += 1;
          state_ = State::ground;
        } else if (is_c1(text, r, c1_st)) {
          r += 2;
          state_ = State::ground;
        } else if (c == c1_lead) {
          r += 1;
        } else if (r + 1 == size) {
          undecided();
        } else if (text[r + 1] == '\\') {
          r += 2;
          state_ = State::ground;
        } else {
          state_ = State::ground;  // the ESC starts what follows
        }
        break;
      }
      case State::drop_inner: {
        r = next_special(text, r, true);
        if (r == size) break;
        const char c = text[r];
        if (c == bel) {
          r += 1;
          state_ = State::tmux;
        } else if (c == c1_lead && !is_c1(text, r, c1_st)) {
          r += 1;
        } else if (c != esc) {
          state_ = State::tmux;  // CAN, SUB or ST end the passthrough: it keeps them
        } else if (r + 1 == size || (text[r + 1] == esc && r + 2 == size)) {
          undecided();
        } else if (text[r + 1] == esc && text[r + 2] == '\\') {
          r += 3;  // the wrapped ST
          state_ = State::tmux;
        } else {
          state_ = State::tmux;  // the passthrough goes on, or ends, with this ESC
        }
        break;
      }
    }
  }
  return w;
}

}  // namespace velto::sandbox
