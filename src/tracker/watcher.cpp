#include "tracker/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "log/logging.hpp"
#include "platform/file_times.hpp"
#include "platform/no_links.hpp"
#include "platform/user_dirs.hpp"
#include "rt/runtime.hpp"
#include "tracker/detail/json_fields.hpp"
#include "tracker/detail/logger.hpp"
#include "tracker/detail/regular_file.hpp"
#include "tracker/detail/session_paths.hpp"
#include "tracker/detail/sidecars.hpp"
#include "tracker/detail/transcript_root.hpp"
#include "util/json_depth.hpp"
#include "velto_core/utf8.hpp"

namespace velto::tracker::watcher {

namespace {}  // namespace

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;
using types::TrackerEvent;

namespace {

// Files gone from a walk that are remembered, and how many of them with their reading state
// (a Claude transcript's state holds up to 200 uuids).
constexpr std::size_t gone_cap = 4096;
constexpr std::size_t gone_states_cap = 64;

// A transcript is read this much at a time.
constexpr std::size_t read_piece = std::size_t{1} << 20;

// Deeper than this below a root the walk does not look (the agents use four levels).
constexpr int max_walk_depth = 16;

// The OpenCode poller's memory of parts is emptied past this many entries.
constexpr std::size_t seen_parts_max = 10000;

std::string display_name(const fs::path& path) {
  return velto_core::lossy_utf8(path.filename().string());
}

// The line's "cwd", else its "payload"."cwd", when a string.
std::optional<std::string> line_cwd(const json& line) {
  if (auto cwd = optional_string(line, "cwd")) return cwd;
  if (const json* payload = object_field(line, "payload")) return optional_string(*payload, "cwd");
  return std::nullopt;
}

// The JSON values of the lines that hold one: valid UTF-8, nested within the guard's limit.
// Blank lines are passed over; the other lines are skipped and counted in `skipped`.
std::vector<json> parse_lines(const std::vector<std::string>& lines, std::size_t& skipped) {
  std::vector<json> values;
  for (const auto& line : lines) {
    if (velto_core::trim_unicode_space(line).empty()) continue;
    json value = velto_core::is_valid_utf8(line) ? util::parse_json_or_discard(line)
                                                 : json(json::value_t::discarded);
    if (value.is_discarded()) {
      ++skipped;
    } else {
      values.push_back(std::move(value));
    }
  }
  return values;
}

// Whether `path` is `root` or lies below it, by their components.
bool lies_below(const fs::path& path, const fs::path& root) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

std::int64_t now_ms() { return types::millis_since_epoch(std::chrono::system_clock::now()); }

TrackerEvent session_start_event(std::string timestamp, std::string agent, std::string session_id,
                                 std::optional<std::string> cwd,
                                 std::optional<std::string> parent) {
  return TrackerEvent{std::move(timestamp),
                      std::move(agent),
                      std::move(session_id),
                      "session_start",
                      types::json_text({{"type", "session_start"}}),
                      std::move(cwd),
                      std::move(parent)};
}

}  // namespace

Paths paths_in(const fs::path& home, std::optional<fs::path> sidecars,
               std::vector<fs::path> shell_writable) {
  return Paths{home / ".claude" / "projects", home / ".codex" / "sessions",
               home / ".local" / "share" / "opencode" / "opencode.db", std::move(sidecars),
               std::move(shell_writable)};
}

std::string chrono_now_iso() { return types::now_iso8601(); }

Watcher::Watcher(Paths paths, std::optional<std::string> cwd_filter, Sender sender)
    : paths_(std::move(paths)),
      filter_(std::move(cwd_filter)),
      sender_(std::move(sender)),
      opencode_position_{now_ms()} {}

void Watcher::start() {
  // First, so that a wrapper of this session that is already writing is not undone later.
  if (paths_.sidecar_dir) clear_sidecars(*paths_.sidecar_dir);
  if (!filter_) {
    log::warn(logger(), "no session directory: the agent tracker follows only the sidecars");
    return;
  }
  register_existing_files();
  log::debug(logger(), "tracker: watching recent session files",
             {{"count", registered_.size()}, {"cwd", *filter_}});
}

Watcher::Listing Watcher::walk(const fs::path& root) {
  Listing listing;
  TranscriptRoot opened = open_transcript_root(root, paths_.shell_writable);
  if (opened.refused && refused_roots_.insert(root).second) {
    log::warn(logger(), "tracker: not following a transcript root; that agent is not tracked",
              {{"root", root}, {"why", *opened.refused}});
  }
  listing.root = std::move(opened.fd);
  if (listing.root) walk_dir(listing.root.get(), root, fs::path(), 0, listing);
  return listing;
}

void Watcher::walk_dir(int dir, const fs::path& root, const fs::path& relative, int depth,
                       Listing& listing) {
  std::vector<std::pair<std::string, unsigned char>> entries;
  {
    util::OwnedFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    DIR* stream = copy ? ::fdopendir(copy.get()) : nullptr;
    if (stream == nullptr) return;
    copy.release();
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") entries.emplace_back(name, entry->d_type);
    }
    ::closedir(stream);
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, type] : entries) {
    const fs::path below = relative / name;
    if (fs::path(name).extension() != ".jsonl") {
      if (depth >= max_walk_depth || (type != DT_DIR && type != DT_UNKNOWN)) continue;
      // Entered only as itself: a link to a directory is not a directory here.
      const util::OwnedFd sub = platform::open_child_dir(dir, name.c_str());
      if (sub) walk_dir(sub.get(), root, below, depth + 1, listing);
      continue;
    }
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      // A link, FIFO or device named like a transcript is not one, and is never opened.
      listing.refused.insert(root / below);
      if (refused_.insert(root / below).second) {
        log::debug(logger(), "tracker: skipping a transcript that is not a regular file",
                   {{"path", root / below}});
      }
      continue;
    }
    listing.found.push_back(
        {root / below,
         below,
         {platform::mtime_ns(st), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}});
  }
}

