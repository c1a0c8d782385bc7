#include "tools/compdump.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "log/logging.hpp"
#include "platform/user_dirs.hpp"
#include "tools/detail/logger.hpp"
#include "tools/detect.hpp"
#include "tools/dirs.hpp"
#include "util/shell_quote.hpp"
#include "velto_core/process.hpp"

namespace velto::tools {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto fresh_for = std::chrono::seconds(86400);
// A framework that waits for input (an update prompt) must not hold a pool thread forever.
constexpr auto zsh_time_limit = std::chrono::milliseconds(120s);

fs::path cache_root() { return platform::cache_dir().value_or("/tmp") / "oh-my-zsh"; }

bool fresh(const fs::path& dump) {
  std::error_code ec;
  const auto modified = fs::last_write_time(dump, ec);
  if (ec) return false;  // missing or unreadable: stale
  const auto now = fs::file_time_type::clock::now();
  return modified > now || now - modified < fresh_for;
}

// The program's own framework copy, else the user's own installation.
std::optional<fs::path> framework_dir() {
  if (find_oh_my_zsh_dir()) return velto_data_dir() / "oh-my-zsh";
  const auto home = platform::home_dir();
  std::error_code ec;
  if (home && fs::exists(*home / ".oh-my-zsh" / "oh-my-zsh.sh", ec)) return *home / ".oh-my-zsh";
  return std::nullopt;
}

void warm(const fs::path& cache, const fs::path& dump) {
  if (fresh(dump)) {
    log::debug(logger(), "compdump is fresh, skipping warmup");
    return;
  }
  try {
    platform::create_dirs(cache, 0777);
  } catch (const std::exception&) {
    // zsh reports it, or the dump simply stays missing
  }
  const auto framework = framework_dir();
  if (!framework) {
    log::debug(logger(), "no oh-my-zsh found, skipping compdump warmup");
    return;
  }
  log::info(logger(), "warming compdump", {{"path", dump}});
  const std::string script =
      "export ZSH=" + util::shell_quote(framework->string()) + "\n" +
      "export ZSH_COMPDUMP=" + util::shell_quote(dump.string()) + "\n" +
      "export ZSH_CACHE_DIR=" + util::shell_quote(cache.string()) + "\n" +
      "ZSH_DISABLE_COMPFIX=true\nplugins=(git)\nsource \"$ZSH/oh-my-zsh.sh\"\n";
  try {
    velto_core::ProcessSpec spec{{"zsh", "-c", script}};
    spec.timeout = zsh_time_limit;
    velto_core::run_process(spec);
  } catch (const std::exception&) {
    // no zsh: the dump stays as it was
  }
  log::info(logger(), "compdump warmup complete");
}

}  // namespace

fs::path compdump_path() { return cache_root() / ".zcompdump"; }

void warm_compdump() {
  // Two warm-ups would race on one dump file: a second one leaves it to the first.
  static std::mutex running;
  std::unique_lock lock(running, std::try_to_lock);
  if (!lock.owns_lock()) {
    log::debug(logger(), "compdump warmup already running, skipping");
    return;
  }
  warm(cache_root(), compdump_path());
}

}  // namespace velto::tools
