/*
 * Turns error logs and hard crashes into JSON reports and posts them to a Sentry store endpoint. A
 * Client keeps scrubbed tags and a bounded list of breadcrumbs. Error and fatal logs become report
 * files in a folder, trimmed to max_stored_reports, which a background Sender posts and deletes.
 * For crashes the Client holds a locked pending file of release and tags, to which the signal
 * handler appends a signal line. The next init turns unlocked pending files into fatal reports.
 * init installs one process-wide client and its handlers, and the Guard it returns flushes and
 * restores them.
 */
#include "log/crash_report.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "platform/user_dirs.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/hex.hpp"
#include "util/safe_file.hpp"
#include "velto_core/constants.hpp"

namespace fs = std::filesystem;

namespace velto::log::crash_report {

namespace {

// Pending files are named crash-<pid>-<8 hex digits>.pending, and only names with both this prefix
// and this suffix are picked up.
constexpr std::string_view crash_prefix = "crash-";
constexpr std::string_view crash_suffix = ".pending";
constexpr std::string_view report_suffix = ".json";
// A crash file holds a few short lines; one larger than this was not written by a crash.
constexpr std::size_t max_crash_file_bytes = 64 * 1024;

// Wall-clock milliseconds since the epoch, used for breadcrumb times, report times and file names.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
    case Level::fatal:
      return "fatal";
  }
  // Reached only for a value outside the enumerators, which is reported as error.
  return "error";
}

// Falls back to std::random_device when RAND_bytes fails, so a name is always produced. 16 bytes
// make the 32-hex-digit event id.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // Report names need to be distinct, not secret.
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  return util::hex_encode(raw);
}

// One line of the crash file: no line breaks inside a value.
std::string one_line(std::string_view text) {
  std::string out(text);
  // Both CR and LF become spaces. The reader splits the crash file on LF, so a break inside a
  // value would start a false key=value line.
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return out;
}

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      // Other numbers get a generic name; the number itself still appears in the message.
      return "signal";
  }
}

nlohmann::json report_json(Level level, std::string_view origin, std::string_view message,
                           std::string_view release, const std::map<std::string, std::string>& tags,
                           const std::deque<Breadcrumb>& breadcrumbs, std::int64_t timestamp_ms) {
  nlohmann::json crumbs = nlohmann::json::array();
  for (const Breadcrumb& b : breadcrumbs) {
    // Times go out as seconds with a fraction: 1500 ms becomes 1.5.
    crumbs.push_back({{"timestamp", static_cast<double>(b.timestamp_ms) / 1000.0},
                      {"level", level_name(b.level)},
                      {"category", b.category},
                      {"message", b.message}});
  }
  nlohmann::json tag_object = nlohmann::json::object();
  for (const auto& [key, value] : tags) tag_object[key] = value;
  // Only the message is scrubbed here. Tags and breadcrumb messages were already scrubbed when
  // set_tag and record_log stored them.
  return {{"event_id", random_hex(16)},
          {"timestamp", static_cast<double>(timestamp_ms) / 1000.0},
          {"platform", "native"},
          {"level", level_name(level)},
          {"logger", std::string(origin)},
          {"message", {{"formatted", scrub(message)}}},
          {"release", std::string(release)},
          {"tags", tag_object},
          {"breadcrumbs", {{"values", crumbs}}}};
}

// Writes the report into the folder. Names sort by time, then by `sequence` (reports of one
// process within one millisecond).
fs::path store_report(const fs::path& folder, const nlohmann::json& report,
                      std::int64_t timestamp_ms, std::uint64_t sequence) {
  // The first 8 hex digits of the event id keep names distinct when time and sequence match.
  const std::string id = report.at("event_id").get<std::string>();
  // For example, 123 ms and sequence 5 give 0000000000000123-000005-<8 hex>.json. Zero padding
  // makes the byte order of names follow time, and a negative time is written as 0.
  const fs::path file =
      folder / fmt::format("{:016}-{:06}-{}{}", std::max<std::int64_t>(timestamp_ms, 0),
                           sequence % 1000000, id.substr(0, 8), report_suffix);
  // Mode 0600 keeps reports readable by the owner only.
  util::write_file_atomic(
      file, report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
  return file;
}

std::vector<fs::path> reports_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // An iteration error ends the listing quietly, and what was found so far is returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Hidden names are skipped, and so is a bare ".json".
    if (name.size() > report_suffix.size() && name.ends_with(report_suffix) &&
        name.front() != '.') {
      out.push_back(it->path());
    }
  }
  // Sorted by path, which the naming scheme makes oldest first.
  std::sort(out.begin(), out.end());
  return out;
}