void Watcher::forget_missing(const fs::path& root, const Listing& listing) {
  std::set<fs::path> seen;
  for (const Found& f : listing.found) seen.insert(f.path);
  const auto gone = [&](const fs::path& path) {
    return lies_below(path, root) && !seen.contains(path);
  };
  for (const auto& [path, key] : keys_) {
    if (!gone(path)) continue;
    Gone kept{.key = key, .registered = registered_.contains(path), .order = ++gone_order_};
    if (auto file = files_.find(path); file != files_.end()) {
      pending_bytes_ -= file->second.lines.pending.size();
      file->second.lines.drop_pending();
      kept.state = std::move(file->second);
    }
    if (auto cwd = cwd_states_.find(path); cwd != cwd_states_.end()) kept.cwd = cwd->second;
    gone_.insert_or_assign(path, std::move(kept));
  }
  const auto has_state = [](const auto& entry) { return entry.second.state.has_value(); };
  const auto drop_oldest = [&](auto&& among) {
    auto oldest = gone_.end();
    for (auto it = gone_.begin(); it != gone_.end(); ++it) {
      if (among(*it) && (oldest == gone_.end() || it->second.order < oldest->second.order)) {
        oldest = it;
      }
    }
    if (oldest != gone_.end()) gone_.erase(oldest);
  };
  while (gone_.size() > gone_cap) drop_oldest([](const auto&) { return true; });
  while (static_cast<std::size_t>(std::ranges::count_if(gone_, has_state)) > gone_states_cap) {
    drop_oldest(has_state);
  }
  std::erase_if(files_, [&](const auto& entry) {
    if (!gone(entry.first)) return false;
    pending_bytes_ -= entry.second.lines.pending.size();
    return true;
  });
  std::erase_if(keys_, [&](const auto& entry) { return gone(entry.first); });
  std::erase_if(cwd_states_, [&](const auto& entry) { return gone(entry.first); });
  std::erase_if(registered_, gone);
  std::erase_if(refused_, [&](const fs::path& path) {
    return lies_below(path, root) && !listing.refused.contains(path);
  });
}

void Watcher::restore_gone(const Found& found) {
  const auto it = gone_.find(found.path);
  if (it == gone_.end()) return;
  Gone kept = std::move(it->second);
  gone_.erase(it);
  // Another file under the name, or the file changed meanwhile: read as a new one.
  if (kept.key != found.key) return;
  keys_[found.path] = kept.key;
  if (kept.state) files_.insert_or_assign(found.path, std::move(*kept.state));
  if (kept.cwd) cwd_states_[found.path] = *kept.cwd;
  if (kept.registered) registered_.insert(found.path);
}

