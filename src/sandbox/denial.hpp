#pragma once
// Recognising that a sandboxed shell hit the sandbox, from what its commands print, and the
// OSC 7338 report that tells the viewers about it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velto::sandbox {

// The refusals, in the order that decides which one a piece of output is about.
inline constexpr std::array<std::string_view, 4> denial_phrases = {
    "Operation not permitted",
    "Permission denied",
    "Read-only file system",
    "operation not permitted",
};

// The report to insert into the output after `text` (only the newly decoded piece of one
// read), or nothing when `text` holds no refusal: ESC "]7338;auth=" token
// ";sandbox_denied;shell=" id [";path=" path] BEL, never wrapped for tmux. A path holding a
// control character or ";" is left out, so printed text cannot add fields to the sequence.
std::optional<std::string> detect_sandbox_denial(std::string_view text, std::uint32_t shell_id,
                                                 std::string_view osc_auth);

// detect_sandbox_denial over a shell's output read by read: a line that one read leaves
// unfinished is matched again with the reads that finish it (at most `max_carried` bytes of it),
// since a program may write "<program>: <path>: " and its refusal in separate writes.
class DenialDetector {
 public:
  static constexpr std::size_t max_carried = 4096;

  DenialDetector(std::uint32_t shell_id, std::string osc_auth)
      : shell_id_(shell_id), osc_auth_(std::move(osc_auth)) {}

  // The report to insert after `fresh`, the newly decoded text of one read.
  std::optional<std::string> feed(std::string_view fresh);

 private:
  std::uint32_t shell_id_;
  std::string osc_auth_;
  std::string unfinished_;  // the last line of the earlier reads, not yet reported
};

// The refused path named in one line of output, if any.
std::optional<std::string> extract_denied_path(std::string_view line);

}  // namespace velto::sandbox
