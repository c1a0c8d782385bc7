#include "shell/hooks_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "log/logging.hpp"
#include "platform/no_links.hpp"
#include "platform/user_dirs.hpp"
#include "shell/detail/startup_files.hpp"
#include "shell/detail/wrappers.hpp"
#include "shell/runtime_dir.hpp"
#include "tools/atuin_config.hpp"
#include "tools/catalog.hpp"
#include "tools/compdump.hpp"
#include "tools/config.hpp"
#include "tools/dirs.hpp"
#include "tools/state_report.hpp"
#include "tools/suggestions.hpp"
#include "tools/zsh_render.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/private_dir.hpp"
#include "util/safe_file.hpp"

namespace velto::shell {

namespace fs = std::filesystem;
using util::OwnedFd;

namespace {

const log::Logger& logger() { return log::logger_of<"velto::shell">(); }

// The warm completion dump copied into a workspace is read at most this large.
constexpr std::size_t max_compdump_bytes = std::size_t{16} << 20;

using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what, int error_number) {
  throw Error(what, std::system_error(error_number, std::generic_category()));
}

// Opens the hooks directory at `path` if it is a real directory of ours nobody else may write.
OwnedFd open_own_dir(const fs::path& path, const std::string& what) {
  OwnedFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) fail(what, errno == ENOTDIR ? ELOOP : errno);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) fail(what, errno);
  if (st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw Error(what, Error("it belongs to someone else or others may write it"));
  }
  return dir;
}

// The hooks directory, made fresh under a name nobody had (hooks_dir_stem and random letters):
// nothing another user or an earlier shell left can stand in its place, and no other user can
// take its name first. The descriptor is opened at once, so that a later rename of the name
// does not redirect what is written.
std::pair<fs::path, OwnedFd> make_hooks_dir(const fs::path& tmp, std::uint32_t shell_id) {
  fs::path path;
  try {
    path = util::make_fresh_private_dir(tmp, hooks_dir_stem(::getpid(), shell_id));
  } catch (const std::exception& e) {
    throw Error("creating hooks directory", e);
  }
  OwnedFd dir = open_own_dir(path, "creating hooks directory " + path.string());
  return {std::move(path), std::move(dir)};
}

