#include "commands/update.hpp"

#include <fmt/format.h>

#include <boost/asio/detached.hpp>
#include <exception>
#include <iostream>

#include "platform/executable.hpp"
#include "update/cache.hpp"
#include "update/install.hpp"
#include "update/version.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "velto_core/constants.hpp"

namespace velto::commands {

namespace fs = std::filesystem;

namespace {

// Release notes keep their line breaks.
std::string notes_shown(std::string_view notes) {
  return console::escape_control(notes,
                                 {.max_bytes = console::remote_text_cap, .keep_line_feeds = true});
}

void print_notice(std::ostream& err, std::string_view newer) {
  err << "\n  " << console::paint("33", "\u2b06") << " Update available: v" << velto_core::version
      << " \u2192 v" << console::escape_remote(newer) << " \u2014 run "
      << console::paint("36", "`velto update`") << '\n';
  err.flush();
}

}  // namespace

fs::path running_executable() {
  fs::path path = platform::executable_path();
  if (!platform::is_running_executable(path)) {
    throw Error(fmt::format("{} is no longer the running program's file", path.string()));
  }
  return path;
}

void run_update(std::string_view server, bool check, std::ostream& out,
                const UpdateOptions& options) {
  const update::VersionManifest manifest = update::fetch_manifest(server, std::nullopt);
  if (!update::is_newer(manifest.version, velto_core::version)) {
    out << "  Already up to date (v" << velto_core::version << ").\n";
    out.flush();
    return;
  }
  out << "  Update available: v" << velto_core::version << " \u2192 v"
      << console::escape_remote(manifest.version) << '\n';
  if (!manifest.notes.empty()) out << "  " << notes_shown(manifest.notes) << '\n';
  out.flush();
  if (check) return;

  const auto artifact = manifest.cli.find(std::string(velto_core::target_triple));
  if (artifact == manifest.cli.end()) {
    throw Error(fmt::format("no artifact for platform {}", velto_core::target_triple));
  }
  out << "  Downloading...\n";
  out.flush();
  const update::DownloadedArchive archive =
      update::download_archive(artifact->second.url, options.archive_limit);
  // Byte for byte: the manifest gives lowercase digits, so an uppercase digest never matches.
  if (archive.sha256 != artifact->second.sha256) {
    throw Error(fmt::format("SHA256 mismatch: expected {}, got {}",
                            console::escape_remote(artifact->second.sha256), archive.sha256));
  }
  const std::string program = update::extract_binary_from_fd(
      archive.file.get(), velto_core::target_triple, options.archive);
  update::check_native_executable(program);
  fs::path executable;
  try {
    executable = options.executable();
  } catch (const std::exception& e) {
    throw Error("cannot determine current executable", e);
  }
  update::replace_executable(executable, program);
  update::save_cache(manifest.version);
  out << "  Updated to v" << console::escape_remote(manifest.version)
      << ". Restart to use the new version.\n";
  out.flush();
}

void check_for_update(std::string_view server, std::ostream& err, std::chrono::milliseconds timeout,
                      std::stop_token stop) {
  try {
    std::optional<std::string> newer = update::check_cache();
    if (!newer) {
      const update::VersionManifest manifest = update::fetch_manifest(server, timeout, stop);
      update::save_cache(manifest.version);
      if (update::is_newer(manifest.version, velto_core::version)) newer = manifest.version;
    }
    if (newer && !newer->empty()) print_notice(err, *newer);
  } catch (const std::exception&) {
    // The check never speaks of its own failures: the session matters, not the check.
  }
}

boost::asio::awaitable<void> background_update_check(std::string server) {
  auto check = [server = std::move(server)](std::stop_token stop) {
    check_for_update(server, std::cerr, background_check_timeout, std::move(stop));
  };
  co_await rt::run_blocking(std::move(check));
}

void start_background_update_check(const rt::Executor& ex, std::string server) {
  boost::asio::co_spawn(ex, background_update_check(std::move(server)), boost::asio::detached);
}

}  // namespace velto::commands
