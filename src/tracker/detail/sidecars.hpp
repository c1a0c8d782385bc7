#pragma once
// The sidecar files that the agent wrappers of this session's shells leave in the shells' own
// sidecar directories: "velto-start-<shell>-<agent>-<inst>" when an agent is launched and
// "velto-bind-<shell>-<agent>-<inst>", holding the agent's session id, once that id is known.
// The session's sidecar directory holds one directory per shell, named by the shell id.
//
// A shell's directory is writable by that shell, a sandboxed one included, so nothing in it is
// trusted: only notes naming that shell count, only regular files of ours (never a link, FIFO
// or device), a bind file is read only up to sidecar_max_bytes and must hold a plausible id,
// and what is not a note is removed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::tracker::watcher {

inline constexpr std::string_view start_prefix = "velto-start-";
inline constexpr std::string_view bind_prefix = "velto-bind-";

// A bind file holding more than this is no wrapper's.
inline constexpr std::size_t sidecar_max_bytes = 1024;

// A bind file still empty (its wrapper is writing it) is left this long, then removed.
inline constexpr std::chrono::seconds empty_bind_grace{10};

// At most this many names of one shell's directory are read on one pass: a shell that fills its
// directory costs each pass a bounded amount (what is read and is no note goes).
inline constexpr std::size_t sidecar_names_max = 256;
// At most this many shell directories are read on one pass.
inline constexpr std::size_t sidecar_shells_max = 4096;

struct SidecarName {
  std::uint32_t shell_id = 0;
  std::string agent;
  std::string instance;  // may be empty or hold "-"
};

// "<prefix><shell id>-<agent>[-<instance>]": the shell id a decimal unsigned 32-bit number
// (an optional "+" first), the agent non-empty; nothing when the name is not so made.
std::optional<SidecarName> parse_sidecar(std::string_view name, std::string_view prefix);

// What the wrappers accept as a session id: 1 to 200 characters of A-Z, a-z, 0-9, ".", "_",
// ":" and "-".
bool plausible_session_id(std::string_view id);

struct SidecarNote {
  enum class Kind { start, bind };
  Kind kind;
  SidecarName name;
  std::string session_id;  // bind only
};

// One pass over the session's sidecar directory `run_dir`: over each directory in it named by
// a shell id (a directory of ours itself, not a link; at most sidecar_shells_max of them), up
// to sidecar_names_max of its names. Each pass gives the start sidecars, then the bind
// sidecars, each in name order, and only those that name the shell of their directory. A start
// sidecar gives a note and is removed; a bind sidecar gives a note when it holds a plausible
// id, and is removed, unless it is still empty and younger than empty_bind_grace (then it waits
// for the next pass). Everything else read (names that do not parse or name another shell,
// entries that are not regular files of ours, other names) gives nothing and is removed (a
// directory only when empty; nothing is followed). Blocking; never fails: a directory that
// cannot be read gives nothing.
std::vector<SidecarNote> take_sidecars(const std::filesystem::path& run_dir,
                                       std::chrono::system_clock::time_point now);

// Removes every entry of the shell directories in `run_dir` (a directory only when empty):
// what a program run with this one's process id left behind. Blocking; failures are ignored.
void clear_sidecars(const std::filesystem::path& run_dir);

}  // namespace velto::tracker::watcher
