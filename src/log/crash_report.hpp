#pragma once
// The crash-report client: keeps the last log events as breadcrumbs, turns error events,
// fatal signals and std::terminate into reports, and keeps the reports in a folder of the
// user's (files 0600, the newest 20). Reports are posted only when the build names an
// endpoint (an HTTPS URL "https://<public key>@<host>/<project id>"); otherwise they stay in
// the folder and nothing is sent. Every text is scrubbed of secrets before it is kept.
// Sending goes through the Post function the caller supplies (log/ is below transport/).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::log::crash_report {

enum class Level { debug, info, warning, error, fatal };

inline constexpr std::size_t max_breadcrumbs = 100;
inline constexpr std::size_t max_stored_reports = 20;

// "velto@0.4.3", made once per process.
const std::string& release_name();

// `text` with URL fragments, the values of key= and device_code= and of token headers and
// token fields replaced by "[Filtered]".
std::string scrub(std::string_view text);

// Where a report is posted: the store address and the authentication header of an endpoint.
struct Destination {
  std::string url;
  std::string auth_header;
};
// Nothing for an endpoint that is not an https URL with a key and a project.
std::optional<Destination> destination(std::string_view endpoint);

// Posts one report body to `destination` within `timeout`; true when the store accepted it (a
// 2xx reply). Blocking, called from the client's sending thread only. This layer has no
// network client of its own: start-up passes the HTTP client's.
using Post = std::function<bool(const Destination& destination, const std::string& body,
                                std::chrono::milliseconds timeout)>;

struct Options {
  std::string release;
  std::string endpoint;                         // empty: nothing is sent
  Post post;                                    // none: nothing is sent
  std::optional<std::filesystem::path> folder;  // none: reports are not kept
  std::chrono::milliseconds shutdown_timeout{2000};
};

// <user config dir>/velto/crash-reports, created 0700; none without a config directory.
std::optional<std::filesystem::path> default_folder() noexcept;

struct Breadcrumb {
  std::int64_t timestamp_ms = 0;
  Level level = Level::info;
  std::string category;  // the event's origin
  std::string message;
};

// One client: its tags, its breadcrumbs and its report folder. The process has one (init);
// tests make their own.
class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return options_; }

  void set_tag(std::string_view key, std::string_view value);
  std::map<std::string, std::string> tags() const;

  // info and warning become breadcrumbs; error becomes a stored report, then a breadcrumb;
  // debug is ignored.
  void record_log(Level level, std::string_view origin, std::string_view message);
  // Stores one report with the current tags and breadcrumbs; returns its file, if kept.
  std::optional<std::filesystem::path> capture(Level level, std::string_view origin,
                                               std::string_view message);
  std::vector<Breadcrumb> breadcrumbs() const;

  // The report files in the folder, oldest first.
  std::vector<std::filesystem::path> stored_reports() const;

  // Turns crash files that ended processes left in the folder into reports.
  void pick_up_crash_files();

  // With an endpoint: posts the stored reports, removing each one that was accepted, until
  // done or `timeout` passed. Without one: nothing.
  void flush(std::chrono::milliseconds timeout);

  // The file a fatal signal writes to: opened now, locked while this process lives, removed
  // by close_crash_file. Returns its descriptor, or -1 without a folder.
  int open_crash_file();
  void close_crash_file();

 private:
  struct Sender;
  void write_crash_header();

  Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> tags_;
  std::deque<Breadcrumb> breadcrumbs_;
  std::uint64_t reports_stored_ = 0;  // orders reports made in the same millisecond
  int crash_fd_ = -1;
  std::filesystem::path crash_path_;
  std::unique_ptr<Sender> sender_;
};

// ---- the process-wide client ----------------------------------------------------------------

// Held by start-up until it ends: releasing it posts what is queued (within the shutdown
// time-out), restores the signal handlers and removes this process's crash file.
class [[nodiscard]] Guard {
 public:
  Guard() = default;
  ~Guard();
  Guard(Guard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  Guard& operator=(Guard&&) = delete;

 private:
  friend Guard init(Options options);
  bool active_ = false;
};

// Starts the process-wide client: picks up crash files of earlier runs, opens this run's
// crash file and installs the handlers for fatal signals and std::terminate. Call once,
// from the main thread, before other threads exist.
Guard init(Options options);

bool is_active() noexcept;
// No-ops while no client is active.
void set_tag(std::string_view key, std::string_view value) noexcept;
void record_log(Level level, std::string_view origin, std::string_view message) noexcept;

}  // namespace velto::log::crash_report