void trim_reports(const fs::path& folder) {
  auto reports = reports_in(folder);
  std::error_code ec;
  // Removes from the front, the oldest, until max_stored_reports remain. If the limit were 10,
  // twelve reports would lose the first two.
  for (std::size_t i = 0; i + max_stored_reports < reports.size(); ++i) fs::remove(reports[i], ec);
}

// ---- fatal signals --------------------------------------------------------------------------

constexpr std::array<int, 5> fatal_signals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The crash file descriptor as the signal handler reads it, or -1 when there is none.
volatile std::sig_atomic_t crash_fd = -1;

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // Gives up on an error or a zero-length write, and the caller learns nothing of it.
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Async-signal-safe: formats the number by hand and only calls write and raise.
void on_fatal_signal(int sig) {
  const int fd = crash_fd;
  if (fd >= 0) {
    // Builds "signal=<number>\n". Digits come least significant first and are copied back in
    // reverse: 15 yields '5','1', which becomes "15".
    char line[32] = "signal=";
    std::size_t len = 7;
    char digits[12];
    std::size_t n = 0;
    int value = sig;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && n < sizeof digits);
    while (n > 0) line[len++] = digits[--n];
    line[len++] = '\n';
    write_all(fd, line, len);
  }
  // SA_RESETHAND put the default action back: the raised signal ends the process.
  ::raise(sig);
}

// Process-wide state behind init: the published client, every client init has made, the handlers
// in place before init, and the alternate signal stack.
struct ProcessState {
  // Read without locking by every free log call. It is null before init and after the Guard ends.
  std::atomic<Client*> client{nullptr};
  // Released clients stay alive: a late log call on another thread may still hold one.
  std::vector<std::unique_ptr<Client>> clients;
  // Indexed like fatal_signals, so restore_handlers can put each one back.
  std::array<struct sigaction, fatal_signals.size()> previous{};
  std::terminate_handler previous_terminate = nullptr;
  std::vector<char> alt_stack;
};

// Never destroyed, so that logging from static destructors finds it intact.
ProcessState& process_state() {
  static ProcessState& state = *new ProcessState;
  return state;
}

void on_terminate() {
  ProcessState& state = process_state();
  // Acts only while a client is published; otherwise it goes straight on to the previous handler.
  if (Client* client = state.client.load()) {
    std::string what = "std::terminate called";
    if (const std::exception_ptr e = std::current_exception())
      what += " after an uncaught exception: " + error_chain(e);
    try {
      // Stores the report on this thread. Exceptions are swallowed so that terminate still reaches
      // abort.
      client->capture(Level::fatal, "velto", what);
    } catch (...) {
    }
    // Removes the pending file and detaches the handler's descriptor, so the SIGABRT from abort
    // does not produce a second report on the next run.
    client->close_crash_file();
  }
  // abort follows in case the previous handler returns.
  if (state.previous_terminate != nullptr) state.previous_terminate();
  std::abort();
}

void install_handlers(ProcessState& state) {
  // A stack of its own, so a stack overflow on the main thread still reaches the handler.
  state.alt_stack.resize(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
  stack_t ss{};
  ss.ss_sp = state.alt_stack.data();
  ss.ss_size = state.alt_stack.size();
  ::sigaltstack(&ss, nullptr);

  struct sigaction action {};
  action.sa_handler = &on_fatal_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND makes each handler run once, and SA_ONSTACK runs it on the alternate stack.
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
    ::sigaction(fatal_signals[i], &action, &state.previous[i]);
  }
  // Saved so on_terminate can chain to it and restore_handlers can reinstate it.
  state.previous_terminate = std::set_terminate(&on_terminate);
}

void restore_handlers(ProcessState& state) {
  for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
    ::sigaction(fatal_signals[i], &state.previous[i], nullptr);
  }
  std::set_terminate(state.previous_terminate);
}

}  // namespace

// Built once: the program name and version joined by '@'.
const std::string& release_name() {
  static const std::string name =
      fmt::format("{}@{}", velto_core::program_name, velto_core::version);
  return name;
}

