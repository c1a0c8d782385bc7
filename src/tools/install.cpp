#include "tools/install.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "diagnostic/store.hpp"
#include "log/logging.hpp"
#include "platform/user_dirs.hpp"
#include "tools/detail/logger.hpp"
#include "tools/dirs.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/safe_file.hpp"
#include "util/shell_quote.hpp"
#include "velto_core/process.hpp"
#include "velto_core/utf8.hpp"

namespace velto::tools {

namespace fs = std::filesystem;
using velto_core::ProcessResult;

namespace {

bool applies(InstallOs os, std::string_view running) {
  switch (os) {
    case InstallOs::MacOs:
      return running == "macos";
    case InstallOs::Linux:
      return running == "linux";
    case InstallOs::Any:
      return true;
  }
  return false;
}

bool is_system_manager(std::string_view manager) {
  return manager == "apt" || manager == "pacman" || manager == "dnf" || manager == "snap";
}

// The debug form of an optional exit code.
std::string exit_text(const ProcessResult& result) {
  return result.exit_code ? fmt::format("Some({})", *result.exit_code) : "None";
}

fs::path framework_dir(const fs::path& data_dir) { return data_dir / "oh-my-zsh"; }

// Tool binaries run to tens of megabytes; far past the settings files' cap, still a bound.
constexpr std::size_t max_binary_bytes = std::size_t{1} << 30;

// Copies the program PATH finds under `bin` into bin_dir/bin, replacing whatever is there
// (a link itself, never the file behind it) so that no reader sees half a binary.
void copy_from_path(std::string_view bin, const fs::path& bin_dir) {
  const auto source = locate_in_path(bin, /*executable=*/true);
  if (!source) throw Error(fmt::format("{} not found on PATH", bin));
  struct stat st {};
  if (::stat(source->c_str(), &st) != 0) {
    throw Error(fmt::format("reading {}", source->string()),
                std::system_error(errno, std::generic_category()));
  }
  const auto content = util::read_file_if_exists(*source, max_binary_bytes);
  if (!content) throw Error(fmt::format("{} disappeared", source->string()));
  util::write_file_atomic(bin_dir / bin, *content, st.st_mode & 0777);
}

// A directory only this user can enter, for one downloaded installer; removed afterwards.
class PrivateTempDir {
 public:
  PrivateTempDir() {
    std::string templ = (fs::temp_directory_path() / "velto-install-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      throw Error("creating a private download directory",
                  std::system_error(errno, std::generic_category()));
    }
    path_ = templ;
  }
  ~PrivateTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A stopped install starts no further step: the program is ending, or the user gave up.
void throw_if_stopped(std::string_view id, const std::stop_token& stop) {
  if (stop.stop_requested()) throw Error(fmt::format("install of {} stopped", id));
}

// Why a step that exited 0 does not count: what it had to leave behind is not there.
std::optional<std::string> missing_result(const ToolSpec& tool, const InstallMethod& method,
                                          const fs::path& bin_dir, const fs::path& data_dir) {
  std::error_code ec;
  if (tool.id == "oh_my_zsh") {
    const fs::path file = framework_dir(data_dir) / "oh-my-zsh.sh";
    if (fs::is_regular_file(file, ec)) return std::nullopt;
    return fmt::format("{} is missing after the install", file.string());
  }
  const std::string_view bin = binary_name(tool);
  const fs::path target = bin_dir / bin;
  if (fs::is_regular_file(target, ec)) return std::nullopt;
  // A system package manager installs system-wide; detection copies it in later.
  if (is_system_manager(method.manager) && find_in_path(bin)) return std::nullopt;
  return fmt::format("{} is missing after the install", target.string());
}

// The failure of a finished step, or nothing when it succeeded. What the installer printed
// goes into the logs as remote text: the recipes run scripts fetched from the network.
std::optional<std::string> step_failure(const ProcessResult& result, const ToolSpec& tool,
                                        const InstallMethod& method, const fs::path& bin_dir,
                                        const fs::path& data_dir) {
  if (!result.success()) return console::escape_remote(velto_core::lossy_utf8(result.err));
  return missing_result(tool, method, bin_dir, data_dir);
}

// A script recipe; true when it installed the tool. Throws when sh cannot be started.
bool run_script(const ToolSpec& tool, const InstallMethod& method, const fs::path& bin_dir,
                const fs::path& data_dir, const detail::Installer& installer) {
  log::info(logger(), "running script-based install", {{"tool_id", tool.id}});
  std::optional<PrivateTempDir> temp;
  std::optional<std::string> failure;
  try {
    temp.emplace();
    if (tool.id == "oh_my_zsh") {
      const fs::path parent = framework_dir(data_dir).parent_path();
      platform::create_dirs(parent.empty() ? fs::path(".") : parent, 0777);
    }
  } catch (const std::exception& e) {
    failure = error_chain(e);  // fails this recipe only, like a command that fails
  }
  if (!failure) {
    const auto command =
        detail::script_command(tool, method, bin_dir, data_dir, temp->path() / "installer.sh");
    failure = step_failure(installer.run(command), tool, method, bin_dir, data_dir);
  }
  if (!failure) {
    installer.record("info", "tools", fmt::format("{}: script install succeeded", tool.id));
    log::info(logger(), "script install succeeded", {{"tool_id", tool.id}});
    return true;
  }
  installer.record("warn", "tools",
                   fmt::format("{}: script install failed: {}", tool.id, *failure));
  log::warn(logger(), "script install failed", {{"tool_id", tool.id}, {"stderr", *failure}});
  return false;
}

// A package-manager recipe; true when it installed the tool. Throws when sh cannot be
// started.
bool run_manager(const ToolSpec& tool, const InstallMethod& method, const ShellCommand& command,
                 const fs::path& bin_dir, const fs::path& data_dir,
                 const detail::Installer& installer) {
  const std::string text = command_text(command);
  installer.record("info", "tools",
                   fmt::format("{}: running {} install: {}", tool.id, method.manager, text));
  log::info(logger(), "running install command",
            {{"tool_id", tool.id}, {"manager", method.manager}, {"cmd", text}});
  const ProcessResult result = installer.run(command);
  const std::string out = console::escape_remote(velto_core::lossy_utf8(result.out));
  const auto failure = step_failure(result, tool, method, bin_dir, data_dir);
  if (!failure) {
    installer.record("info", "tools",
                     fmt::format("{}: {} install succeeded", tool.id, method.manager));
    log::info(logger(), "install succeeded",
              {{"tool_id", tool.id}, {"manager", method.manager}, {"stdout", out}});
    return true;
  }
  const std::string code = exit_text(result);
  installer.record(
      "warn", "tools",
      fmt::format("{}: {} install failed (exit {}): {}", tool.id, method.manager, code, *failure));
  log::warn(logger(), "install failed, trying next method",
            {{"tool_id", tool.id},
             {"manager", method.manager},
             {"exit_code", code},
             {"stderr", *failure},
             {"stdout", out},
             {"timed_out", result.timed_out}});
  return false;
}

}  // namespace

namespace detail {

Installer default_installer(std::stop_token stop) {
  return {build_os,
          [stop](const ShellCommand& command) {
            return run_shell_command(command, install_time_limit, stop);
          },
          [](std::string_view level, std::string_view category, std::string_view message) {
            diagnostic::dlog(level, category, message);
          },
          stop};
}

std::optional<ShellCommand> manager_command(const InstallMethod& method, std::string_view bin,
                                            const fs::path& bin_dir, const fs::path& data_dir) {
  const std::string package = util::shell_quote(method.package);
  const std::string name = util::shell_quote(bin);
  const std::string manager(method.manager);
  if (manager == "cargo") {
    const fs::path root = bin_dir.parent_path();
    if (root.empty() || bin_dir == bin_dir.root_path()) return std::nullopt;
    std::string script = "cargo install " + package;
    std::string_view extra = method.extra;
    while (!extra.empty()) {
      const auto space = extra.find(' ');
      if (space != 0) script += " " + util::shell_quote(extra.substr(0, space));
      if (space == std::string_view::npos) break;
      extra.remove_prefix(space + 1);
    }
    return ShellCommand{script + R"( --root "$1")", {root.string()}, {}};
  }
  if (manager == "brew") {
    const std::string install_and_copy = "brew install " + package +
                                         R"cmd( && cp -f "$(brew --prefix)"/bin/)cmd" + name +
                                         R"( "$1"/)" + name;
    if (method.extra == "keep") return ShellCommand{install_and_copy, {bin_dir.string()}, {}};
    // A formula the user had before stays installed.
    return ShellCommand{"had=0; brew list --formula " + package + " >/dev/null 2>&1 && had=1; " +
                            install_and_copy + R"( && { [ "$had" = 1 ] || brew uninstall )" +
                            package + "; }",
                        {bin_dir.string()},
                        {}};
  }
  if (manager == "go") {
    return ShellCommand{R"(mkdir -p "$1" && GOBIN="$1" go install )" + package +
                            R"( && mv -f "$1"/)" + name + R"( "$2"/)" + name,
                        {(data_dir / "go" / "bin").string(), bin_dir.string()},
                        {}};
  }
  if (manager == "pipx") {
    return ShellCommand{R"(PIPX_HOME="$1" PIPX_BIN_DIR="$2" pipx install --force )" + package,
                        {(data_dir / "pipx").string(), bin_dir.string()},
                        {}};
  }
  // System package managers: sudo never prompts on the user's terminal.
  if (manager == "apt") return ShellCommand{"sudo -n apt-get install -y " + package, {}, {}};
  if (manager == "pacman") return ShellCommand{"sudo -n pacman -S --noconfirm " + package, {}, {}};
  if (manager == "dnf") return ShellCommand{"sudo -n dnf install -y " + package, {}, {}};
  if (manager == "snap") return ShellCommand{"sudo -n snap install " + package, {}, {}};
  return std::nullopt;
}

ShellCommand script_command(const ToolSpec& tool, const InstallMethod& method,
                            const fs::path& bin_dir, const fs::path& data_dir,
                            const fs::path& download) {
  ShellCommand command{std::string(method.extra), {bin_dir.string(), download.string()}, {}};
  if (tool.id == "oh_my_zsh") {
    command.env = {"RUNZSH=no", "CHSH=no", "KEEP_ZSHRC=yes",
                   "ZSH=" + framework_dir(data_dir).string()};
  }
  return command;
}

bool install_tool(std::string_view id, const Installer& installer) {
  const ToolSpec* tool = find_tool(id);
  if (tool == nullptr) {
    const std::string shown = console::escape_remote(id);  // a viewer's words
    installer.record("warn", "tools", "install requested for unknown tool: " + shown);
    log::warn(logger(), "install requested for unknown tool", {{"tool_id", shown}});
    return false;
  }
  throw_if_stopped(id, installer.stop);
  const fs::path data_dir = velto_data_dir();
  const fs::path bin_dir = data_dir / "bin";
  platform::create_dirs(bin_dir, 0777);
  log::info(logger(), "starting tool install",
            {{"tool_id", id},
             {"os", installer.os},
             {"velto_bin", bin_dir},
             {"methods", tool->install_methods.size()}});

  const std::string_view bin = binary_name(*tool);
  if (tool->detect.kind != ToolDetect::Kind::Path && !bin.empty() && find_in_path(bin) &&
      !is_in_velto_bin(bin)) {
    log::info(logger(), "copying global binary to velto dir",
              {{"tool_id", id}, {"bin_name", bin}, {"velto_bin", bin_dir}});
    try {
      copy_from_path(bin, bin_dir);
      installer.record("info", "tools", fmt::format("{}: copied global binary to velto dir", id));
      log::info(logger(), "copied global binary successfully", {{"tool_id", id}});
      return true;
    } catch (const std::exception& e) {
      const std::string why = error_chain(e);
      installer.record("warn", "tools",
                       fmt::format("{}: failed to copy global binary: {}", id, why));
      log::warn(logger(), "failed to copy global binary, falling back to install",
                {{"tool_id", id}, {"stderr", why}});
    }
  }

  for (const InstallMethod& method : tool->install_methods) {
    throw_if_stopped(id, installer.stop);
    if (!applies(method.os, installer.os)) {
      log::debug(logger(), "skipping install method (wrong OS)",
                 {{"tool_id", id}, {"manager", method.manager}});
      continue;
    }
    if (method.manager == "script") {
      if (run_script(*tool, method, bin_dir, data_dir, installer)) return true;
      continue;
    }
    if (!find_in_path(method.check)) {
      log::debug(logger(), "package manager not found, skipping",
                 {{"tool_id", id}, {"manager", method.manager}, {"check", method.check}});
      continue;
    }
    const auto command = manager_command(method, bin, bin_dir, data_dir);
    if (!command) continue;
    if (run_manager(*tool, method, *command, bin_dir, data_dir, installer)) return true;
  }
  throw_if_stopped(id, installer.stop);
  throw Error(fmt::format("no available install method succeeded for {}", id));
}

bool auto_copy_global_binary(std::string_view id, std::string_view bin_name,
                             const fs::path& bin_dir, const Recorder& record) {
  log::info(logger(), "auto-copying global binary to velto bin",
            {{"tool_id", id}, {"bin_name", bin_name}});
  try {
    copy_from_path(bin_name, bin_dir);
  } catch (const std::exception& e) {
    const std::string why = error_chain(e);
    record("warn", "tools", fmt::format("{}: auto-copy of {} failed: {}", id, bin_name, why));
    log::warn(logger(), "auto-copy failed",
              {{"tool_id", id}, {"bin_name", bin_name}, {"error", why}});
    return false;
  }
  record("info", "tools", fmt::format("{}: auto-copied {} to velto bin", id, bin_name));
  log::info(logger(), "auto-copy succeeded", {{"tool_id", id}, {"bin_name", bin_name}});
  return true;
}

}  // namespace detail

bool install_tool(std::string_view id, std::stop_token stop) {
  return detail::install_tool(id, detail::default_installer(std::move(stop)));
}

bool install_tool_task(std::string id, std::stop_token stop) {
  return install_tool(id, std::move(stop));
}

bool auto_copy_global_binary(std::string_view id, std::string_view bin_name,
                             const fs::path& bin_dir) {
  return detail::auto_copy_global_binary(id, bin_name, bin_dir, detail::default_installer().record);
}

}  // namespace velto::tools
