/*
 * Tests the checks and the final swap done when installing a downloaded program.
 * executable_problem inspects a header for the expected format and architecture and returns a
 * problem if one is found. check_native_executable applies that check for the build's own target
 * and throws on failure. replace_executable writes the new bytes in place of the old file with
 * mode 0755. The le32, be32, mach_o and universal helpers assemble minimal headers byte by byte.
 */
#include "update/install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "velto_core/constants.hpp"

namespace velto::update {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

// Least significant byte first: le32(0x01020304) yields the bytes 04 03 02 01.
std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// Most significant byte first, the order the universal header is written in.
std::string be32(std::uint32_t v) {
  std::string out;
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// A 64-bit Mach-O header: magic, cputype, subtype, filetype, then padding.
std::string mach_o(std::uint32_t cpu, std::uint32_t filetype) {
  // The 16 zero bytes fill the remaining four 32-bit fields of the 64-bit header, for 32 bytes in
  // all.
  return le32(0xfeedfacf) + le32(cpu) + le32(3) + le32(filetype) + std::string(16, '\0');
}

// A universal file listing the given cputypes.
std::string universal(std::initializer_list<std::uint32_t> cpus) {
  // Eight bytes of magic and count, then five 32-bit words per entry with the cputype first, so
  // two cpus make 8 + 40 = 48 bytes.
  std::string out = be32(0xcafebabe) + be32(static_cast<std::uint32_t>(cpus.size()));
  for (const auto cpu : cpus) out += be32(cpu) + be32(3) + be32(4096) + be32(64) + be32(12);
  return out;
}

TEST(ExecutableProblem, AcceptsOnlyAProgramOfTheFormatAndArchitecture) {
  // A real program of this machine, and the same with another machine number.
  const std::string elf = testing::read_all("/bin/true");
  // More than 64 bytes guarantees that every header byte patched below exists.
  ASSERT_GT(elf.size(), 64u);
  // Each copy changes one ELF header field: e_machine at bytes 18 and 19, the class byte at offset
  // 4 where 1 means 32-bit, and e_type at byte 16.
  std::string other_machine = elf;
  other_machine[18] = 40;  // EM_ARM
  other_machine[19] = 0;
  std::string thirty_two_bit = elf;
  thirty_two_bit[4] = 1;
  std::string relocatable = elf;
  relocatable[16] = 1;  // ET_REL

  struct Case {
    const char* label;
    std::string bytes;
    ExecutableFormat format;
    const char* arch;
    bool ok;
  };
  // Held in a std::string so each case's c_str stays valid while the table is used.
  const std::string arch(velto_core::target_arch);
  // ok means no problem is reported. A universal file passes when any listed cputype matches, and
  // the one cut to 20 bytes fails because it ends inside its first entry.
  const Case cases[] = {
      {"this machine's ELF", elf, ExecutableFormat::elf, arch.c_str(), true},
      {"another machine's ELF", other_machine, ExecutableFormat::elf, arch.c_str(), false},
      {"a 32-bit ELF", thirty_two_bit, ExecutableFormat::elf, arch.c_str(), false},
      {"an object file", relocatable, ExecutableFormat::elf, arch.c_str(), false},
      {"an ELF header cut short", elf.substr(0, 40), ExecutableFormat::elf, arch.c_str(), false},
      {"a script", "#!/bin/sh\necho hi\n" + std::string(64, ' '), ExecutableFormat::elf,
       arch.c_str(), false},
      {"an ELF where Mach-O runs", elf, ExecutableFormat::mach_o, "x86_64", false},
      {"Mach-O x86_64", mach_o(0x01000007, 2), ExecutableFormat::mach_o, "x86_64", true},
      {"Mach-O arm64", mach_o(0x0100000c, 2), ExecutableFormat::mach_o, "aarch64", true},
      {"Mach-O arm64 on x86_64", mach_o(0x0100000c, 2), ExecutableFormat::mach_o, "x86_64", false},
      {"a Mach-O library", mach_o(0x01000007, 6), ExecutableFormat::mach_o, "x86_64", false},
      {"a Mach-O where ELF runs", mach_o(0x01000007, 2), ExecutableFormat::elf, "x86_64", false},
      {"universal with x86_64", universal({0x0100000c, 0x01000007}), ExecutableFormat::mach_o,
       "x86_64", true},
      {"universal without x86_64", universal({0x0100000c}), ExecutableFormat::mach_o, "x86_64",
       false},
      {"universal cut short", universal({0x0100000c, 0x01000007}).substr(0, 20),
       ExecutableFormat::mach_o, "x86_64", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(!executable_problem(c.bytes, c.format, c.arch).has_value(), c.ok);
  }
}

TEST(CheckNativeExecutable, RefusesAnEmptyOrForeignProgram) {
  // This host's own program must pass without throwing.
  check_native_executable(testing::read_all("/bin/true"));
  EXPECT_EQ(error_of([] { check_native_executable(""); }), "velto binary in archive is empty");
  // The message names the target triple and then the specific problem found.
  EXPECT_THAT(error_of([] { check_native_executable("#!/bin/sh\nrm -rf ~\n"); }),
              ::testing::StartsWith("velto binary in archive is not an executable for " +
                                    std::string(velto_core::target_triple) + ": "));
}

TEST(ReplaceExecutable, PutsTheNewProgramInPlaceWithMode0755) {
  testing::TempDir dir;
  const fs::path exe = dir / "velto";
  // The old mode 0700 differs from 0755, so the result shows the mode is set rather than kept.
  testing::write_file(exe, "old program", 0700);
  replace_executable(exe, "new program");
  EXPECT_EQ(testing::read_all(exe), "new program");
  EXPECT_EQ(testing::mode_of(exe), 0755u);
  // Nothing else is left beside it: no backup, no temp file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceExecutable, OnFailureTheOldFileStaysAndNoTempFileIsLeft) {
  testing::TempDir dir;
  // A directory cannot be renamed over: the last step fails.
  const fs::path exe = dir / "velto";
  fs::create_directory(exe);
  testing::write_file(exe / "inside", "old");
  // The failure is wrapped as failed to write new executable, and the inner message names the path
  // being written.
  EXPECT_THAT(
      error_of([&] { replace_executable(exe, "new program"); }),
      ::testing::StartsWith("failed to write new executable: writing " + exe.string() + ": "));
  // The old directory and its contents survive, and a single entry in dir shows no temp file was
  // left.
  EXPECT_EQ(testing::read_all(exe / "inside"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace velto::update
