/*
 * Checks that downloaded bytes are a program for this build's platform and writes them in place of
 * the running one. executable_problem picks the ELF or Mach-O check. Both checks read header
 * fields at fixed offsets through the small readers and return a reason text rather than throwing.
 * check_native_executable then wraps that reason in one error naming the target triple.
 * replace_executable stands apart and only rewraps the atomic write's error.
 */
#include "update/install.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "util/error.hpp"
#include "util/safe_file.hpp"
#include "velto_core/constants.hpp"

namespace velto::update {

namespace {

// Low byte first: bytes 3e 00 give 62. The caller must ensure that at + 1 is in range.
std::uint32_t read_u16_le(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8;
}

// Builds the value most significant byte first, taking bytes forwards for big-endian and backwards
// for little-endian. Bytes cf fa ed fe read little-endian give 0xfeedfacf. Four bytes from at must
// exist.
std::uint32_t read_u32(std::string_view b, std::size_t at, bool big_endian) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint32_t byte = static_cast<std::uint8_t>(b[at + (big_endian ? i : 3 - i)]);
    value = value << 8 | byte;
  }
  return value;
}

// e_machine of the ELF header.
std::optional<std::uint32_t> elf_machine(std::string_view arch) {
  if (arch == "x86_64") return 62;
  if (arch == "aarch64") return 183;
  return std::nullopt;
}

// cputype of the Mach-O header (CPU_ARCH_ABI64 | the family).
std::optional<std::uint32_t> mach_cpu(std::string_view arch) {
  if (arch == "x86_64") return 0x01000007;
  if (arch == "aarch64") return 0x0100000c;
  return std::nullopt;
}

std::optional<std::string> elf_problem(std::string_view b, std::string_view arch) {
  // The 64-bit ELF header is 64 bytes.
  if (b.size() < 64 || !b.starts_with("\x7f"
                                      "ELF"))
    return "not an ELF file";
  // Offset 4 holds the class (2 means 64-bit) and offset 5 the data encoding (1 means
  // little-endian).
  if (b[4] != 2 || b[5] != 1) return "not a 64-bit little-endian ELF file";
  const std::uint32_t type = read_u16_le(b, 16);
  // e_type at offset 16: 2 is an executable and 3 a shared object, the type that
  // position-independent executables also carry.
  if (type != 2 && type != 3) return "not an executable ELF file";
  const auto machine = elf_machine(arch);
  // e_machine sits at offset 18. An arch with no known number always fails here with "not built
  // for".
  if (!machine || read_u16_le(b, 18) != *machine) return fmt::format("not built for {}", arch);
  return std::nullopt;
}

std::optional<std::string> mach_o_problem(std::string_view b, std::string_view arch) {
  const auto cpu = mach_cpu(arch);
  // A single-architecture file, read little-endian: cputype sits at offset 4 and filetype at
  // offset 12, where 2 means an executable.
  if (b.size() >= 32 && read_u32(b, 0, false) == 0xfeedfacf) {
    if (read_u32(b, 12, false) != 2) return "not an executable Mach-O file";
    if (!cpu || read_u32(b, 4, false) != *cpu) return fmt::format("not built for {}", arch);
    return std::nullopt;
  }
  // A universal file: a big-endian list of (cputype, subtype, offset, size, align).
  if (b.size() >= 8 && read_u32(b, 0, true) == 0xcafebabe) {
    const std::uint32_t count = read_u32(b, 4, true);
    // Each entry is 20 bytes after an 8-byte head, so three entries need 68 bytes. A count of 0 or
    // over 32, or a short file, is refused as not Mach-O.
    if (count == 0 || count > 32 || b.size() < 8 + std::size_t{count} * 20) {
      return "not a Mach-O file";
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      // Only each entry's cputype is compared. The first match passes, and an unknown arch never
      // matches.
      if (cpu && read_u32(b, 8 + std::size_t{i} * 20, true) == *cpu) return std::nullopt;
    }
    return fmt::format("not built for {}", arch);
  }
  return "not a Mach-O file";
}

}  // namespace

std::optional<std::string> executable_problem(std::string_view bytes, ExecutableFormat format,
                                              std::string_view arch) {
  return format == ExecutableFormat::elf ? elf_problem(bytes, arch) : mach_o_problem(bytes, arch);
}

void check_native_executable(std::string_view bytes) {
  if (bytes.empty()) throw Error("velto binary in archive is empty");
  // Only macOS targets are checked as Mach-O; every other target is checked as ELF.
  const auto format =
      velto_core::target_os == "macos" ? ExecutableFormat::mach_o : ExecutableFormat::elf;
  if (const auto problem = executable_problem(bytes, format, velto_core::target_arch)) {
    throw Error(fmt::format("velto binary in archive is not an executable for {}",
                            velto_core::target_triple),
                Error(*problem));
  }
}

void replace_executable(const std::filesystem::path& executable, std::string_view bytes) {
  try {
    util::write_file_atomic(executable, bytes, 0755);
  } catch (const std::exception& e) {
    throw Error("failed to write new executable", e);
  }
}

}  // namespace velto::update
