#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "diagnostic/export.hpp"
#include "support/binary_home.hpp"
#include "support/export_keys.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/fd.hpp"
#include "velto_core/process.hpp"

namespace fs = std::filesystem;
using velto_core::ProcessResult;
using velto_core::ProcessSpec;

namespace {

using velto::testing::read_all;

// Runs the built program in its private home, without colours.
// `stdin_fd`: the program's standard input (-1: /dev/null).
ProcessResult run_velto(const velto::testing::BinaryHome& binary, std::vector<std::string> args,
                        int stdin_fd = -1) {
  args.insert(args.begin(), VELTO_BINARY);
  return velto_core::run_process(ProcessSpec{
      .argv = std::move(args),
      .env = binary.env({"NO_COLOR=1"}),
      .timeout = std::chrono::seconds(60),
      .stdin_fd = stdin_fd,
  });
}

}  // namespace

TEST(CommandDispatch, LogsStatusExportAndDecrypt) {
  const velto::testing::BinaryHome binary;
  const velto::testing::TempDir& home = binary.home;
  auto r = run_velto(binary, {"logs", "status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("1 / 8000"), std::string::npos) << r.out;  // start-up's own event

  const auto out_file = home / "out.vxl";
  r = run_velto(binary, {"logs", "export", "-o", out_file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string exported = read_all(out_file);
  ASSERT_GE(exported.size(), 97u);
  EXPECT_EQ(exported.substr(0, 4), std::string("VXL\x01", 4));

  r = run_velto(binary, {"logs", "decrypt", std::string(64, '1'), out_file.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");

  r = run_velto(binary, {"logs", "clear"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(CommandDispatch, LogsDecryptTakesTheKeyFirstAndPrintsTheDocumentEscaped) {
  const velto::testing::BinaryHome binary;
  const velto::testing::TempDir& home = binary.home;
  const auto keys = velto::testing::make_export_key_pair();
  // Anyone can make a file for the team's key; this one carries escape sequences.
  const fs::path file = home / "hand.vxl";
  std::ofstream(file, std::ios::binary) << velto::diagnostic::encrypt_export(
      "{\"b\":\"\\u001b]0;owned\\u0007\",\"a\":\"\xC2\x9B"
      "2J\x7f\"}",
      keys.public_hex);
  const std::string printed =
      "{\n  \"a\": \"\\u{009b}2J\\x7f\",\n  \"b\": \"\\u001b]0;owned\\u0007\"\n}\n";

  auto r = run_velto(binary, {"logs", "decrypt", keys.private_hex, file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, printed);

  // "-": the key is read from standard input.
  r = velto_core::run_process(ProcessSpec{
      .argv = {"/bin/sh", "-c", R"(printf '%s\n' "$1" | "$2" logs decrypt - "$3")", "sh",
               keys.private_hex, VELTO_BINARY, file.string()},
      .env = binary.env(),
      .timeout = std::chrono::seconds(60),
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, printed);

  r = run_velto(binary, {"logs", "decrypt", "--help"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Usage: velto logs decrypt <KEY> <INPUT>\n"), std::string::npos) << r.out;
}

TEST(CommandDispatch, LogsDecryptReadsAKeyLineOfBoundedLength) {
  const velto::testing::BinaryHome binary;
  const velto::testing::TempDir& home = binary.home;
  const auto keys = velto::testing::make_export_key_pair();
  const fs::path file = home / "hand.vxl";
  std::ofstream(file, std::ios::binary) << velto::diagnostic::encrypt_export("{}", keys.public_hex);
  // A line without end: read to its end, it would fill memory until the program is killed.
  const velto::util::OwnedFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zero);
  const auto r = run_velto(binary, {"logs", "decrypt", "-", file.string()}, zero.get());
  EXPECT_EQ(r.exit_code, 1) << r.status_text();
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("reading private key from standard input: the first line is longer than "
                       "256 bytes"),
            std::string::npos)
      << r.err;
}

TEST(CommandDispatch, LogsExportRefusesALinkOrSomethingOtherThanAFile) {
  // Only paths of the test's own: a build that regressed, run as root, would replace them.
  const velto::testing::BinaryHome binary;
  const velto::testing::TempDir& home = binary.home;
  const fs::path elsewhere = home / "elsewhere";
  std::ofstream(elsewhere) << "untouched";
  fs::create_symlink(elsewhere, home / "link.vxl");
  fs::create_symlink("/proc/self/fd/1", home / "stdout");  // what /dev/stdout is
  velto::testing::make_fifo(home / "fifo.vxl");
  struct Case {
    fs::path output;
    std::string error;
  } cases[] = {
      {home / "link.vxl", "is a symbolic link; refusing to replace it"},
      {home / "stdout", "is a symbolic link; refusing to replace it"},
      {home / "fifo.vxl", "is a FIFO; refusing to replace it"},
  };
  for (const auto& c : cases) {
    const auto r = run_velto(binary, {"logs", "export", "-o", c.output.string()});
    EXPECT_EQ(r.exit_code, 1) << c.output;
    EXPECT_EQ(r.out, "") << c.output;
    EXPECT_NE(r.err.find("writing " + c.output.string() + ": " + c.error), std::string::npos)
        << r.err;
  }
  EXPECT_TRUE(fs::is_symlink(home / "link.vxl"));
  EXPECT_TRUE(fs::is_symlink(home / "stdout"));
  EXPECT_EQ(read_all(elsewhere), "untouched");
}

TEST(CommandDispatch, SandboxAllowListRoundTrip) {
  const velto::testing::BinaryHome binary;
  const velto::testing::TempDir& home = binary.home;
  const fs::path project = fs::canonical(home.path()) / "project";
  fs::create_directory(project);
  auto r = run_velto(binary, {"sandbox", "allow", project.string(), "--rw"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = run_velto(binary, {"sandbox", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(project.string()), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(home / ".config/velto/sandbox_paths.json"));
  r = run_velto(binary, {"sandbox", "deny", project.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The home itself no sandboxed shell may get.
  r = run_velto(binary, {"sandbox", "allow", home.path().string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cannot allow " + fs::canonical(home.path()).string() +
                       ": the home directory and the directories above it are never allowed"),
            std::string::npos)
      << r.err;
}
