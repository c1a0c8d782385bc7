// The Seatbelt profile text, rendered on every platform.
#include "sandbox/profile.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sandbox/apply.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velto::sandbox {
namespace {

namespace fs = std::filesystem;

// The fixed part every profile starts with, read from a fixture so each expectation only adds the
// workspace and the extra paths.
std::string fixed_rules() {
  std::ifstream in(velto::testing::test_source("sandbox/fixtures/fixed_rules.sbpl"));
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Builds one rule block. Example: rule(ro_ops, "subpath", "/w") gives "(allow file-read*\n
// (subpath \"/w\")\n)\n".
std::string rule(std::string_view operations, std::string_view kind, std::string_view path) {
  return std::string(operations) + "\n    (" + std::string(kind) + " \"" + std::string(path) +
         "\")\n)\n";
}

constexpr std::string_view rw_ops = "(allow file-read* file-write*";
constexpr std::string_view ro_ops = "(allow file-read*";

class ProfileTest : public ::testing::Test {
 protected:
  velto::testing::TempDir temp;
  // Resolved, so ws is already canonical and the symlink test can expect its rule text exactly.
  fs::path root = fs::canonical(temp.path());
  fs::path ws = root / "ws";
  void SetUp() override { fs::create_directory(ws); }
};

// An empty extra list adds no section at all.
TEST_F(ProfileTest, EmptyListsGiveTheFixedRulesAndTheWorkspace) {
  EXPECT_EQ(build_sbpl_profile(ws, {}, {}, false),
            fixed_rules() + "\n;; Workspace access\n" + rule(rw_ops, "subpath", ws.string()));
  // Read-only changes only the workspace rule's first line.
  EXPECT_EQ(build_sbpl_profile(ws, {}, {}, true),
            fixed_rules() + "\n;; Workspace access\n" + rule(ro_ops, "subpath", ws.string()));
}

// A workspace given through a link gets its resolved path first and then the path as given, so
// both names are confined alike.
TEST_F(ProfileTest, WorkspaceUnderASymlinkGetsBothRules) {
  fs::create_directory_symlink(root, root / "alias");
  const fs::path given = root / "alias" / "ws";
  EXPECT_EQ(build_sbpl_profile(given, {}, {}, false), fixed_rules() + "\n;; Workspace access\n" +
                                                          rule(rw_ops, "subpath", ws.string()) +
                                                          rule(rw_ops, "subpath", given.string()));
  // A workspace that cannot be canonicalised is used as given, once.
  EXPECT_EQ(build_sbpl_profile(root / "missing", {}, {}, true),
            fixed_rules() + "\n;; Workspace access\n" +
                rule(ro_ops, "subpath", (root / "missing").string()));
}

// The kind follows what is on disk. A file gets literal and a directory subpath. A missing path
// counts as a directory when writable and as a file when read-only. Rules keep the order the lists
// give them.
TEST_F(ProfileTest, ExtraPathsByKind) {
  std::ofstream(root / "file") << "x";
  fs::create_directory(root / "dir");
  const auto file = (root / "file").string();
  const auto dir = (root / "dir").string();
  const auto missing = (root / "missing").string();
  const std::string expected =
      fixed_rules() + "\n;; Workspace access\n" + rule(rw_ops, "subpath", ws.string()) +
      "\n;; Extra rw path\n" + rule(rw_ops, "literal", file) +  //
      "\n;; Extra rw path\n" + rule(rw_ops, "subpath", dir) +   //
      "\n;; Extra rw path\n" + rule(rw_ops, "subpath", missing) + "\n;; Config dir (ro)\n" +
      rule(ro_ops, "subpath", dir) + "\n;; Config file (ro)\n" + rule(ro_ops, "literal", file) +
      "\n;; Config file (ro)\n" + rule(ro_ops, "literal", missing);
  // The extras are passed as (writable, read-only), followed by the workspace's read-only flag.
  EXPECT_EQ(build_sbpl_profile(ws, {file, dir, missing}, {dir, file, missing}, false), expected);
}

TEST_F(ProfileTest, EscapesQuotesAndBackslashes) {
  // A quote gets a backslash before it, and a backslash is doubled, so the path cannot end the
  // profile's string early.
  EXPECT_EQ(profile_path_text("/x/a\"b"), "/x/a\\\"b");
  EXPECT_EQ(profile_path_text("/x/a\\\"b"), "/x/a\\\\\\\"b");
  // A byte that is not valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(profile_path_text("/bad\xff"), "/bad\uFFFD");
  const std::string profile = build_sbpl_profile(ws, {"/x/a\"b"}, {}, false);
  // The escaped text is what lands inside the rule.
  EXPECT_NE(profile.find("    (subpath \"/x/a\\\"b\")\n"), std::string::npos);
}

TEST_F(ProfileTest, NulByteMakesAnInvalidProfile) {
  // The length-taking constructor keeps the NUL, where a C-string constructor would stop at it.
  const fs::path bad(std::string("/x/a\0b", 6));
  const PreparedSandbox prepared = prepare_sandbox(ws, {}, {bad}, false);
  // The expected error names the NUL's position in the rendered profile, so the test finds that
  // position itself.
  const auto position = prepared.confinement.profile.find('\0');
  ASSERT_NE(position, std::string::npos);
  EXPECT_EQ(prepared.error,
            "invalid sandbox profile: nul byte found in provided data at position: " +
                std::to_string(position));
  // Refused before anything is applied, so this does not confine the test process.
  const auto direct = apply_sandbox(ws, {bad}, {}, false);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(
      direct->starts_with("invalid sandbox profile: nul byte found in provided data at position: "))
      << *direct;
}

}  // namespace
}  // namespace velto::sandbox
