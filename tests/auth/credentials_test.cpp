/*
 * Tests the stored credentials record: where its path resolves from HOME and XDG_CONFIG_HOME, and
 * how load rejects a malformed file with a fixed frame around the reader's own message. It also
 * checks that load fills in a missing device identity and writes it back privately, and that save
 * keeps a user's link and tightens modes. The last tests cover the order in which resolve_token
 * picks a key. The fixture points HOME at a fresh directory and clears XDG_CONFIG_HOME before it
 * computes the path, so no test touches the account's real record.
 */
#include "auth/credentials.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace {

using velto::testing::mode_of;
using velto::testing::read_all;

namespace fs = std::filesystem;
using velto::auth::Credentials;
using velto::testing::write_file;

// Runs Credentials::load through error_of and returns the text of the error it raised, so tests
// can match on substrings of the message.
std::string load_error() {
  return velto::testing::error_of([] { Credentials::load(); });
}

// Casting to unsigned char keeps std::isalnum defined for bytes above 127; an empty string counts
// as alphanumeric.
bool is_alphanumeric(const std::string& s) {
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Directory iteration order is unspecified, so comparisons against this are only exact when a
// single entry is expected; the tests use it to show nothing else is left beside the record after
// a save.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Members initialise in declaration order, so the home directory exists and both variables are set
// before file_ asks Credentials::path(); moving file_ above them would resolve the path against
// the real environment.
class CredentialsFile : public ::testing::Test {
 protected:
  velto::testing::TempDir tmp_;
  // A HOME that is not there counts as none: the account's real home would be used.
  bool home_made_ = fs::create_directory(tmp_ / "home");
  velto::testing::ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  // With XDG_CONFIG_HOME absent the path falls back to HOME/.config, as LivesInTheUserConfigDir
  // expects.
  velto::testing::ScopedEnv no_xdg_config_{"XDG_CONFIG_HOME", std::nullopt};
  fs::path file_ = Credentials::path();
};

#if !defined(__APPLE__)
// A set XDG_CONFIG_HOME takes the place of HOME/.config, and path() reads the environment on every
// call rather than once.
TEST_F(CredentialsFile, LivesInTheUserConfigDir) {
  EXPECT_EQ(file_, tmp_ / "home" / ".config" / "velto" / "credentials");
  setenv("XDG_CONFIG_HOME", (tmp_ / "cfg").c_str(), 1);
  EXPECT_EQ(Credentials::path(), tmp_ / "cfg" / "velto" / "credentials");
}
#endif

// A missing record is not an error: load returns nullopt and creates not even the parent
// directory.
TEST_F(CredentialsFile, MissingFileIsNoRecordAndIsNotCreated) {
  EXPECT_EQ(Credentials::load(), std::nullopt);
  EXPECT_FALSE(fs::exists(file_.parent_path()));
}

// Covers syntax errors with their line and column, trailing text after the object, each missing
// field, duplicate keys at the top level and nested, a non-object, a wrong type, a null optional
// field and a byte that is not UTF-8.
TEST_F(CredentialsFile, RejectsWhatIsNotTheRecord) {
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"not json", ": not JSON (syntax error at line 1, column 2);"},
      {"", ": not JSON (syntax error at line 1, column 1);"},
      {"{\n \"server\" \"s\"}", ": not JSON (syntax error at line 2, column 13);"},
      {R"({"server":"s","api_key":"k","email":"e"} x)", "not JSON (syntax error at line 1, "},
      {R"({"api_key":"k","email":"e"})", "missing field `server`"},
      {R"({"server":"s","email":"e"})", "missing field `api_key`"},
      {R"({"server":"s","api_key":"k"})", "missing field `email`"},
      {R"({"server":"s","api_key":"k","email":"e","server":"t"})", "duplicate field `server`"},
      {R"({"server":"s","api_key":"k","email":"e","x":{"a":1,"a":2}})", "duplicate field `a`"},
      {R"(["s","k","e"])", "expected struct Credentials"},
      {R"({"server":1,"api_key":"k","email":"e"})", "field `server`: number, expected a string"},
      {R"({"server":"s","api_key":"k","email":"e","device_id":null})", "field `device_id`"},
      {"{\"server\":\"\xff\",\"api_key\":\"k\",\"email\":\"e\"}", "valid UTF-8"},
  };
  // Each case gets a fresh log capture, so the count below covers only this case's load.
  for (const auto& c : cases) {
    velto::testing::LogCapture log;
    write_file(file_, c.content);
    const std::string error = load_error();
    EXPECT_NE(error.find(c.error), std::string::npos) << c.content << " -> " << error;
    // The file and what to do about it; the reader's words, never the JSON library's.
    EXPECT_TRUE(error.starts_with("reading the stored credentials " + file_.string() + ": "))
        << error;
    EXPECT_TRUE(error.ends_with("; run `velto logout` to remove it")) << error;
    EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
    // The path is logged exactly once per failed load, not once per layer that sees the error.
    EXPECT_EQ(log.count("path=" + file_.string()), 1u) << c.content;
    // A file that does not parse is never overwritten.
    EXPECT_EQ(read_all(file_), c.content);
  }
}