std::size_t Watcher::pending_of(const fs::path& path) const {
  const auto it = files_.find(path);
  return it == files_.end() ? 0 : it->second.lines.pending.size();
}

void Watcher::bound_pending() {
  while (pending_bytes_ > pending_total_cap) {
    const auto longest = std::max_element(files_.begin(), files_.end(), [](auto& a, auto& b) {
      return a.second.lines.pending.size() < b.second.lines.pending.size();
    });
    const std::size_t bytes = longest == files_.end() ? 0 : longest->second.lines.pending.size();
    if (bytes == 0) {
      pending_bytes_ = 0;
      return;
    }
    longest->second.lines.drop_pending();
    pending_bytes_ -= bytes;
    log::warn(
        logger(), "tracker: dropped an unfinished transcript line to bound memory",
        {{"file", display_name(longest->first)}, {"bytes", bytes}, {"cap", pending_total_cap}});
  }
}

FileState Watcher::new_file_state(const fs::path& path, Kind kind, const fs::path& root) const {
  FileState state;
  state.kind = kind;
  if (kind == Kind::claude) {
    auto ids = parse_claude_session_path(path, root);
    claude::ClaudeParseState parse;
    parse.session_id = std::move(ids.session_id);
    parse.parent_session_id = std::move(ids.parent_session_id);
    state.parse = std::move(parse);
  } else {
    codex::CodexParseState parse;
    const std::string stem = path.stem().string();
    parse.session_id = velto_core::is_valid_utf8(stem) ? stem : "unknown";
    state.parse = std::move(parse);
  }
  return state;
}

void Watcher::register_existing_files() {
  const std::int64_t cutoff_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          (std::chrono::system_clock::now() - recent_window).time_since_epoch())
          .count();
  std::map<fs::path, std::optional<std::string>> cwds;
  for (const auto& [root, kind] :
       {std::pair{paths_.claude_root, Kind::claude}, std::pair{paths_.codex_root, Kind::codex}}) {
    const Listing listing = walk(root);
    for (const Found& f : listing.found) {
      // An older transcript is not read now; once it changes it is read as a new one.
      keys_[f.path] = f.key;
      if (f.key.mtime_ns < cutoff_ns) continue;
      FileState state = new_file_state(f.path, kind, root);
      state.offset = f.key.size;
      json first = json(json::value_t::discarded);
      if (auto file = open_regular_below(listing.root.get(), f.relative)) {
        state.offset = static_cast<std::uint64_t>(file->st.st_size);
        const auto line = read_first_line(file->fd.get(), line_cap);
        if (line && velto_core::is_valid_utf8(*line)) first = util::parse_json_or_discard(*line);
      }
      std::optional<std::string> cwd = line_cwd(first);
      if (auto* parse = std::get_if<codex::CodexParseState>(&state.parse)) {
        const json* payload = object_field(first, "payload");
        if (const std::string* id = payload ? string_field(*payload, "id") : nullptr) {
          parse->session_id = *id;
        }
        parse->cwd = cwd;
      }
      log::debug(logger(), "tracker: registered transcript, seeking to its end",
                 {{"path", f.path}, {"bytes", state.offset}, {"cwd", cwd.value_or("?")}});
      cwds[f.path] = std::move(cwd);
      files_.insert_or_assign(f.path, std::move(state));
    }
  }
  for (const auto& [path, cwd] : cwds) {
    CwdState decided = CwdState::matched;
    if (filter_) {
      decided = !cwd                          ? CwdState::undecided
                : cwd_matches(*cwd, *filter_) ? CwdState::matched
                                              : CwdState::ignored;
    }
    cwd_states_[path] = decided;
    registered_.insert(path);
  }
}

bool Watcher::tick() {
  if (sender_.is_closed()) return false;
  if (filter_) {
    scan_root(paths_.claude_root, Kind::claude);
    scan_root(paths_.codex_root, Kind::codex);
  }
  take_sidecars();
  return poll_opencode();
}

