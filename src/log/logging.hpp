#pragma once
// Log events: one logger per module, named by its module path (the event's origin), writing
// to a console line on standard error and to the crash-report layer.
//
// How a module logs:
//
//   #include "log/logging.hpp"
//   namespace {
//   const log::Logger& logger() { return log::logger_of<"velto::terminal">(); }
//   }  // namespace
//
// A layer whose modules share one origin keeps that function in its `logger.hpp` instead
// (controller/detail/logger.hpp): the library is built in batches of sources, where two file-local
// functions of one name would collide.
//   ...
//   velto::log::warn(logger(), "failed to decrypt terminal input", {{"id", shell_id}, {"err", e}});
//
// The message is a fixed text; values go in named fields, rendered after it as key=value
// (text with spaces, quotes or '=' is quoted; an exception renders as its chain of causes).
// Fields are only formatted when the event is enabled. Never put secrets in either.
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.hpp"

namespace velto::log {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of one origin ("velto::controller"), made on first use; every logger shares the
// console writer and the crash-report hand-over.
Logger get(std::string_view origin);

// Adds `sink` to every logger, present and future, until remove_sink (tests read lines with
// it). Call while no other thread logs.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

// An origin as a template argument: logger_of<"velto::tools">().
template <std::size_t N>
struct OriginName {
  char text[N];
  constexpr OriginName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
};

// The logger of `Origin`, looked up once.
template <OriginName Origin>
const Logger& logger_of() {
  static const Logger l = get(Origin.text);
  return l;
}

// One named field of an event. It refers to its value, so it lives only within the log call.
class Field {
 public:
  template <class T>
  Field(std::string_view key, const T& value) : key_(key), value_(&value), render_(&render<T>) {}

  std::string_view key() const { return key_; }
  void render_value(std::string& out) const { render_(out, value_); }

 private:
  template <class T>
  static void render(std::string& out, const void* value);

  std::string_view key_;
  const void* value_;
  void (*render_)(std::string&, const void*);
};

using Fields = std::initializer_list<Field>;

// "message key=value key=value"
std::string format_event(std::string_view message, Fields fields);

void emit(const Logger& logger, spdlog::level::level_enum level, std::string_view message,
          Fields fields);

inline void trace(const Logger& l, std::string_view m, Fields f = {}) {
  emit(l, spdlog::level::trace, m, f);
}
inline void debug(const Logger& l, std::string_view m, Fields f = {}) {
  emit(l, spdlog::level::debug, m, f);
}
inline void info(const Logger& l, std::string_view m, Fields f = {}) {
  emit(l, spdlog::level::info, m, f);
}
inline void warn(const Logger& l, std::string_view m, Fields f = {}) {
  emit(l, spdlog::level::warn, m, f);
}
inline void error(const Logger& l, std::string_view m, Fields f = {}) {
  emit(l, spdlog::level::err, m, f);
}

// ---- start-up -------------------------------------------------------------------------------

// The console filter text: `filter_variable` (the value of SPDLOG_LEVEL) when present and
// valid UTF-8, used unchanged even when empty; else "error" with quiet (also with verbose),
// "info" with verbose, else "warn".
std::string console_filter_text(const std::optional<std::string>& filter_variable, bool quiet,
                                bool verbose);

// A parsed filter: comma-separated directives, each a bare level ("debug") or
// "origin=level" ("velto::controller=trace"); an origin directive also covers the origins
// below it ("velto" covers "velto::controller"), the longest one wins. Level names: trace,
// debug, info, warn/warning, error/err, critical, off. Directives that do not parse are
// skipped; without a bare level, origins no directive covers show errors only.
struct ConsoleFilter {
  struct Directive {
    std::string origin;
    spdlog::level::level_enum level;
  };
  spdlog::level::level_enum default_level = spdlog::level::err;
  std::vector<Directive> directives;

  static ConsoleFilter parse(std::string_view text);
  spdlog::level::level_enum level_for(std::string_view origin) const;
};

struct Settings {
  ConsoleFilter filter;
  bool colour = true;
};

// Settings from the environment and the --quiet / --verbose flags: the filter of
// console_filter_text, colours unless NO_COLOR holds a non-empty valid text.
Settings settings_from(const std::optional<std::string>& spdlog_level,
                       const std::optional<std::string>& no_color, bool quiet, bool verbose);

// Installs the settings on the console writer and every logger, and makes the origin
// "velto" the default logger (what libraries log through spdlog's free functions). Call from
// start-up before other threads exist; may be called again (tests).
void install(const Settings& settings);

// ---- detail ---------------------------------------------------------------------------------

namespace detail {
void render_text(std::string& out, std::string_view text);
}  // namespace detail

template <class T>
void Field::render(std::string& out, const void* value) {
  const T& v = *static_cast<const T*>(value);
  if constexpr (std::is_base_of_v<std::exception, T>) {
    detail::render_text(out, velto::error_chain(static_cast<const std::exception&>(v)));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    detail::render_text(out, std::string_view(v));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    detail::render_text(out, v.string());
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else {
    detail::render_text(out, fmt::format("{}", v));
  }
}

}  // namespace velto::log