// The parse error here falls inside the key's string, yet neither the message nor the log may
// quote the text around it.
TEST_F(CredentialsFile, AFileThatDoesNotParseNeverShowsItsKey) {
  // A tab pasted into the key, and a file cut off inside it.
  const std::string contents[] = {"{\"server\":\"s\",\"api_key\":\"SECRETKEY\t1\",\"email\":\"e\"}",
                                  R"({"server":"s","api_key":"SECRETKEY)"};
  for (const auto& content : contents) {
    velto::testing::LogCapture log;
    write_file(file_, content);
    const std::string error = load_error();
    EXPECT_NE(error.find("not JSON (syntax error at line 1"), std::string::npos) << error;
    EXPECT_EQ(error.find("SECRETKEY"), std::string::npos) << error;
    EXPECT_EQ(log.count("SECRETKEY"), 0u);
  }
}

// The complete message: the path prefix, the reader's reason and the remedy, with nothing else
// between them.
TEST_F(CredentialsFile, MissingFieldIsReportedInTheReadersWords) {
  write_file(file_, R"({"api_key":"k","email":"e"})");
  EXPECT_EQ(load_error(), "reading the stored credentials " + file_.string() +
                              ": missing field `server`; run `velto logout` to remove it");
}

// The link must survive both the load that writes the filled identity back and the later save, and
// the only file in the target's directory afterwards is the target itself, so the write goes
// through the link to its target.
TEST_F(CredentialsFile, LinkedFileIsSavedThroughItsLink) {
  // A dotfile manager keeps the record elsewhere and links it into place.
  const fs::path target = tmp_ / "dotfiles" / "velto-credentials";
  write_file(target, R"({"server":"s","api_key":"k","email":"e"})");
  chmod(target.c_str(), 0644);
  fs::create_directories(file_.parent_path());
  fs::create_symlink(target, file_);

  const auto loaded = Credentials::load();  // fills the device identity and saves it
  ASSERT_TRUE(loaded);
  // The record is saved with empty device fields, yet the stored one has a device id: save fills a
  // missing identity in what it writes.
  Credentials{"s2", "k2", "e2", "", ""}.save();
  EXPECT_TRUE(fs::is_symlink(file_));
  const auto stored = velto::auth::detail::from_json(read_all(target));
  EXPECT_EQ(stored.server, "s2");
  EXPECT_FALSE(stored.device_id.empty());
  EXPECT_EQ(mode_of(target), 0600u);  // a secret, whatever the target had
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"velto-credentials"});
}

// For every planted non-file, load fails at once with "not a regular file", and resolve_token
// answers nullopt instead of throwing. Save throws only for the cases marked ours. The path is
// removed before the next case is planted.
TEST_F(CredentialsFile, NotAFileAtThePathFailsAtOnceAndStaysAsItIs) {
  velto::testing::ScopedEnv no_token("VELTO_TOKEN", std::nullopt);
  for (const auto& c : velto::testing::not_a_file_cases) {
    SCOPED_TRACE(c.label);
    c.plant(file_);
    const std::string error = load_error();
    EXPECT_TRUE(error.starts_with("reading " + file_.string() + ": ")) << error;
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    if (c.ours) {
      EXPECT_THROW(Credentials({"s", "k", "e", "d", "t"}).save(), velto::Error);
    }
    EXPECT_EQ(velto::auth::resolve_token(std::nullopt, "http://localhost:3000"), std::nullopt);
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file_)));
    fs::remove(file_);
  }
}

#if !defined(__APPLE__)
// An empty or relative HOME, including ".", falls back to the passwd entry's home directory, so
// the record never lands under the working directory.
TEST(CredentialsPath, RelativeOrEmptyHomeCountsAsNoHome) {
  // Never the working directory: without a usable HOME the account's own home is used.
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  velto::testing::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  for (const char* home : {"", ".", "relative/home", "./x"}) {
    SCOPED_TRACE(home);
    velto::testing::ScopedEnv env("HOME", std::string(home));
    EXPECT_EQ(Credentials::path(), fs::path(account->pw_dir) / ".config" / "velto" / "credentials");
  }
}
#endif

