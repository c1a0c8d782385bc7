/*
 * Tests the logs command's status, clear, export and decrypt subcommands through run_logs, against
 * a diagnostic database that the fixture places under a temporary HOME and XDG_CONFIG_HOME. record
 * seeds that database. run captures what the handler writes for a given standard input. failure
 * captures an error's chain and checks that nothing was printed. Exports are sealed to a key pair
 * made per test, so a test can open the file with the private half and inspect its JSON document.
 */
#include "commands/logs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "diagnostic/store.hpp"
#include "support/export_keys.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace {

using velto::testing::read_all;

namespace fs = std::filesystem;
using velto::cli::LogsCommand;
using velto::commands::LogsOptions;
using velto::diagnostic::DiagnosticEvent;
using velto::diagnostic::DiagnosticLog;

// Expected marks exactly as the handler prints them, ANSI colour escape, symbol and reset; tests
// compare whole output strings built from these.
const std::string ok_mark = "\x1b[32m\u2713\x1b[0m";
const std::string info_mark = "\x1b[38;5;8m\u2139\x1b[0m";
const std::string arrow = "\x1b[32m\u279c\x1b[0m";
// Wraps text in the same escape the info mark uses; status prints its labels and values this way.
std::string grey(std::string_view s) { return "\x1b[38;5;8m" + std::string(s) + "\x1b[0m"; }

// A fresh user: HOME and XDG_CONFIG_HOME inside a temp dir, as a new installation sees them.
class LogsCommandTest : public ::testing::Test {
 protected:
  // Each run seals exports to the test key's public half and reports a fixed device id, so a test
  // can decrypt the file with keys_.private_hex and check device_id against dev-7.
  void SetUp() override {
    options_.recipient_public_key_hex = keys_.public_hex;
    options_.device_id = [] { return std::optional<std::string>("dev-7"); };
  }

  // What start-up records before any subcommand runs, and `n - 1` more.
  void record(int n) {
    // If the environment redirect had not taken effect, events would go to a database other than
    // the one the command opens.
    ASSERT_EQ(velto::diagnostic::default_db_path(), db_path_);
    DiagnosticLog log = DiagnosticLog::open(db_path_);
    // The first event copies the start-up record; event i is i milliseconds later, so record(3)
    // stores three events with ascending times.
    log.log({1700000000000, "info", "cli", "velto starting", std::nullopt});
    for (int i = 1; i < n; ++i) {
      log.log({1700000000000 + i, "info", "shell", "event " + std::to_string(i), std::nullopt});
    }
  }

  // Lets a test pass a bare Export{path} without wrapping it in a LogsCommand itself.
  std::string run(LogsCommand::Export e) { return run(LogsCommand{std::move(e)}); }
  std::string run(LogsCommand command, std::string input = "") {
    std::ostringstream out;
    std::istringstream in(std::move(input));
    // An error thrown here escapes and fails the test, so run is only for calls expected to
    // succeed.
    velto::commands::run_logs(command, out, in, options_);
    return out.str();
  }
  // The error's chain; the handler must have printed nothing.
  std::string failure(LogsCommand command, std::string input = "") {
    std::ostringstream out;
    std::istringstream in(std::move(input));
    try {
      velto::commands::run_logs(command, out, in, options_);
    } catch (const velto::Error& e) {
      EXPECT_EQ(out.str(), "");
      return e.chain();
    }
    // Reaching this line means no error was thrown: the test is marked failed and an empty chain
    // is returned.
    ADD_FAILURE() << "succeeded: " << out.str();
    return "";
  }

  velto::testing::TempDir tmp_;
  // Members initialise in declaration order: tmp_ exists before home is made, and home exists
  // before HOME and XDG_CONFIG_HOME point at it. The .config directory is left for the code under
  // test to create.
  bool home_made_ = fs::create_directory(tmp_ / "home");
  velto::testing::ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  velto::testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", (tmp_ / "home" / ".config").string()};
  fs::path db_path_ = tmp_ / "home" / ".config" / "velto" / "diagnostic.db";
  // A new key pair for each test, so a file exported in one test cannot be opened with another
  // test's key.
  velto::testing::ExportKeyPair keys_ = velto::testing::make_export_key_pair();
  LogsOptions options_;
};