void Watcher::scan_root(const fs::path& root, Kind kind) {
  Listing listing = walk(root);
  forget_missing(root, listing);
  std::vector<Found>& found = listing.found;
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.key.mtime_ns < b.key.mtime_ns; });
  for (const Found& f : found) {
    if (!keys_.contains(f.path)) restore_gone(f);
    auto known = keys_.find(f.path);
    if (known != keys_.end() && known->second == f.key) continue;
    keys_[f.path] = f.key;
    const auto state = cwd_states_.find(f.path);
    if (state != cwd_states_.end() && state->second == CwdState::ignored) continue;
    // What is left unread is read at the next tick, changed or not.
    const std::size_t before = pending_of(f.path);
    const bool read_all = process_file(listing.root.get(), f, kind, root);
    pending_bytes_ = pending_bytes_ - before + pending_of(f.path);
    bound_pending();
    if (!read_all) keys_.erase(f.path);
  }
}

bool Watcher::process_file(int root_fd, const Found& found, Kind kind, const fs::path& root) {
  const fs::path& path = found.path;
  auto file = open_regular_below(root_fd, found.relative);
  if (!file) return true;
  const auto size = static_cast<std::uint64_t>(file->st.st_size);
  const bool known = files_.contains(path);
  FileState& state = files_.try_emplace(path, new_file_state(path, kind, root)).first->second;
  if (state.offset >= size) return true;
  CwdState& cwd = cwd_states_.try_emplace(path, CwdState::undecided).first->second;
  if (cwd == CwdState::undecided && !filter_) cwd = CwdState::matched;

  const std::string name = display_name(path);
  const bool registered = registered_.contains(path);
  bool early_pending = !known && kind == Kind::claude;
  std::optional<json> first_value;
  bool closed = false;
  std::size_t queued = 0;
  std::size_t skipped = 0;
  const std::uint64_t end = std::min(size, state.offset + tick_read_budget);
  std::string piece(read_piece, '\0');
  std::vector<std::string> lines;
  while (state.offset < end && cwd != CwdState::ignored) {
    const std::int64_t n =
        read_at(file->fd.get(), state.offset, piece.data(),
                static_cast<std::size_t>(std::min<std::uint64_t>(read_piece, end - state.offset)));
    if (n <= 0) return true;  // a read error, or the file shrank meanwhile
    state.offset += static_cast<std::uint64_t>(n);
    lines.clear();
    if (const std::size_t dropped =
            state.lines.feed(std::string_view(piece.data(), static_cast<std::size_t>(n)), lines)) {
      log::warn(logger(), "tracker: dropped transcript lines longer than the cap",
                {{"file", name}, {"count", dropped}, {"cap", line_cap}});
    }
    if (closed) continue;
    const std::vector<json> values = parse_lines(lines, skipped);

    if (cwd == CwdState::undecided) {
      for (const json& value : values) {
        if (const auto line = line_cwd(value)) {
          cwd = cwd_matches(*line, *filter_) ? CwdState::matched : CwdState::ignored;
          break;
        }
      }
      if (cwd == CwdState::ignored) break;
    }

    if (early_pending && !first_value && !values.empty()) first_value = values.front();
    if (early_pending && cwd == CwdState::matched) {
      early_pending = false;
      const json& first = first_value ? *first_value : json(json::value_t::discarded);
      const json* fork = object_field(first, "forkedFrom");
      if (fork && string_field(*fork, "sessionId")) {
        log::debug(logger(), "tracker: skipping early session_start for fork file",
                   {{"file", name}});
      } else {
        const std::string* stamp = string_field(first, "timestamp");
        const auto& parse = std::get<claude::ClaudeParseState>(state.parse);
        log::debug(logger(), "tracker: early session_start for new file", {{"file", name}});
        (void)send(session_start_event(stamp && !stamp->empty() ? *stamp : types::now_iso8601(),
                                       "claude", parse.session_id, line_cwd(first),
                                       parse.parent_session_id));
      }
    }

    for (const json& value : values) {
      std::vector<TrackerEvent> events = std::visit(
          [&](auto& parse) {
            if constexpr (std::is_same_v<std::decay_t<decltype(parse)>, claude::ClaudeParseState>) {
              return claude::parse_line(value, parse);
            } else {
              return codex::parse_line(value, parse);
            }
          },
          state.parse);
      for (TrackerEvent& event : events) {
        if (registered && event.event_type == "session_start") event.event_type = "session_info";
        const rt::TrySend sent = send(event);
        if (sent == rt::TrySend::ok) {
          ++queued;
        } else if (sent == rt::TrySend::full) {
          log::debug(logger(), "tracker channel full, dropping event");
        } else {
          closed = true;  // the rest of this read is lost, as it would be once sent
          break;
        }
      }
      if (closed) break;
    }
  }
  if (skipped > 0) {
    log::debug(logger(), "tracker: skipped transcript lines that are not JSON",
               {{"count", skipped}, {"file", name}});
  }
  if (queued > 0) {
    log::debug(logger(), "tracker: events from file", {{"count", queued}, {"file", name}});
  }
  return cwd == CwdState::ignored || state.offset >= size;
}