// A directory at the record's path makes load fail rather than return nullopt.
TEST_F(CredentialsFile, UnreadableFileIsAnError) {
  fs::create_directories(file_);  // a directory where the file should be
  EXPECT_FALSE(load_error().empty());
}

// Absent device fields and empty ones are treated alike. The id is "dev_" plus 16 alphanumerics
// (20 characters) and the token is 32 alphanumerics. The file is rewritten with two-space
// indentation in field order and no trailing newline, and a second load returns the same identity,
// so it is generated only once.
TEST_F(CredentialsFile, FillsAndStoresAMissingDeviceIdentity) {
  for (
      const std::string content :
      {R"({"server":"https://s.example","api_key":"k","email":"a@b"})",
       R"({"server":"https://s.example","api_key":"k","email":"a@b","device_id":"","device_token":""})"}) {
    write_file(file_, content);
    chmod(file_.c_str(), 0644);
    const auto record = Credentials::load();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->server, "https://s.example");
    ASSERT_EQ(record->device_id.size(), 20u);
    EXPECT_TRUE(record->device_id.starts_with("dev_"));
    EXPECT_TRUE(is_alphanumeric(record->device_id.substr(4)));
    ASSERT_EQ(record->device_token.size(), 32u);
    EXPECT_TRUE(is_alphanumeric(record->device_token));
    EXPECT_EQ(read_all(file_),
              "{\n"
              "  \"server\": \"https://s.example\",\n"
              "  \"api_key\": \"k\",\n"
              "  \"email\": \"a@b\",\n"
              "  \"device_id\": \"" +
                  record->device_id +
                  "\",\n"
                  "  \"device_token\": \"" +
                  record->device_token +
                  "\"\n"
                  "}");
    EXPECT_EQ(mode_of(file_), 0600u);
    EXPECT_EQ(mode_of(file_.parent_path()), 0700u);
    EXPECT_EQ(names_in(file_.parent_path()), std::vector<std::string>{"credentials"});
    EXPECT_EQ(Credentials::load(), record);  // stable from now on
  }
}

// Key order in the file does not matter and unknown keys are dropped; a record that needs no
// filling is left byte for byte as it was, and only an explicit save rewrites it in to_json form.
TEST_F(CredentialsFile, CompleteRecordIsReadAsItStands) {
  // Extra keys are ignored, and a complete record is not rewritten.
  const std::string content =
      R"({"email":"e","extra":[1,2],"server":"s","api_key":"k","device_id":"d","device_token":"t"})";
  write_file(file_, content);
  const auto record = Credentials::load();
  EXPECT_EQ(record, (Credentials{"s", "k", "e", "d", "t"}));
  EXPECT_EQ(read_all(file_), content);
  record->save();
  EXPECT_EQ(read_all(file_), velto::auth::detail::to_json(*record));
  EXPECT_EQ(read_all(file_).find("extra"), std::string::npos);
}

// umask(0) makes the modes checked below come from the code's own choices rather than the process
// mask. A 0755 directory and a 0666 file are both tightened.
TEST_F(CredentialsFile, SaveMakesDirectoryAndFilePrivate) {
  const mode_t old_mask = umask(0);  // the modes must not depend on the caller's mask
  fs::create_directories(file_.parent_path());
  chmod(file_.parent_path().c_str(), 0755);
  write_file(file_, "old");
  chmod(file_.c_str(), 0666);
  // A newline, a quote and a non-ASCII character in the email must survive the round trip through
  // to_json and load.
  const Credentials record{"s", "k", "e\n\"x\u00e9", "", ""};
  record.save();
  umask(old_mask);
  EXPECT_EQ(mode_of(file_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file_), 0600u);
  // save works on its own copy: the generated identity reaches the file but not this record.
  EXPECT_TRUE(record.device_id.empty());  // the caller's copy stays as it was
  const auto stored = Credentials::load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->email, record.email);
  EXPECT_TRUE(stored->device_id.starts_with("dev_"));
  EXPECT_EQ(stored->device_token.size(), 32u);
}

// save_to creates every missing parent, and the innermost one is made 0700.
TEST_F(CredentialsFile, SaveToCreatesMissingDirectories) {
  const fs::path file = tmp_ / "a" / "b" / "creds";
  Credentials{"s", "k", "e", "d", "t"}.save_to(file);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(velto::auth::detail::from_json(read_all(file)), (Credentials{"s", "k", "e", "d", "t"}));
}

// remove is idempotent: a second call with no file present does not throw.
TEST_F(CredentialsFile, RemoveSucceedsWithAndWithoutAFile) {
  Credentials{"s", "k", "e", "d", "t"}.save();
  Credentials::remove();
  EXPECT_FALSE(fs::exists(file_));
  Credentials::remove();
  EXPECT_EQ(Credentials::load(), std::nullopt);
}