// Makes three passes, each keeping what comes before a secret and putting [Filtered] in its place.
// They cover URL fragments after '#', values of key= and device_code= parameters, and values after
// names ending in token or authorization followed by ':' or '=', with an optional Bearer or Basic
// word.
std::string scrub(std::string_view text) {
  static const re2::RE2 url_fragment(R"re(([A-Za-z][A-Za-z0-9+.\-]*://[^\s#"'<>]*)#[^\s"'<>]*)re");
  static const re2::RE2 key_value(R"re((?i)((?:key|device_code)=)[^&\s"']*)re");
  static const re2::RE2 token_field(
      R"re((?i)([A-Za-z0-9_\-]*(?:token|authorization)"?\s*[:=]\s*"?)(?:(?:bearer|basic)\s+)?[^\s"',&]+)re");
  std::string out(text);
  re2::RE2::GlobalReplace(&out, url_fragment, R"(\1#[Filtered])");
  // For example, "key=abc&x=1" becomes "key=[Filtered]&x=1".
  re2::RE2::GlobalReplace(&out, key_value, R"(\1[Filtered])");
  re2::RE2::GlobalReplace(&out, token_field, R"(\1[Filtered])");
  return out;
}

// Creates the folder with mode 0700. Any failure, including an unknown config directory, gives
// nullopt instead of an exception.
std::optional<fs::path> default_folder() noexcept {
  try {
    const fs::path folder = platform::velto_config_dir() / "crash-reports";
    platform::create_dirs(folder, 0700);
    return folder;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Destination> destination(std::string_view endpoint) {
  constexpr std::string_view scheme = "https://";
  if (!endpoint.starts_with(scheme)) return std::nullopt;
  const std::string_view rest = endpoint.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view authority = rest.substr(0, slash);
  const std::size_t at = authority.find('@');
  // The key must not be empty, something must follow '@', and a key containing ':' is refused
  // below.
  if (at == std::string_view::npos || at == 0 || at + 1 == authority.size()) return std::nullopt;
  const std::string_view key = authority.substr(0, at);
  if (key.find(':') != std::string_view::npos) return std::nullopt;
  const std::string_view host = authority.substr(at + 1);
  std::string_view path = rest.substr(slash + 1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes were dropped, so .../7/ and .../7 name the same project. A path without a
  // slash is the whole project, with an empty prefix.
  const std::size_t last = path.rfind('/');
  const std::string_view project = last == std::string_view::npos ? path : path.substr(last + 1);
  const std::string_view prefix =
      last == std::string_view::npos ? std::string_view() : path.substr(0, last + 1);
  if (project.empty()) return std::nullopt;
  return Destination{
      fmt::format("https://{}/{}api/{}/store/", host, prefix, project),
      fmt::format("X-Sentry-Auth: Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}",
                  velto_core::program_name, velto_core::version, key)};
}

// ---- Client ---------------------------------------------------------------------------------

// Posts the folder's reports on a thread of its own, when asked, so no log call waits on the
// network.
struct Client::Sender {
  // The thread is the last member, so it starts only after every other member is built.
  Sender(Destination d, Post p, fs::path f, std::chrono::milliseconds t)
      : dest(std::move(d)), post(std::move(p)), folder(std::move(f)), timeout(t), thread([this] {
          loop();
        }) {}
  // Sets stop under the lock, wakes the loop and joins it. A pass already under way runs to its
  // end first.
  ~Sender() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_all();
    thread.join();
  }

  // Requests are counted, not flagged, so wait_done can tell whether a pass that began after this
  // request has finished.
  void request() {
    {
      std::lock_guard lock(mutex);
      ++requested;
    }
    wake.notify_all();
  }

  bool wait_done(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // True once every request made so far has been served, false when the limit runs out first.
    return done_cv.wait_for(lock, limit, [&] { return completed >= requested; });
  }

  void loop() {
    std::unique_lock lock(mutex);
    while (true) {
      // stop wins over pending work, so on shutdown unsent reports stay in the folder for a later
      // run.
      wake.wait(lock, [&] { return stop || completed < requested; });
      if (stop) return;
      // One pass serves every request up to this count: three requests made before it wakes are
      // all settled by one pass.
      const std::uint64_t target = requested;
      lock.unlock();
      // Posting runs unlocked, so request and wait_done never wait on the network. A report is
      // deleted only when post returns true, so a failed one is tried again on the next pass.
      for (const fs::path& file : reports_in(folder)) {
        std::optional<std::string> body;
        try {
          body = util::read_file_if_exists(file);
        } catch (...) {
        }
        if (body && post(dest, *body, timeout)) {
          std::error_code ec;
          fs::remove(file, ec);
        }
      }
      lock.lock();
      // Requests made during the pass stay above target, so the loop runs again.
      completed = target;
      done_cv.notify_all();
    }
  }

  Destination dest;
  Post post;
  fs::path folder;
  std::chrono::milliseconds timeout;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done_cv;
  std::uint64_t requested = 0;
  std::uint64_t completed = 0;
  bool stop = false;
  std::thread thread;  // last: starts once the rest is set
};

Client::Client(Options options) : options_(std::move(options)) {
  // Without a folder, without a post function, or with an endpoint that destination rejects, there
  // is no sender, and reports are only stored.
  if (options_.folder && options_.post) {
    if (auto dest = destination(options_.endpoint)) {
      sender_ = std::make_unique<Sender>(std::move(*dest), options_.post, *options_.folder,
                                         options_.shutdown_timeout);
    }
  }
}

Client::~Client() {
  // Closing removes the pending file, and resetting the sender stops and joins its thread.
  close_crash_file();
  sender_.reset();
}

void Client::set_tag(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  // Values are scrubbed on the way in, and the crash header is rewritten at once so that a later
  // crash carries the new tag.
  tags_[std::string(key)] = scrub(value);
  write_crash_header();
}

std::map<std::string, std::string> Client::tags() const {
  std::lock_guard lock(mutex_);
  return tags_;
}

void Client::record_log(Level level, std::string_view origin, std::string_view message) {
  // Debug messages are neither reported nor kept as breadcrumbs.
  if (level == Level::debug) return;
  // Captured before this message joins the breadcrumbs, so a report does not list its own message.
  // capture takes mutex_ itself, so the lock comes after it.
  if (level >= Level::error) capture(level, origin, message);
  std::lock_guard lock(mutex_);
  // The oldest crumb is dropped first, keeping at most max_breadcrumbs.
  if (breadcrumbs_.size() == max_breadcrumbs) breadcrumbs_.pop_front();
  breadcrumbs_.push_back(Breadcrumb{now_ms(), level, std::string(origin), scrub(message)});
}

std::optional<fs::path> Client::capture(Level level, std::string_view origin,
                                        std::string_view message) {
  // Without a folder nothing is stored or sent.
  if (!options_.folder) return std::nullopt;
  const std::int64_t when = now_ms();
  nlohmann::json report;
  std::uint64_t sequence;
  {
    std::lock_guard lock(mutex_);
    report = report_json(level, origin, message, options_.release, tags_, breadcrumbs_, when);
    // A per-client counter that orders, together with the time, reports written within the same
    // millisecond.
    sequence = reports_stored_++;
  }
  // Written outside the lock. The free functions catch what the write may throw.
  fs::path file = store_report(*options_.folder, report, when, sequence);
  trim_reports(*options_.folder);
  if (sender_) sender_->request();
  return file;
}

std::vector<Breadcrumb> Client::breadcrumbs() const {
  std::lock_guard lock(mutex_);
  return {breadcrumbs_.begin(), breadcrumbs_.end()};
}

std::vector<fs::path> Client::stored_reports() const {
  if (!options_.folder) return {};
  return reports_in(*options_.folder);
}

// init calls this before it opens the new crash file. crash_path_ is excluded, so a later call
// never reads this process's own file.
void Client::pick_up_crash_files() {
  if (!options_.folder) return;
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(*options_.folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(crash_prefix) && name.ends_with(crash_suffix) &&
        it->path() != crash_path_) {
      found.push_back(it->path());
    }
  }
  for (const fs::path& path : found) {
    // Every run passes here: a FIFO or device of that name must not hold it at the open.
    const util::OwnedFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) continue;
    struct stat st {};
    // Only regular files are read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The writer holds the lock while it lives: a file that is still locked is not a crash.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::string content;
    try {
      content = util::read_open_file(fd.get(), path, max_crash_file_bytes);
    } catch (const std::exception&) {
      // Not what a crash leaves (one that grew past the cap): dropped like a read one.
    }
    ::unlink(path.c_str());

    // A file without a release line keeps this client's release.
    std::string release = options_.release;
    std::map<std::string, std::string> tags;
    std::optional<int> sig;
    std::size_t pos = 0;
    while (pos < content.size()) {
      std::size_t eol = content.find('\n', pos);
      if (eol == std::string::npos) eol = content.size();
      const std::string_view line(content.data() + pos, eol - pos);
      pos = eol + 1;
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, eq);
      const std::string_view value = line.substr(eq + 1);
      if (key == "release") {
        release = std::string(value);
      } else if (key.starts_with("tag.")) {
        tags[std::string(key.substr(4))] = std::string(value);
      } else if (key == "signal") {
        int number = 0;
        // Non-digits are skipped: "1x1" reads as 11.
        for (const char c : value) number = c >= '0' && c <= '9' ? number * 10 + (c - '0') : number;
        sig = number;
      }
    }
    if (!sig) continue;  // ended without a fatal signal: nothing to report
    // The file's modification time, last moved by the handler's write, stands for the crash time.
    const std::int64_t when =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    const auto report = report_json(Level::fatal, "velto",
                                    fmt::format("fatal signal {} ({})", *sig, signal_name(*sig)),
                                    release, tags, {}, when);
    try {
      // Sequence 0 for every picked-up crash, which relies on time and event id to keep the names
      // apart.
      store_report(*options_.folder, report, when, 0);
    } catch (...) {
    }
  }
  trim_reports(*options_.folder);
  if (sender_) sender_->request();
}

