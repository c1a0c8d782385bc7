#pragma once
// Installs catalog tools into the program's own bin directory: a copy of a binary the user
// already has on PATH, else the tool's recipes in order until one works.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tools/catalog.hpp"
#include "tools/detail/shell_command.hpp"
#include "velto_core/process.hpp"

namespace velto::tools {

// Installs the tool `id`: true when installed, false when the catalog does not know the id
// (nothing runs then). Throws velto::Error when the bin directory cannot be made, when sh
// cannot be started, "install of <id> stopped" once `stop` is requested (the running step is
// ended, no further step starts), or "no available install method succeeded for <id>". Blocks
// until its commands have ended.
bool install_tool(std::string_view id, std::stop_token stop = {});

// The blocking-pool body of an install request: install_tool on its own copy of the id.
bool install_tool_task(std::string id, std::stop_token stop);

// Copies the program PATH finds under `bin_name` into `bin_dir`; false after a warning when
// that fails. Never throws. Creates no directory.
bool auto_copy_global_binary(std::string_view id, std::string_view bin_name,
                             const std::filesystem::path& bin_dir);

namespace detail {

// The system whose recipes apply, fixed when the program is built.
#if defined(__APPLE__)
inline constexpr std::string_view build_os = "macos";
#else
inline constexpr std::string_view build_os = "linux";
#endif

// Long enough for a cargo build from source; a hung installer is killed after it.
inline constexpr std::chrono::minutes install_time_limit{30};

// Runs one step; throws velto::Error when it cannot be started.
using StepRunner = std::function<velto_core::ProcessResult(const ShellCommand&)>;
// Records a diagnostic event: level, category, message.
using Recorder = std::function<void(std::string_view, std::string_view, std::string_view)>;

struct Installer {
  std::string_view os = build_os;  // "macos" or "linux"
  StepRunner run;
  Recorder record;
  std::stop_token stop;  // once requested, no further step starts
};

// run_shell_command with install_time_limit and `stop`, diagnostic::dlog, build_os.
Installer default_installer(std::stop_token stop = {});

bool install_tool(std::string_view id, const Installer& installer);
bool auto_copy_global_binary(std::string_view id, std::string_view bin_name,
                             const std::filesystem::path& bin_dir, const Recorder& record);

// The step of a package-manager recipe; nothing for a manager without one, or for cargo
// when the bin directory has no parent.
std::optional<ShellCommand> manager_command(const InstallMethod& method, std::string_view bin,
                                            const std::filesystem::path& bin_dir,
                                            const std::filesystem::path& data_dir);

// The step of a script recipe; `download` is the private file its installer goes to.
ShellCommand script_command(const ToolSpec& tool, const InstallMethod& method,
                            const std::filesystem::path& bin_dir,
                            const std::filesystem::path& data_dir,
                            const std::filesystem::path& download);

}  // namespace detail

}  // namespace velto::tools