TEST(ResolveToken, Rules) {
  using velto::auth::detail::resolve_token;
  const Credentials stored{"https://velto.example", "stored-key", "e", "d", "t"};
  const Credentials stored_http{"http://velto.example", "stored-key", "e", "d", "t"};
  const Credentials stored_upper{"HTTPS://velto.example", "stored-key", "e", "d", "t"};
  const Credentials stored_grpc{"grpc://velto.example", "stored-key", "e", "d", "t"};
  const auto has = [](const Credentials& c) { return [c] { return std::optional(c); }; };
  const auto none = [] { return std::optional<Credentials>(); };
  const auto broken = []() -> std::optional<Credentials> { throw velto::Error("bad file"); };
  const std::optional<std::string> no_key;
  struct Case {
    std::optional<std::string> explicit_key;
    std::optional<std::string> env;
    std::string server;
    std::function<std::optional<Credentials>()> load;
    std::optional<std::string> expected;
  } cases[] = {
      {"explicit", "env", "https://velto.example", has(stored), "explicit"},
      {"", "env", "https://velto.example", has(stored), ""},
      {no_key, "env", "https://other.example", has(stored), "env"},
      {no_key, "", "https://velto.example", has(stored), "stored-key"},
      {no_key, no_key, "https://velto.example", has(stored), "stored-key"},
      {no_key, no_key, "http://localhost:3000", has(stored), "stored-key"},
      {no_key, no_key, "http://127.0.0.1:8080", has(stored), "stored-key"},
      {no_key, no_key, "http://[::1]:1", has(stored), "stored-key"},
      {no_key, no_key, "HTTP://LocalHost/", has(stored), "stored-key"},
      {no_key, no_key, "https://localhost.example.org", has(stored), no_key},
      {no_key, no_key, "http://127.0.0.1.example.org", has(stored), no_key},
      {no_key, no_key, "http://localhost@evil.example", has(stored), no_key},
      {no_key, no_key, "http://evil.example/?localhost", has(stored), no_key},
      {no_key, no_key, "http://localhost\\@evil.example", has(stored), no_key},
      {no_key, no_key, "https://velto.example/", has(stored), no_key},
      {no_key, no_key, "https://other.example", has(stored), no_key},
      {no_key, no_key, "http://velto.example", has(stored_http), no_key},
      // Schemes are case-insensitive; anything but https goes without TLS.
      {no_key, no_key, "HTTPS://velto.example", has(stored_upper), "stored-key"},
      {no_key, no_key, "grpc://velto.example", has(stored_grpc), no_key},
      {no_key, no_key, "https://velto.example", none, no_key},
      {no_key, no_key, "http://localhost:3000", broken, no_key},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_token(c.explicit_key, c.server, c.env, c.load), c.expected)
        << c.server << " explicit=" << c.explicit_key.value_or("<none>")
        << " env=" << c.env.value_or("<none>");
  }
}

// Order matters: the record is saved only after the first call, so that call sees no file. An
// empty VELTO_TOKEN falls through to the stored key. A VELTO_TOKEN that is not UTF-8 is ignored,
// which gives nullopt here because x.example does not match the stored server. A garbage file
// makes the last call return nullopt instead of throwing.
TEST_F(CredentialsFile, ResolveTokenReadsTheEnvironmentAndTheStoredRecord) {
  unsetenv("VELTO_TOKEN");
  EXPECT_EQ(velto::auth::resolve_token(std::nullopt, "http://localhost:3000"), std::nullopt);
  Credentials{"https://velto.example", "stored-key", "e", "", ""}.save();
  EXPECT_EQ(velto::auth::resolve_token(std::nullopt, "https://velto.example"), "stored-key");
  setenv("VELTO_TOKEN", "", 1);
  EXPECT_EQ(velto::auth::resolve_token(std::nullopt, "http://localhost:3000"), "stored-key");
  setenv("VELTO_TOKEN", "from-env", 1);
  EXPECT_EQ(velto::auth::resolve_token(std::nullopt, "https://x.example"), "from-env");
  setenv("VELTO_TOKEN", "\xff", 1);  // unreadable: ignored
  EXPECT_EQ(velto::auth::resolve_token(std::nullopt, "https://x.example"), std::nullopt);
  unsetenv("VELTO_TOKEN");
  write_file(file_, "garbage");
  EXPECT_EQ(velto::auth::resolve_token(std::nullopt, "http://localhost:3000"), std::nullopt);
}

}  // namespace