TEST_F(LogsCommandTest, StatusAfterStartUp) {
  record(1);
  const std::string out = run({LogsCommand::Status{}});
  // The size is computed from the real file with the same formatter the command uses, since the
  // test does not fix the file's byte count.
  const std::string size = velto::commands::detail::format_size(fs::file_size(db_path_));
  // A heading, then one arrow line each for the event count against 8000, the database path and
  // its size.
  EXPECT_EQ(out,
            "\n  \x1b[1;32mvelto\x1b[0m \x1b[32mlogs status\x1b[0m\n\n"
            "  " +
                arrow + "  " + grey("Events:   ") +
                " 1 / 8000\n"
                "  " +
                arrow + "  " + grey("Database: ") + " " + grey(db_path_.string()) +
                "\n"
                "  " +
                arrow + "  " + grey("Size:     ") + " " + grey(size) + "\n\n");
}

TEST_F(LogsCommandTest, StatusOnANewInstallationCreatesTheDatabase) {
  const std::string out = run({LogsCommand::Status{}});
  // A new installation reports 0 events and has the file afterwards, so status creates the
  // database rather than failing on its absence.
  EXPECT_NE(out.find(grey("Events:   ") + " 0 / 8000\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(db_path_));
}

TEST(FormatSize, Boundaries) {
  using velto::commands::detail::format_size;
  // Below 1024, whole bytes; from 1024, one decimal in KB, e.g. 1536 = 1.5 × 1024.
  EXPECT_EQ(format_size(0), "0 B");
  EXPECT_EQ(format_size(1023), "1023 B");
  EXPECT_EQ(format_size(1024), "1.0 KB");
  EXPECT_EQ(format_size(1536), "1.5 KB");
  // 1048575 is one byte short of 1024 × 1024 and prints as 1024.0 KB, not 1.0 MB: the unit is
  // chosen on the raw byte count, not on the rounded value.
  EXPECT_EQ(format_size(1048575), "1024.0 KB");
  EXPECT_EQ(format_size(1048576), "1.0 MB");
  EXPECT_EQ(format_size(1572864), "1.5 MB");
}

TEST_F(LogsCommandTest, ClearReportsWhatItDeleted) {
  record(3);
  // The count includes the start-up event that record always writes first.
  EXPECT_EQ(run({LogsCommand::Clear{}}), "\n  " + ok_mark + "  Cleared 3 diagnostic events.\n\n");
  EXPECT_EQ(DiagnosticLog::open(db_path_).count(), 0u);
  // Clearing an already empty log still succeeds and reports 0.
  EXPECT_EQ(run({LogsCommand::Clear{}}), "\n  " + ok_mark + "  Cleared 0 diagnostic events.\n\n");
}

TEST_F(LogsCommandTest, ExportWritesAFileOnlyTheKeyOpens) {
  record(12);
  const fs::path out_file = tmp_ / "out.vxl";
  // An older file already sits at the target, so the export must replace it.
  std::ofstream(out_file) << "an older export";

  EXPECT_EQ(run(LogsCommand::Export{out_file}),
            "\n  " + ok_mark + "  Exported 12 events to \x1b[36m" + out_file.string() +
                "\x1b[0m\n  " + info_mark +
                "  File is encrypted and can only be read by the velto team.\n\n");
  const std::string file = read_all(out_file);
  ASSERT_GE(file.size(), 97u);
  // The file must hold at least 97 bytes and open with the four bytes given here.
  EXPECT_EQ(file.substr(0, 4), std::string("VXL\x01", 4));
  struct stat st {};
  ASSERT_EQ(stat(out_file.c_str(), &st), 0);
  // Only the owner may read or write the export, whatever the file that was there before allowed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto doc =
      nlohmann::json::parse(velto::diagnostic::decrypt_export(keys_.private_hex, out_file));
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["device"]["device_id"], "dev-7");
  ASSERT_EQ(doc["events"].size(), 12u);
  // Events come out newest first: index 0 holds the last recorded event and index 11 the start-up
  // one.
  EXPECT_EQ(doc["events"][0]["message"], "event 11");
  EXPECT_EQ(doc["events"][11]["message"], "velto starting");
  // An event logged with std::nullopt data exports as JSON null.
  EXPECT_TRUE(doc["events"][11]["data"].is_null());
  // exported_at is the real current time in milliseconds, so only its magnitude is checked.
  EXPECT_GT(doc["exported_at"].get<std::int64_t>(), 1'600'000'000'000);
  // Nothing but the export itself is left beside it.
  for (const auto& entry : fs::directory_iterator(tmp_.path())) {
    // No temporary or partial file may be left next to the export.
    EXPECT_TRUE(entry.path() == out_file || entry.path() == tmp_ / "home") << entry.path();
  }
}

TEST_F(LogsCommandTest, ExportWithoutEventsWritesNothing) {
  const fs::path out_file = tmp_ / "out.vxl";
  EXPECT_EQ(run(LogsCommand::Export{out_file}),
            "\n  " + info_mark + "  No diagnostic events to export.\n\n");
  // With nothing to export, the target file is never created.
  EXPECT_FALSE(fs::exists(out_file));
}

TEST_F(LogsCommandTest, ExportDefaultsToATimestampedNameInTheCurrentDirectory) {
  record(1);
  const fs::path here = fs::current_path();
  // The default name is relative, so the working directory is moved into tmp_, and restored before
  // any ASSERT can return early.
  fs::current_path(tmp_.path());
  // Bracketing the call in seconds proves the name's number is the current Unix time in seconds.
  const std::int64_t before = velto::diagnostic::now_millis() / 1000;
  const std::string out = run(LogsCommand::Export{});
  const std::int64_t after = velto::diagnostic::now_millis() / 1000;
  fs::current_path(here);

  const std::string prefix = "Exported 1 events to \x1b[36mvelto-logs-";
  const std::size_t start = out.find(prefix);
  ASSERT_NE(start, std::string::npos) << out;
  const std::size_t digits = start + prefix.size();
  const std::size_t end = out.find(".vxl\x1b[0m\n", digits);
  ASSERT_NE(end, std::string::npos) << out;
  const std::string stamp_text = out.substr(digits, end - digits);
  // The stamp must be digits only before stoll reads it.
  ASSERT_EQ(stamp_text.find_first_not_of("0123456789"), std::string::npos) << stamp_text;
  const std::int64_t stamp = std::stoll(stamp_text);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_TRUE(fs::exists(tmp_ / ("velto-logs-" + stamp_text + ".vxl")));
}

TEST_F(LogsCommandTest, DecryptPrintsThePrettyDocument) {
  const fs::path in = tmp_ / "hand.vxl";
  // The sealed file is written directly with encrypt_export, so this test needs no recorded
  // events.
  std::ofstream(in, std::ios::binary)
      << velto::diagnostic::encrypt_export(R"({"b":1,"a":[1,"x"],"c":{}})", keys_.public_hex);
  // Keys come out sorted, with a two-space indent, an empty object kept as {}, and a final
  // newline.
  const std::string pretty =
      "{\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"b\": 1,\n  \"c\": {}\n}\n";
  EXPECT_EQ(run({LogsCommand::Decrypt{keys_.private_hex, in}}), pretty);
  // The database is opened, and made, first.
  EXPECT_TRUE(fs::exists(db_path_));
  // "-" reads the key from standard input.
  EXPECT_EQ(run({LogsCommand::Decrypt{"-", in}}, "  " + keys_.private_hex + "\n"), pretty);
  // A blank line counts as no key.
  EXPECT_EQ(failure({LogsCommand::Decrypt{"-", in}}, "\n"),
            "reading private key from standard input: no key given");
  // The first line is read up to a bound, never to its end.
  const std::string padded = std::string(192, ' ') + keys_.private_hex;
  // Padding plus the key, with no newline, stays within the 256-byte bound and is accepted.
  EXPECT_EQ(run({LogsCommand::Decrypt{"-", in}}, padded), pretty);
  // One more space and a newline push the first line past 256 bytes, which is refused.
  EXPECT_EQ(failure({LogsCommand::Decrypt{"-", in}}, padded + " \n"),
            "reading private key from standard input: the first line is longer than 256 bytes");
}

TEST_F(LogsCommandTest, DecryptOfOtherPayloads) {
  // Each call rewrites the same p.vxl with a fresh payload.
  const auto sealed = [&](std::string_view payload) {
    const fs::path in = tmp_ / "p.vxl";
    std::ofstream(in, std::ios::binary)
        << velto::diagnostic::encrypt_export(payload, keys_.public_hex);
    return in;
  };
  // A payload that is not JSON is printed as it is, with a newline added.
  EXPECT_EQ(run({LogsCommand::Decrypt{keys_.private_hex, sealed("not json {")}}), "not json {\n");
  // Text, JSON or not, reaches the terminal with its control characters escaped, line by line.
  EXPECT_EQ(run({LogsCommand::Decrypt{keys_.private_hex, sealed("a\x1b[2J\r\nb\xC2\x9B")}}),
            "a\\x1b[2J\\r\nb\\u{009b}\n");
  // Inside a JSON document, the DEL byte in a string is still printed as an escape after
  // pretty-printing.
  EXPECT_EQ(run({LogsCommand::Decrypt{keys_.private_hex, sealed("[\"\x7f\"]")}}),
            "[\n  \"\\x7f\"\n]\n");
  // Nested past the JSON depth limit: printed as the text it is, never recursed into.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Unbalanced or too-deep nesting is echoed unchanged, so parsing failure falls back to plain
  // text.
  EXPECT_EQ(run({LogsCommand::Decrypt{keys_.private_hex, sealed(deep)}}), deep + "\n");
  // A byte that cannot start UTF-8 fails the command, with the byte's index in the message.
  EXPECT_EQ(failure({LogsCommand::Decrypt{keys_.private_hex, sealed("ok \xff")}}),
            "decrypted payload is not valid UTF-8: invalid utf-8 sequence from index 3");
}

TEST_F(LogsCommandTest, DecryptWithTheWrongKeyPrintsNothing) {
  record(2);
  const fs::path in = tmp_ / "out.vxl";
  run(LogsCommand::Export{in});
  const auto other = velto::testing::make_export_key_pair();
  // failure also checks that nothing, not even partial plaintext, was printed.
  EXPECT_EQ(failure({LogsCommand::Decrypt{other.private_hex, in}}),
            "decryption failed (wrong key or corrupted file)");
}

TEST_F(LogsCommandTest, UnopenableDatabaseFailsEverySubcommand) {
  // A directory where the database file belongs makes every open fail.
  fs::create_directories(db_path_);  // a directory where the file should be
  for (const LogsCommand& c :
       {LogsCommand{LogsCommand::Status{}}, LogsCommand{LogsCommand::Clear{}},
        LogsCommand{LogsCommand::Export{tmp_ / "x.vxl"}},
        LogsCommand{LogsCommand::Decrypt{keys_.private_hex, tmp_ / "x"}}}) {
    // Decrypt fails with the database error even though its input file does not exist, which shows
    // the database is opened before anything else.
    EXPECT_TRUE(failure(c).starts_with("opening diagnostic db at " + db_path_.string() + ": "));
  }
  // The export failed before it created its target file.
  EXPECT_FALSE(fs::exists(tmp_ / "x.vxl"));
}

}  // namespace
