#pragma once
// Putting a new program in place of the running one. The new bytes must be a program this
// platform runs (an ELF file of the build's architecture on Linux, a Mach-O file on macOS),
// and the swap is atomic: the old program stays whole until the new one is complete on disk.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::update {

enum class ExecutableFormat { elf, mach_o };

// Why `bytes` is not an executable of `format` for the architecture `arch` ("x86_64",
// "aarch64"), or nothing when it is one. A universal Mach-O file passes when it holds `arch`.
std::optional<std::string> executable_problem(std::string_view bytes, ExecutableFormat format,
                                              std::string_view arch);

// Throws velto::Error "velto binary in archive is empty" or "velto binary in archive is not
// an executable for <target triple>: <why>" unless `bytes` is a program this build's platform
// runs.
void check_native_executable(std::string_view bytes);

// Replaces the file at `executable` with `bytes`, mode 0755: a temp file in the same
// directory, synced, then renamed over it, so that the old program stays untouched on any
// failure. Throws velto::Error "failed to write new executable: writing <path>: <cause>".
void replace_executable(const std::filesystem::path& executable, std::string_view bytes);

}  // namespace velto::update
