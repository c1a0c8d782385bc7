#pragma once
// The agent tracker: one task beside the interactive session that, every two seconds, looks
// at what the AI coding agents working in the session's directory have written (Claude Code
// transcripts, Codex session files, the OpenCode database) and at the sidecars the agent
// wrappers of this session's shells leave, and tries each new event on the controller's
// outgoing channel without waiting: a full channel drops the event, so a slow server never
// holds the tracker.
//
// The agents' directories and the sidecar directory can be written by sandboxed shells, so
// every read is bounded: files are opened only as regular files, transcripts are read from
// the last offset in bounded pieces and cut into lines no longer than line_cap, and every line
// is parsed through the JSON depth guard. A shell may replace a transcript root, or any
// directory below it, with a link to a place it cannot read itself; so a link on the way to a
// root is followed only when it is the user's own and lies where no sandboxed shell can write
// (transcript_root.hpp), and everything below a root is reached through its descriptor, never
// through a link.
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "rt/channel.hpp"
#include "tracker/claude.hpp"
#include "tracker/codex.hpp"
#include "tracker/line_buffer.hpp"
#include "tracker/opencode.hpp"
#include "tracker/types.hpp"
#include "util/fd.hpp"
#include "velto_core/proto.hpp"

namespace velto::tracker::watcher {

using Sender = rt::Sender<velto_core::proto::ClientUpdate>;

// Transcripts modified this recently when the tracker starts are followed from their end.
inline constexpr std::chrono::seconds recent_window{7200};

// At most this much of one transcript is read in one tick; the rest waits for the next.
inline constexpr std::uint64_t tick_read_budget = std::uint64_t{64} << 20;

// The incomplete last lines of all transcripts together are held up to this many bytes; past
// it the longest is dropped as a line over line_cap is. Each may reach line_cap, and a shell
// can leave any number of transcripts ending in one.
inline constexpr std::size_t pending_total_cap = 2 * line_cap;

enum class Kind { claude, codex };

enum class CwdState { undecided, matched, ignored };

// One transcript file.
struct FileState {
  Kind kind = Kind::claude;
  std::uint64_t offset = 0;  // bytes consumed
  LineBuffer lines;          // the incomplete last line
  std::variant<claude::ClaudeParseState, codex::CodexParseState> parse;
};

struct Paths {
  std::filesystem::path claude_root;  // ~/.claude/projects
  std::filesystem::path codex_root;   // ~/.codex/sessions
  std::filesystem::path opencode_db;  // ~/.local/share/opencode/opencode.db
  // The session's, one directory per shell in it; none: no sidecars followed.
  std::optional<std::filesystem::path> sidecar_dir;
  // Where a sandboxed shell can write, as canonical paths: a link there is never followed to
  // a transcript root.
  std::vector<std::filesystem::path> shell_writable;
};

Paths paths_in(const std::filesystem::path& home, std::optional<std::filesystem::path> sidecars,
               std::vector<std::filesystem::path> shell_writable = {});

// What the main flow starts the tracker with.
struct Setup {
  // The session's directory; transcripts and OpenCode sessions elsewhere are not reported.
  // None: only the sidecars are followed (every agent on the machine would match otherwise).
  std::optional<std::string> cwd_filter;
  // This session's, one directory per shell in it; none: not followed.
  std::optional<std::filesystem::path> sidecar_dir;
  // The places a sandboxed shell can write (Paths::shell_writable).
  std::vector<std::filesystem::path> shell_writable;
  std::chrono::milliseconds period{2000};
};

// The tracker's whole state and its steps. Blocking file and database work: run on the
// blocking pool, one call at a time.
class Watcher {
 public:
  Watcher(Paths paths, std::optional<std::string> cwd_filter, Sender sender);

  // Removes what an earlier run with this process id left in the sidecar directory, then
  // registers the transcripts modified within recent_window (followed from their end).
  void start();

