#include "tracker/detail/sidecars.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "log/logging.hpp"
#include "platform/file_times.hpp"
#include "tracker/detail/logger.hpp"
#include "tracker/detail/regular_file.hpp"
#include "util/fd.hpp"
#include "velto_core/utf8.hpp"

namespace velto::tracker::watcher {

namespace {

constexpr std::size_t session_id_max = 200;

// At most `max` names of the open directory, sorted; the descriptor stays open.
std::vector<std::string> sorted_names(int dir, std::size_t max) {
  std::vector<std::string> names;
  util::OwnedFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy) return names;
  DIR* stream = ::fdopendir(copy.get());
  if (stream == nullptr) return names;
  copy.release();
  while (names.size() < max) {
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

// The shell id a shell's sidecar directory is named by: its decimal form exactly.
std::optional<std::uint32_t> shell_id_of(const std::string& name) {
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (ec != std::errc() || end != name.data() + name.size() || std::to_string(id) != name) {
    return std::nullopt;
  }
  return id;
}

// The directory `name` in `dir` when it is one of ours itself, never through a link.
util::OwnedFd open_own_dir_at(int dir, const std::string& name) {
  util::OwnedFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return {};
  return fd;
}

// Whether `name` in `dir` is a regular file of ours itself (not a link to one).
bool regular_of_ours(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == ::geteuid();
}

void remove(int dir, const std::string& name) { (void)::unlinkat(dir, name.c_str(), 0); }

// Removes what is not a note, an empty directory too; a directory with something in it stays.
void discard(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  (void)::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

enum class BindRead { id, wait, none };

// Reads the bind file `name`: its trimmed content when it holds a plausible id.
BindRead read_bind(int dir, const std::string& name, std::chrono::system_clock::time_point now,
                   std::string& id) {
  auto file = open_regular_at(dir, name.c_str());
  if (!file || file->st.st_uid != ::geteuid()) return BindRead::none;
  if (file->st.st_size == 0) {
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(platform::mtime_ns(file->st))));
    return now - modified < empty_bind_grace ? BindRead::wait : BindRead::none;
  }
  std::string text(sidecar_max_bytes + 1, '\0');
  const std::int64_t n = read_at(file->fd.get(), 0, text.data(), text.size());
  if (n < 0 || static_cast<std::size_t>(n) > sidecar_max_bytes) {
    log::debug(logger(), "tracker: bind sidecar unreadable or too large", {{"file", name}});
    return BindRead::none;
  }
  text.resize(static_cast<std::size_t>(n));
  id = std::string(velto_core::trim_unicode_space(text));
  if (!plausible_session_id(id)) {
    log::debug(logger(), "tracker: bind sidecar without a session id", {{"file", name}});
    return BindRead::none;
  }
  return BindRead::id;
}

}  // namespace

std::optional<SidecarName> parse_sidecar(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  const auto first_dash = rest.find('-');
  std::string_view shell = rest.substr(0, first_dash);
  if (shell.starts_with('+')) shell.remove_prefix(1);
  SidecarName out;
  if (shell.empty() ||
      !std::all_of(shell.begin(), shell.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(shell.data(), shell.data() + shell.size(), out.shell_id);
  if (ec != std::errc() || end != shell.data() + shell.size()) return std::nullopt;
  if (first_dash == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(first_dash + 1);
  const auto second_dash = rest.find('-');
  out.agent = std::string(rest.substr(0, second_dash));
  if (out.agent.empty()) return std::nullopt;
  if (second_dash != std::string_view::npos)
    out.instance = std::string(rest.substr(second_dash + 1));
  return out;
}

bool plausible_session_id(std::string_view id) {
  if (id.empty() || id.size() > session_id_max) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
  });
}

namespace {

// One pass over the sidecar directory `dir` of the shell `shell_id`: only notes that name that
// shell count, whatever else is there is removed.
void take_shell_sidecars(int dir, std::uint32_t shell_id, std::chrono::system_clock::time_point now,
                         std::vector<SidecarNote>& notes) {
  const std::vector<std::string> names = sorted_names(dir, sidecar_names_max);
  for (const auto& name : names) {
    if (!name.starts_with(start_prefix)) continue;
    if (velto_core::is_valid_utf8(name) && regular_of_ours(dir, name)) {
      auto parsed = parse_sidecar(name, start_prefix);
      if (parsed && parsed->shell_id == shell_id) {
        log::debug(
            logger(), "tracker: sidecar start",
            {{"agent", parsed->agent}, {"shell", parsed->shell_id}, {"inst", parsed->instance}});
        notes.push_back({SidecarNote::Kind::start, std::move(*parsed), {}});
      }
    }
    discard(dir, name);
  }
  for (const auto& name : names) {
    if (!name.starts_with(bind_prefix)) continue;
    auto parsed = velto_core::is_valid_utf8(name) ? parse_sidecar(name, bind_prefix) : std::nullopt;
    if (!parsed || parsed->shell_id != shell_id || !regular_of_ours(dir, name)) {
      discard(dir, name);
      continue;
    }
    std::string id;
    const BindRead read = read_bind(dir, name, now, id);
    if (read == BindRead::wait) continue;
    if (read == BindRead::id) {
      log::debug(logger(), "tracker: sidecar bind",
                 {{"agent", parsed->agent},
                  {"shell", parsed->shell_id},
                  {"inst", parsed->instance},
                  {"session", std::string_view(id).substr(0, 8)}});
      notes.push_back({SidecarNote::Kind::bind, std::move(*parsed), std::move(id)});
    }
    remove(dir, name);
  }
  for (const auto& name : names) {
    if (!name.starts_with(start_prefix) && !name.starts_with(bind_prefix)) discard(dir, name);
  }
}

}  // namespace

std::vector<SidecarNote> take_sidecars(const std::filesystem::path& run_dir,
                                       std::chrono::system_clock::time_point now) {
  std::vector<SidecarNote> notes;
  const util::OwnedFd run = open_own_dir(run_dir);
  if (!run) return notes;
  for (const auto& name : sorted_names(run.get(), sidecar_shells_max)) {
    const auto shell_id = shell_id_of(name);
    if (!shell_id) continue;
    const util::OwnedFd dir = open_own_dir_at(run.get(), name);
    if (dir) take_shell_sidecars(dir.get(), *shell_id, now, notes);
  }
  return notes;
}

void clear_sidecars(const std::filesystem::path& run_dir) {
  const util::OwnedFd run = open_own_dir(run_dir);
  if (!run) return;
  constexpr std::size_t all = std::numeric_limits<std::size_t>::max();
  for (const auto& shell : sorted_names(run.get(), all)) {
    if (!shell_id_of(shell)) continue;
    const util::OwnedFd dir = open_own_dir_at(run.get(), shell);
    if (!dir) continue;
    for (const auto& name : sorted_names(dir.get(), all)) discard(dir.get(), name);
  }
}

}  // namespace velto::tracker::watcher