void Client::flush(std::chrono::milliseconds timeout) {
  if (!sender_) return;
  sender_->request();
  // The wait is bounded, and reports not posted in time stay on disk.
  sender_->wait_done(timeout);
}

int Client::open_crash_file() {
  std::lock_guard lock(mutex_);
  // A second call returns the same descriptor.
  if (crash_fd_ >= 0) return crash_fd_;
  if (!options_.folder) return -1;
  const fs::path path = *options_.folder / fmt::format("{}{}-{}{}", crash_prefix, ::getpid(),
                                                       random_hex(4), crash_suffix);
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  ::flock(fd, LOCK_EX | LOCK_NB);
  crash_fd_ = fd;
  crash_path_ = path;
  write_crash_header();
  return fd;
}

void Client::close_crash_file() {
  std::lock_guard lock(mutex_);
  if (crash_fd_ < 0) return;
  // Detaches the handler's descriptor before closing it, so a late signal does not write to a
  // closed or reused descriptor.
  if (crash_fd == crash_fd_) crash_fd = -1;
  ::unlink(crash_path_.c_str());
  ::close(crash_fd_);
  crash_fd_ = -1;
}

// Called with mutex_ held. The file holds what a report of this process needs besides the
// signal, which the handler appends.
void Client::write_crash_header() {
  if (crash_fd_ < 0) return;
  std::string text = "release=" + one_line(options_.release) + "\n";
  for (const auto& [key, value] : tags_)
    text += "tag." + one_line(key) + "=" + one_line(value) + "\n";
  // Truncates and rewrites the whole header. If truncation fails, the old header stays.
  if (::ftruncate(crash_fd_, 0) == 0) write_all(crash_fd_, text.data(), text.size());
}

