/*
 * Checks how the console filter text is chosen from an optional variable value and the quiet and
 * verbose flags, and how that text resolves to a level for each logger origin. It also checks when
 * colour is turned off, how an event and its named fields become one line, and that errors and
 * breadcrumbs reach the crash-report layer whatever the console hides. install applies settings to
 * the whole process, so the crash test puts the default settings back after it.
 */
#include "log/logging.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "log/crash_report.hpp"
#include "support/temp_dir.hpp"
#include "util/safe_file.hpp"

namespace velto::log {
namespace {

using spdlog::level::level_enum;

// A set variable, even an empty one, is used as it stands and the flags are ignored. Only when it
// is unset do the flags pick the text: warn by default, error with quiet, info with verbose, and
// quiet wins over verbose. Empty text names no level, so origin velto falls back to err.
TEST(ConsoleFilterChoice, VariableFlagsTable) {
  struct Case {
    std::optional<std::string> variable;
    bool quiet;
    bool verbose;
    std::string text;
    level_enum level;  // what origin "velto" then shows
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false, "warn", spdlog::level::warn},
      {std::nullopt, true, false, "error", spdlog::level::err},
      {std::nullopt, false, true, "info", spdlog::level::info},
      {std::nullopt, true, true, "error", spdlog::level::err},
      {"", false, false, "", spdlog::level::err},
      {"", true, false, "", spdlog::level::err},
      {"", false, true, "", spdlog::level::err},
      {"", true, true, "", spdlog::level::err},
      {"debug", false, false, "debug", spdlog::level::debug},
      {"debug", true, false, "debug", spdlog::level::debug},
      {"debug", false, true, "debug", spdlog::level::debug},
      {"debug", true, true, "debug", spdlog::level::debug},
      // Not valid text: as if unset.
      {std::string("\xff"), false, true, "info", spdlog::level::info},
  };
  for (const Case& c : cases) {
    const std::string label = (c.variable ? "'" + *c.variable + "'" : "unset") +
                              " quiet=" + std::to_string(c.quiet) +
                              " verbose=" + std::to_string(c.verbose);
    EXPECT_EQ(console_filter_text(c.variable, c.quiet, c.verbose), c.text) << label;
    EXPECT_EQ(settings_from(c.variable, std::nullopt, c.quiet, c.verbose).filter.level_for("velto"),
              c.level)
        << label;
  }
}

// A directive is either a bare level, which sets the default, or origin=level, which also covers
// origins below it after a :: separator. The longest matching origin wins, so
// velto::controller::stream gets warn rather than velto's trace. A name that only shares a prefix,
// like veltox, does not match. Directives that do not parse are skipped, level names ignore case,
// and spaces around = and , are allowed. With nothing usable the level is err.
TEST(ConsoleFilter, DirectivesByOrigin) {
  struct Case {
    std::string text;
    std::string origin;
    level_enum level;
  };
  const std::vector<Case> cases = {
      {"info", "velto::controller", spdlog::level::info},
      {"WARN", "velto", spdlog::level::warn},
      {"velto::controller=debug", "velto::controller", spdlog::level::debug},
      {"velto::controller=debug", "velto::tracker", spdlog::level::err},
      {"velto::controller=debug,info", "velto::tracker", spdlog::level::info},
      {"velto=trace, velto::controller = warn", "velto::controller", spdlog::level::warn},
      {"velto=trace,velto::controller=warn", "velto::controller::stream", spdlog::level::warn},
      {"velto=trace,velto::controller=warn", "velto::tracker", spdlog::level::trace},
      {"velto=debug", "veltox", spdlog::level::err},
      {"velto=off", "velto", spdlog::level::off},
      {"nonsense", "velto", spdlog::level::err},
      {",,=,velto=loud,debug=", "velto", spdlog::level::err},
      {"nonsense,info", "velto", spdlog::level::info},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConsoleFilter::parse(c.text).level_for(c.origin), c.level)
        << c.text << " / " << c.origin;
  }
}

// Colour stays on for an unset or empty value and for one that is not valid text; only a usable
// non-empty value turns it off.
TEST(ConsoleColour, NoColorNeedsANonEmptyValue) {
  EXPECT_TRUE(settings_from(std::nullopt, std::nullopt, false, false).colour);
  EXPECT_TRUE(settings_from(std::nullopt, std::string(""), false, false).colour);
  EXPECT_TRUE(settings_from(std::nullopt, std::string("\xff"), false, false).colour);
  EXPECT_FALSE(settings_from(std::nullopt, std::string("1"), false, false).colour);
}

// Each field follows the message as name=value. Numbers and bools are written bare, and an Error
// is written as its chain joined by ': '. In the cases shown, a value with a space or a quote, or
// an empty one, is quoted with inner quotes escaped.
TEST(EventText, NamedFieldsAfterTheMessage) {
  const Error err("opening diagnostic db at /x", std::runtime_error("disk full"));
  const int id = 7;
  const std::filesystem::path path = "/tmp/a b";
  EXPECT_EQ(format_event("shell closed", {{"id", id}, {"shell_id", 3u}, {"ok", true}}),
            "shell closed id=7 shell_id=3 ok=true");
  EXPECT_EQ(format_event("failed", {{"err", err}}),
            R"(failed err="opening diagnostic db at /x: disk full")");
  EXPECT_EQ(format_event("path", {{"path", path}, {"name", "a\"b"}, {"empty", ""}}),
            R"(path path="/tmp/a b" name="a\"b" empty="")");
  EXPECT_EQ(format_event("plain", {}), "plain");
}

// The crash-report layer gets events the console filter hides.
TEST(CrashHandOver, ErrorsAndBreadcrumbsWhateverTheConsoleShows) {
  testing::TempDir dir;
  namespace crash = log::crash_report;
  {
    // The guard lives only in this block, so the report is on disk by the time the directory is
    // read below.
    const crash::Guard guard =
        crash::init({.release = crash::release_name(), .folder = dir.path()});
    // With the console filter off nothing reaches the console, yet the crash layer keeps the info
    // event as a breadcrumb and makes the error into the report.
    install(settings_from(std::string("off"), std::nullopt, false, false));
    const Logger logger = get("velto::logging_test");
    info(logger, "connected", {{"server", "https://example.test/s/abc#topsecret"}});
    debug(logger, "not kept");
    error(logger, "stream failed", {{"id", 4}});
  }
  install(settings_from(std::nullopt, std::nullopt, false, false));

  std::vector<std::filesystem::path> reports;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  const auto report = nlohmann::json::parse(*util::read_file_if_exists(reports[0]));
  EXPECT_EQ(report["message"]["formatted"], "stream failed id=4");
  EXPECT_EQ(report["logger"], "velto::logging_test");
  const auto& crumbs = report["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 1u);
  // The URL's fragment is replaced in the breadcrumb while the rest of the address is kept.
  EXPECT_EQ(crumbs[0]["message"], "connected server=https://example.test/s/abc#[Filtered]");
}

}  // namespace
}  // namespace velto::log
