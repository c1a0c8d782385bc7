#pragma once
// The sidecar files that the agent wrappers of this session's shells leave in the session's
// own sidecar directory: "velto-start-<shell>-<agent>-<inst>" when an agent is launched and
// "velto-bind-<shell>-<agent>-<inst>", holding the agent's session id, once that id is known.
//
// The directory is writable by the session's shells, sandboxed ones included, so nothing in it
// is trusted: only regular files of ours count (never a link, FIFO or device), a bind file is
// read only up to sidecar_max_bytes and must hold a plausible id.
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
inline constexpr std::string_view marker_prefix = "velto-ts-";

// A bind file holding more than this is no wrapper's.
inline constexpr std::size_t sidecar_max_bytes = 1024;

// A bind file still empty (its wrapper is writing it) is left this long, then removed.
inline constexpr std::chrono::seconds empty_bind_grace{10};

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

// One pass over `dir`: the start sidecars, then the bind sidecars, each in name order. A
// start sidecar gives a note and is removed (also when its name does not parse); a bind
// sidecar whose name parses gives a note when it holds a plausible id, and is removed, unless
// it is still empty and younger than empty_bind_grace (then it waits for the next pass); one
// whose name does not parse stays. Entries that are not regular files of ours give nothing
// and are removed (never followed). Blocking; never fails: a directory that cannot be read
// gives nothing.
std::vector<SidecarNote> take_sidecars(const std::filesystem::path& dir,
                                       std::chrono::system_clock::time_point now);

// Removes every start, bind and "velto-ts-" entry in `dir` (not directories): what a program
// run with this one's process id left behind. Blocking; failures are ignored.
void clear_sidecars(const std::filesystem::path& dir);

}  // namespace velto::tracker::watcher