  // One pass: transcripts, start then bind sidecars, the OpenCode poll. False once the
  // outgoing channel is closed: nothing can be sent any more and the task ends.
  bool tick();

  // The transcripts read or registered; a file's entry, and all else kept of it, goes at the
  // first walk of its root that no longer finds it (to come back if the same file does, see
  // Gone).
  const std::map<std::filesystem::path, FileState>& files() const { return files_; }

 private:
  struct FileKey {
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileKey&) const = default;
  };
  // What was kept of a file that a walk no longer found. A walk can miss a file that is still
  // there (a directory it could not open just then, one moved away and back): when the same
  // file comes back unchanged it goes on where it was instead of being read again from its
  // start. Held for a bounded number of files, without the unfinished line.
  struct Gone {
    FileKey key;
    std::optional<FileState> state;
    std::optional<CwdState> cwd;
    bool registered = false;
    std::uint64_t order = 0;  // the oldest goes first past the bound
  };
  struct Found {
    std::filesystem::path path;      // the root joined with `relative`
    std::filesystem::path relative;  // below the root
    FileKey key;
  };
  // One walk of a root: its descriptor (empty when it is not a directory of ours) and the
  // transcripts found below it.
  struct Listing {
    util::OwnedFd root;
    std::vector<Found> found;
    std::set<std::filesystem::path> refused;  // named like transcripts, but not regular files
  };

  Listing walk(const std::filesystem::path& root);
  void walk_dir(int dir, const std::filesystem::path& root, const std::filesystem::path& relative,
                int depth, Listing& listing);
  // Forgets every file below `root` that its latest walk did not find, keeping a Gone of it.
  void forget_missing(const std::filesystem::path& root, const Listing& listing);
  // Takes back what a Gone kept of `found` when it is the same file, unchanged.
  void restore_gone(const Found& found);
  // Drops the longest incomplete lines until those of all files fit pending_total_cap.
  void bound_pending();
  std::size_t pending_of(const std::filesystem::path& path) const;
  void register_existing_files();
  void scan_root(const std::filesystem::path& root, Kind kind);
  // Reads what is new in one file, opened below the root's descriptor `root_fd`; true when it
  // was read to the size it had when opened.
  bool process_file(int root_fd, const Found& file, Kind kind, const std::filesystem::path& root);
  FileState new_file_state(const std::filesystem::path& path, Kind kind,
                           const std::filesystem::path& root) const;
  void take_sidecars();
  bool poll_opencode();
  rt::TrySend send(const types::TrackerEvent& event);

  Paths paths_;
  std::optional<std::string> filter_;
  Sender sender_;
  std::map<std::filesystem::path, FileState> files_;
  std::map<std::filesystem::path, FileKey> keys_;
  std::map<std::filesystem::path, CwdState> cwd_states_;
  std::set<std::filesystem::path> registered_;
  std::set<std::filesystem::path> refused_;        // not regular files, reported once
  std::set<std::filesystem::path> refused_roots_;  // roots not opened, reported once
  std::map<std::filesystem::path, Gone> gone_;
  std::uint64_t gone_order_ = 0;
  std::size_t pending_bytes_ = 0;  // in all files' LineBuffer::pending
  opencode::ReadPosition opencode_position_;
  opencode::SeenParts seen_part_ids_;
  opencode::MessageSnapshots message_snapshots_;
  opencode::AnnouncedChildren announced_children_;
  std::set<std::string> opencode_sessions_;
};

// The deadline of the tick after the one due at `deadline`, skipping the ticks missed by
// `now`: the next multiple of `period` after `deadline` that is not before `now`.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point deadline,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::steady_clock::duration period);

// The current time as the sidecar events carry it.
std::string chrono_now_iso();

// The task: without a home directory it logs a warning and ends; else it starts a Watcher and
// ticks every `setup.period` (the first tick at once) until the outgoing channel closes.
boost::asio::awaitable<void> run_tracker(Setup setup, Sender sender);

}  // namespace velto::tracker::watcher