// ---- process-wide ---------------------------------------------------------------------------

Guard init(Options options) {
  ProcessState& state = process_state();
  Guard guard;
  // A second init while a client is active gets an inactive Guard, which does nothing when
  // destroyed.
  if (state.client.load() != nullptr) return guard;
  Client* client = state.clients.emplace_back(std::make_unique<Client>(std::move(options))).get();
  // Order matters: old crash files are collected first, then this run's file is opened, then the
  // handlers are installed, and only then is the client published.
  client->pick_up_crash_files();
  // -1 when no file could be opened, and the handler then writes nothing.
  crash_fd = client->open_crash_file();
  install_handlers(state);
  state.client.store(client);
  guard.active_ = true;
  return guard;
}

Guard::~Guard() {
  if (!active_) return;
  ProcessState& state = process_state();
  // The exchange lets only one Guard tear down, and new log calls stop reaching the client.
  Client* client = state.client.exchange(nullptr);
  if (client == nullptr) return;
  // Flushes first and restores handlers next. The crash file goes last, so a crash during the
  // flush is still recorded.
  client->flush(client->options().shutdown_timeout);
  restore_handlers(state);
  client->close_crash_file();
}

bool is_active() noexcept { return process_state().client.load() != nullptr; }

// The free functions do nothing before init and swallow every exception, so a log call never
// fails.
void set_tag(std::string_view key, std::string_view value) noexcept {
  if (Client* client = process_state().client.load()) {
    try {
      client->set_tag(key, value);
    } catch (...) {
    }
  }
}

void record_log(Level level, std::string_view origin, std::string_view message) noexcept {
  if (Client* client = process_state().client.load()) {
    try {
      client->record_log(level, origin, message);
    } catch (...) {
    }
  }
}

}  // namespace velto::log::crash_report
