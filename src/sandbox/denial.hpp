#pragma once
// Recognising that a sandboxed shell hit the sandbox, from what its commands print, and the
// OSC 7338 report that tells the viewers about it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sandbox/never_allowed.hpp"

namespace velto::sandbox {

// The refusals, in the order that decides which one a piece of output is about. zsh prints
// them in lower case, before the path.
inline constexpr std::array<std::string_view, 6> denial_phrases = {
    "Operation not permitted", "Permission denied", "Read-only file system",
    "operation not permitted", "permission denied", "read-only file system",
};

// The report to insert into the output after `text` (only the newly decoded piece of one
// read), or nothing when `text` holds no refusal: ESC "]7338;auth=" token
// ";sandbox_denied;shell=" id [";path=" path] BEL, never wrapped for tmux. A path holding a
// control character or ";" is left out, so printed text cannot add fields to the sequence.
std::optional<std::string> detect_sandbox_denial(std::string_view text, std::uint32_t shell_id,
                                                 std::string_view osc_auth);

// detect_sandbox_denial over a shell's output read by read, for its viewers:
// - a line is judged once it is finished (a line longer than `max_carried` at once), together
//   with what earlier reads held of it, since a program may write "<program>: <path>: " and its
//   refusal, or zsh its refusal and the path, in separate writes; one report at most per read,
//   and a line is judged once;
// - the lines a shell that failed to start writes before its program runs ("velto: child
//   process failed: ...", "velto: sandbox apply failed: ...", bubblewrap's "bwrap: ...") are no
//   refusal of the sandbox to any of the shell's commands: they report nothing;
// - a report names no path that never_allowed refuses (read-write for "Read-only file system",
//   which only a write meets; read-only else): a viewer would be offered an approval that must
//   never be given, and printed text could stage that offer for any path.
class DenialDetector {
 public:
  static constexpr std::size_t max_carried = 4096;

  DenialDetector(std::uint32_t shell_id, std::string osc_auth, ProtectedPlaces places = {})
      : shell_id_(shell_id), osc_auth_(std::move(osc_auth)), places_(std::move(places)) {}

  // The report to insert after `fresh`, the newly decoded text of one read. Blocking only when
  // a refusal names a path (never_allowed resolves its links).
  std::optional<std::string> feed(std::string_view fresh);

 private:
  std::uint32_t shell_id_;
  std::string osc_auth_;
  ProtectedPlaces places_;
  std::string unfinished_;       // the last line of the earlier reads, not judged yet
  bool carried_phrase_ = false;  // unfinished_ holds a phrase
  bool started_ = false;         // a line of the shell's own came: no start failure follows
};

// The refused path named in one line of output, if any.
std::optional<std::string> extract_denied_path(std::string_view line);

}  // namespace velto::sandbox