void Watcher::take_sidecars() {
  if (!paths_.sidecar_dir) return;
  for (SidecarNote& note :
       watcher::take_sidecars(*paths_.sidecar_dir, std::chrono::system_clock::now())) {
    const bool bind = note.kind == SidecarNote::Kind::bind;
    if (bind && note.name.agent == "opencode") opencode_sessions_.insert(note.session_id);
    json data = {{"inst", note.name.instance}, {"shell_id", note.name.shell_id}};
    (void)send(TrackerEvent{chrono_now_iso(), note.name.agent, std::move(note.session_id),
                            bind ? "session_bind" : "agent_start", types::json_text(data), filter_,
                            std::nullopt});
  }
}

bool Watcher::poll_opencode() {
  if (!filter_) return true;
  // A link or a FIFO planted where the database belongs is not read.
  struct stat st {};
  if (::lstat(paths_.opencode_db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  opencode::PollResult result =
      opencode::poll_db(paths_.opencode_db, filter_, opencode_position_, seen_part_ids_,
                        message_snapshots_, announced_children_);
  opencode_position_ = std::move(result.next);
  if (seen_part_ids_.size() > seen_parts_max) seen_part_ids_.clear();
  std::size_t queued = 0;
  for (const TrackerEvent& event : result.events) {
    if (opencode_sessions_.insert(event.session_id).second) {
      log::debug(logger(), "tracker: early session_start for new opencode session",
                 {{"session", event.session_id}});
      (void)send(session_start_event(event.timestamp, "opencode", event.session_id, event.cwd,
                                     std::nullopt));
    }
    const rt::TrySend sent = send(event);
    if (sent == rt::TrySend::ok) {
      ++queued;
    } else if (sent == rt::TrySend::full) {
      log::debug(logger(), "tracker channel full, dropping opencode event");
    } else {
      return false;
    }
  }
  if (queued > 0) log::debug(logger(), "tracker: events from opencode.db", {{"count", queued}});
  return true;
}

rt::TrySend Watcher::send(const TrackerEvent& event) {
  velto_core::proto::ClientUpdate update;
  *update.mutable_agent_event() = event.to_proto();
  return sender_.try_send(std::move(update));
}

std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point deadline,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::steady_clock::duration period) {
  deadline += period;
  if (now > deadline) {
    const auto behind = now - deadline;
    deadline += ((behind + period - std::chrono::steady_clock::duration(1)) / period) * period;
  }
  return deadline;
}

asio::awaitable<void> run_tracker(Setup setup, Sender sender) {
  const std::optional<fs::path> home = platform::home_dir();
  if (!home) {
    log::warn(logger(), "could not determine home directory, tracker disabled");
    co_return;
  }
  // Shared with the blocking pool's thread: a tick that is running when the runtime shuts down
  // keeps the state alive until it ends.
  auto watcher = std::make_shared<Watcher>(
      paths_in(*home, std::move(setup.sidecar_dir), std::move(setup.shell_writable)),
      std::move(setup.cwd_filter), std::move(sender));
  auto start = [watcher] { watcher->start(); };
  co_await rt::run_blocking(std::move(start));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now();
  while (true) {
    auto tick = [watcher] { return watcher->tick(); };
    const bool go_on = co_await rt::run_blocking(std::move(tick));
    if (!go_on) co_return;
    deadline = next_tick(deadline, std::chrono::steady_clock::now(), setup.period);
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace velto::tracker::watcher
