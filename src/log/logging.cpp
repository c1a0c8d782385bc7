/*
 * Routes log events from one spdlog logger per origin to two shared writers: a console writer on
 * standard error that applies its own origin filter, and a hand-over to the crash-report layer.
 * get builds each logger once, under the shared mutex, with both writers plus any added by
 * add_sink. It sets the logger's level to the lower of info and the console's level for that
 * origin, so the crash layer always sees info and above. install swaps the console settings,
 * re-levels every registered logger and makes "velto" the default, while emit formats fields only
 * after should_log passes.
 */
#include "log/logging.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "log/crash_report.hpp"
#include "util/ascii.hpp"
#include "util/console.hpp"
#include "velto_core/utf8.hpp"

namespace velto::log {

namespace {

using spdlog::level::level_enum;

// Only spaces and tabs are removed; other whitespace stays part of the item.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Matching ignores case; an unknown name gives nothing, which makes parse skip that directive.
std::optional<level_enum> parse_level(std::string_view text) {
  const std::string lower = util::ascii_lower(text);
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error" || lower == "err") return spdlog::level::err;
  if (lower == "critical") return spdlog::level::critical;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// origin "velto" covers "velto" and "velto::…", not "veltox".
bool covers(std::string_view directive, std::string_view origin) {
  // When the origin is shorter than the directive, substr returns the whole origin, which cannot
  // equal the longer directive, so the result is false.
  if (origin.substr(0, directive.size()) != directive) return false;
  return origin.size() == directive.size() || origin.substr(directive.size(), 2) == "::";
}

// Labels are padded to five characters so the columns line up; critical and off fall to "ERROR".
std::string_view level_label(level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

std::string_view level_colour(level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "\x1b[35m";
    case spdlog::level::debug:
      return "\x1b[34m";
    case spdlog::level::info:
      return "\x1b[32m";
    case spdlog::level::warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

// UTC via gmtime_r, with the sub-second part taken as the remainder in microseconds: 1.5 s after
// the epoch gives 1970-01-01T00:00:01.500000Z.
std::string timestamp(spdlog::log_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  const std::time_t secs = duration_cast<seconds>(since).count();
  const auto micros = duration_cast<microseconds>(since).count() % 1000000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// The console writer: its own origin filter, since the loggers pass on more than the console
// shows (the crash-report layer wants info and above).
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void set(const Settings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
  }
  level_enum level_for(std::string_view origin) {
    std::lock_guard lock(mutex_);
    return settings_.filter.level_for(origin);
  }

 protected:
  // base_sink calls this with mutex_ held, the same lock set() takes, so settings_ is read
  // consistently. The filter is needed because a logger passes info for the crash layer even when
  // the console shows only warn.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view origin(msg.logger_name.data(), msg.logger_name.size());
    if (msg.level < settings_.filter.level_for(origin)) return;
    const std::string text =
        console::escape_control(std::string_view(msg.payload.data(), msg.payload.size()));
    std::string line;
    if (settings_.colour) {
      line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", timestamp(msg.time),
                         level_colour(msg.level), level_label(msg.level), origin, text);
    } else {
      line =
          fmt::format("{} {} {}: {}\n", timestamp(msg.time), level_label(msg.level), origin, text);
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }

 private:
  // Until install runs, the console shows warn and above, with colour.
  Settings settings_{ConsoleFilter::parse("warn"), true};
};

// Hands every event that reaches it to the crash-report layer, whatever the console shows.
class CrashSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // err and critical become error; trace and debug become debug, which record_log ignores.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    using log::crash_report::Level;
    Level level = Level::debug;
    if (msg.level >= spdlog::level::err) {
      level = Level::error;
    } else if (msg.level == spdlog::level::warn) {
      level = Level::warning;
    } else if (msg.level == spdlog::level::info) {
      level = Level::info;
    }
    log::crash_report::record_log(level,
                                  std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                  std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// The sinks are created once and shared by every logger, so console settings changed through
// install reach all of them.
struct Shared {
  std::mutex mutex;  // serialises the making of loggers
  std::shared_ptr<ConsoleSink> console = std::make_shared<ConsoleSink>();
  std::shared_ptr<CrashSink> crash = std::make_shared<CrashSink>();
  std::vector<spdlog::sink_ptr> added;  // by add_sink
};

// A function-local static, built on first use, so loggers made before install still find the
// sinks.
Shared& shared() {
  static Shared s;
  return s;
}

// Loggers pass info and above for the crash-report layer, and more when the console wants it.
level_enum logger_level(Shared& s, std::string_view origin) {
  // The lower level is the more verbose one: a console level of warn gives info, and trace gives
  // trace.
  return std::min(spdlog::level::info, s.console->level_for(origin));
}

// Empty values are quoted so that they render as "" rather than as nothing after '='.
bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  return text.find_first_of(" \t\"=") != std::string_view::npos;
}

}  // namespace

namespace detail {

// Backslashes and quotes are escaped only once quoting is triggered: a b"c becomes "a b\"c", while
// a\b stays unquoted as is.
void render_text(std::string& out, std::string_view text) {
  if (!needs_quotes(text)) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace detail

Logger get(std::string_view origin) {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  const std::string name(origin);
  // A logger already in spdlog's registry is returned as it is, without re-applying sinks or
  // level.
  if (Logger existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{s.console, s.crash});
  for (const auto& sink : s.added) logger->sinks().push_back(sink);
  logger->set_level(logger_level(s, origin));
  spdlog::register_logger(logger);
  return logger;
}

void add_sink(const spdlog::sink_ptr& sink) {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.added.push_back(sink);
  spdlog::apply_all([&](const Logger& logger) { logger->sinks().push_back(sink); });
}

void remove_sink(const spdlog::sink_ptr& sink) {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  std::erase(s.added, sink);
  spdlog::apply_all([&](const Logger& logger) { std::erase(logger->sinks(), sink); });
}

std::string format_event(std::string_view message, Fields fields) {
  std::string out(message);
  for (const Field& field : fields) {
    out += ' ';
    out += field.key();
    out += '=';
    field.render_value(out);
  }
  return out;
}

void emit(const Logger& logger, spdlog::level::level_enum level, std::string_view message,
          Fields fields) {
  // Checking first means disabled events never pay for formatting their fields.
  if (!logger->should_log(level)) return;
  const std::string text = format_event(message, fields);
  logger->log(level, spdlog::string_view_t(text.data(), text.size()));
}

std::string console_filter_text(const std::optional<std::string>& filter_variable, bool quiet,
                                bool verbose) {
  // An invalid-UTF-8 value counts as absent; quiet is checked before verbose, so both together
  // give "error".
  if (filter_variable && velto_core::is_valid_utf8(*filter_variable)) return *filter_variable;
  if (quiet) return "error";
  if (verbose) return "info";
  return "warn";
}

ConsoleFilter ConsoleFilter::parse(std::string_view text) {
  ConsoleFilter filter;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    // With no comma left, the last item takes the rest of the text and the loop ends; empty items
    // such as those in "a,,b" are skipped.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) filter.default_level = *level;
      continue;
    }
    const std::string_view origin = trim(item.substr(0, eq));
    const auto level = parse_level(trim(item.substr(eq + 1)));
    if (!level) continue;
    // "=debug" with an empty origin sets the default level, just like a bare "debug".
    if (origin.empty()) {
      filter.default_level = *level;
    } else {
      filter.directives.push_back({std::string(origin), *level});
    }
  }
  return filter;
}

spdlog::level::level_enum ConsoleFilter::level_for(std::string_view origin) const {
  level_enum level = default_level;
  std::size_t best = 0;
  bool found = false;
  for (const Directive& d : directives) {
    // The longest covering origin wins; among equals the later directive.
    if (covers(d.origin, origin) && (!found || d.origin.size() >= best)) {
      level = d.level;
      best = d.origin.size();
      found = true;
    }
  }
  return level;
}

Settings settings_from(const std::optional<std::string>& spdlog_level,
                       const std::optional<std::string>& no_color, bool quiet, bool verbose) {
  // Only a non-empty, valid-UTF-8 NO_COLOR turns colour off; an empty or invalid value keeps it
  // on.
  const bool colour_off = no_color && !no_color->empty() && velto_core::is_valid_utf8(*no_color);
  return Settings{ConsoleFilter::parse(console_filter_text(spdlog_level, quiet, verbose)),
                  !colour_off};
}

void install(const Settings& settings) {
  Shared& s = shared();
  // The console is updated first because logger_level reads the console's new filter when
  // re-levelling.
  s.console->set(settings);
  {
    std::lock_guard lock(s.mutex);
    spdlog::apply_all(
        [&](const Logger& logger) { logger->set_level(logger_level(s, logger->name())); });
  }
  // get takes s.mutex itself, so it runs after the lock above is released; std::mutex is not
  // recursive.
  spdlog::set_default_logger(get("velto"));
}

}  // namespace velto::log