// The directory for data under <workspace>/.velto, made without following any link below the
// workspace (the shell can write there): what a shell put in the way is moved aside, with a
// warning; nothing when it cannot be made so.
OwnedFd workspace_dir(const fs::path& workspace, const fs::path& dir) {
  const fs::path relative = dir.lexically_relative(workspace);
  if (relative.empty() || *relative.begin() == "..") return OwnedFd();
  const OwnedFd root(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return OwnedFd();
  std::vector<fs::path> moved;
  OwnedFd made = platform::replace_dir_below(root.get(), relative, moved);
  for (const fs::path& aside : moved) {
    console::warn_user("sandbox", "not a directory, moved aside: " +
                                      console::escape_control((workspace / aside).string()));
  }
  return made;
}

// A data directory of the shell: below the workspace through the no-link walk (a failure
// there throws), elsewhere (the program's own data directory) with its parents.
void make_data_dir(const std::optional<fs::path>& workspace, bool sandboxed, const fs::path& dir) {
  if (sandboxed && workspace) {
    if (!workspace_dir(*workspace, dir)) {
      throw Error("creating " + dir.string(), Error("not a real directory below the workspace"));
    }
    return;
  }
  platform::create_dirs(dir, 0777);
}

// Scope directory names of 65 to 255 characters were once kept whole; such a scope's data now
// lives under its short name. The scope's first shell moves a real directory of the old name
// (never a link, never over one of the new name), so that its history is found again.
void move_long_scope_data(const HooksRequest& request) {
  const std::string old_name = tools::whole_scope_dir_name(request.history_scope);
  const std::string name = tools::scope_dir_name(request.history_scope);
  if (old_name == name || old_name.size() > NAME_MAX) return;
  const bool sandboxed = request.sandboxed && request.workspace;
  const fs::path zoxide =
      tools::zoxide_data_dir(request.workspace, request.history_scope, request.sandboxed);
  std::vector<fs::path> parents;
  if (sandboxed) {
    parents.push_back(zoxide.parent_path().parent_path());  // <workspace>/.velto/users
  } else {
    parents.push_back(zoxide.parent_path());
    parents.push_back(tools::atuin_history_db_path(request.workspace, request.history_scope, false)
                          .parent_path()
                          .parent_path());
  }
  for (const fs::path& parent : parents) {
    const OwnedFd dir =
        sandboxed
            ? workspace_dir(*request.workspace, parent)
            : OwnedFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    struct stat st {};
    if (::fstatat(dir.get(), old_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
#if defined(__linux__)
    const int moved =
        ::renameat2(dir.get(), old_name.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE);
#else
    const int moved = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                          ? (errno = EEXIST, -1)
                          : ::renameat(dir.get(), old_name.c_str(), dir.get(), name.c_str());
#endif
    if (moved != 0) {
      log::warn(logger(), "could not move a history scope to its short name",
                {{"dir", parent / old_name}, {"err", std::string(std::strerror(errno))}});
    } else {
      log::info(logger(), "moved a history scope to its short name",
                {{"from", parent / old_name}, {"to", parent / name}});
    }
  }
}

// Seeds <workspace>/.velto/zcompdump from the warm dump, unless something is there already
// (a link the shell planted included: it is never written through). Errors are ignored.
void seed_compdump(const fs::path& workspace) {
  const OwnedFd velto = workspace_dir(workspace, workspace / ".velto");
  if (!velto) return;
  struct stat st {};
  if (::fstatat(velto.get(), "zcompdump", &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
  std::optional<std::string> dump;
  try {
    dump = util::read_file_if_exists(tools::compdump_path(), max_compdump_bytes);
  } catch (const std::exception&) {
    return;
  }
  if (!dump) return;
  // O_EXCL: a link that appeared meanwhile is not followed either.
  const OwnedFd out(::openat(velto.get(), "zcompdump",
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return;
  std::string_view rest = *dump;
  while (!rest.empty()) {
    const ssize_t n = ::write(out.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  log::debug(logger(), "seeded sandbox zcompdump from warm cache");
}

// Links <hooks>/bin/<binary> to the program's copy of each managed tool the shell has, unless
// something of that name is there. Errors are ignored.
void link_tool_binaries(int bin, const tools::ToolState& state) {
  fs::path velto_bin;
  try {
    velto_bin = tools::velto_bin_dir();
  } catch (const std::exception&) {
    return;
  }
  for (const auto& id : state.in_velto_bin) {
    const tools::ToolSpec* tool = tools::find_tool(id);
    if (tool == nullptr || tool->detect.kind == tools::ToolDetect::Kind::Path) continue;
    const std::string name(tools::binary_name(*tool));
    const fs::path target = velto_bin / name;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) continue;
    if (::fstatat(bin, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
    (void)::symlinkat(target.c_str(), bin, name.c_str());
  }
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

struct Registry {
  std::mutex mu;
  std::vector<HooksEntry> entries;
  // How many set-ups of each directory have not been removed yet: a name set up again (a shell
  // id used twice, which a session never does) stays until the last of them is removed.
  std::map<fs::path, std::size_t> set_ups;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: set-ups may run while the program exits
  return *r;
}

void register_hooks_dir(const fs::path& dir, const tools::HooksToolTarget& target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  ++r.set_ups[dir];
  const auto same = std::find_if(r.entries.begin(), r.entries.end(),
                                 [&](const HooksEntry& e) { return e.dir == dir; });
  if (same != r.entries.end()) {
    same->target = target;
  } else {
    r.entries.push_back({dir, target});
  }
}

}  // namespace

std::string hooks_dir_stem(pid_t pid, std::uint32_t shell_id) {
  return fmt::format("velto-hooks-{}-{}-", pid, shell_id);
}

fs::path setup_hooks_with_scope(const HooksRequest& request, const tools::DetectTools& detect) {
  return setup_hooks_in(runtime_base_dir(), request, detect);
}

fs::path setup_hooks_in(const fs::path& tmp, const HooksRequest& request,
                        const tools::DetectTools& detect) {
  const std::uint32_t shell_id = request.shell_id;
  const auto start = Clock::now();
  sweep_once();
  // Progress lines at debug: at warn they would reach the user's terminal for every shell.
  log::debug(logger(), "cleanup done", {{"shell_id", shell_id}, {"elapsed_ms", ms_since(start)}});

  const std::string runtime =
      request.runtime_dir ? request.runtime_dir->string() : velto_runtime_dir().string();
  const auto [hooks, hooks_fd] = make_hooks_dir(tmp, shell_id);

  const bool sandboxed = request.sandboxed;
  const fs::path bin = hooks / "bin";
  const OwnedFd bin_fd = util::open_subdirectory(hooks_fd.get(), hooks, "bin");
  move_long_scope_data(request);
  const fs::path zoxide =
      tools::zoxide_data_dir(request.workspace, request.history_scope, sandboxed);
  make_data_dir(request.workspace, sandboxed, zoxide);

  if (sandboxed && request.workspace) seed_compdump(*request.workspace);

  const WrapperValues values{request.executable, request.server, runtime};
  std::vector<ScriptFile> scripts = agent_wrappers(values);
  for (auto& script : utility_wrappers(values)) scripts.push_back(std::move(script));
  for (const auto& script : scripts) {
    util::write_file_at(bin_fd.get(), bin, script.name.c_str(), script.text, 0755);
  }

  const tools::ToolConfig config = tools::read_tool_config();
  auto step = Clock::now();
  const tools::ToolState state = detect(config, sandboxed);
  log::debug(logger(), "detect_tools done",
             {{"shell_id", shell_id}, {"elapsed_ms", ms_since(step)}});
  link_tool_binaries(bin_fd.get(), state);

  step = Clock::now();
  const std::string tools_init = tools::render_zshrc_tools(config, state, sandboxed);
  StartupValues startup{
      .shell_id = shell_id,
      .hooks_dir = hooks.string(),
      .runtime_dir = runtime,
      .zoxide_dir = zoxide.string(),
      .sandboxed = sandboxed,
      .trusted = request.trusted,
      .suggestions = tools::render_zshrc_suggestions(state),
      .tool_state_line = tool_state_line(tools::osc_7340_report(state, config, sandboxed)),
  };
  log::debug(logger(), "render_zshrc_tools done",
             {{"shell_id", shell_id}, {"elapsed_ms", ms_since(step)}});
  log::info(logger(), "tool init blocks generated for shell",
            {{"shell_id", shell_id},
             {"detected", fmt::format("{}", fmt::join(state.detected, ","))},
             {"enabled", fmt::format("{}", fmt::join(state.enabled, ","))}});

  const std::vector<ScriptFile> files = startup_files(startup);
  util::write_file_at(hooks_fd.get(), hooks, files.front().name.c_str(), files.front().text, 0644);
  util::write_file_at(hooks_fd.get(), hooks, "tools-init.sh", tools_init, 0644);
  util::write_file_at(hooks_fd.get(), hooks, "tools-gen", "1", 0644);

  // The database and its folder are settled even without atuin: a reload after the viewer
  // installs it writes the config for this scope's database, and only the set-up knows the
  // workspace that the folder is made below without following a link.
  const fs::path db =
      tools::atuin_history_db_path(request.workspace, request.history_scope, sandboxed);
  if (db.has_parent_path()) make_data_dir(request.workspace, sandboxed, db.parent_path());
  const tools::HooksToolTarget target{sandboxed, db};
  if (contains(state.enabled, "atuin")) {
    const OwnedFd atuin = util::open_subdirectory(hooks_fd.get(), hooks, "atuin");
    util::write_file_at(atuin.get(), hooks / "atuin", "config.toml",
                        tools::render_atuin_config(config, db), 0644);
    log::debug(
        logger(), "wrote atuin config",
        {{"shell_id", shell_id}, {"db_path", db}, {"path", hooks / "atuin" / "config.toml"}});
  }
  tools::write_hooks_tool_target(hooks, target);

  for (std::size_t i = 1; i < files.size(); ++i) {
    util::write_file_at(hooks_fd.get(), hooks, files[i].name.c_str(), files[i].text, 0644);
  }
  register_hooks_dir(hooks, target);
  log::debug(logger(), "setup_hooks_with_scope complete",
             {{"shell_id", shell_id}, {"total_ms", ms_since(start)}});
  return hooks;
}

std::vector<HooksEntry> registered_hooks_dirs() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.entries;
}

namespace {

// Forgets `dir` (once its last set-up is removed, or at once with `all`) and removes it.
void remove_set_up(const fs::path& dir, bool all) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    const auto set_ups = r.set_ups.find(dir);
    if (set_ups == r.set_ups.end()) return;
    if (--set_ups->second > 0 && !all) return;
    r.set_ups.erase(set_ups);
    std::erase_if(r.entries, [&](const HooksEntry& e) { return e.dir == dir; });
  }
  const OwnedFd parent(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) remove_ours_at(parent.get(), dir.filename().c_str());
}

}  // namespace

void remove_hooks_dir(const fs::path& dir) { remove_set_up(dir, false); }

void remove_registered_hooks_dirs() {
  for (const auto& entry : registered_hooks_dirs()) remove_set_up(entry.dir, true);
}

std::vector<HooksReload> hot_reload_registered(const tools::DetectTools& detect) {
  std::vector<HooksReload> results;
  for (const auto& entry : registered_hooks_dirs()) {
    HooksReload result{entry.dir, std::nullopt, {}};
    try {
      result.gen = tools::hot_reload_tools_init(entry.dir.string(), entry.target, detect);
    } catch (const std::exception& e) {
      result.error = error_chain(e);
    }
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace velto::shell
