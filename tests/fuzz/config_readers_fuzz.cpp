// The readers of files a user or another program may have written: the credentials record,
// tools.json and the sandbox allow-list. Any text is either refused with an error (or read as
// empty where the reader is lenient) or read into a record that writes back to the same record.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "auth/credentials.hpp"
#include "sandbox/allow_list.hpp"
#include "tools/config.hpp"
#include "velto_core/error.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A file of this process's own below the system temp directory, removed at exit.
const std::filesystem::path& scratch_file() {
  static const std::filesystem::path file = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "velto-fuzz-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    static const std::filesystem::path made = dir;
    std::atexit([] { std::filesystem::remove_all(made); });
    return made / "sandbox_paths.json";
  }();
  return file;
}

void write(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  check(out.good());
}

void credentials(std::string_view text) {
  namespace detail = velto::auth::detail;
  try {
    const auto record = detail::from_json(text);
    check(detail::from_json(detail::to_json(record)) == record);
  } catch (const velto_core::Error&) {
  }
}

void tool_config(std::string_view text) {
  const auto config = velto::tools::parse_tool_config(text);
  if (!config) return;
  check(velto::tools::parse_tool_config(velto::tools::format_tool_config(*config)) == config);
}

void allow_list(std::string_view text) {
  using velto::sandbox::SandboxConfig;
  const auto& file = scratch_file();
  write(file, text);
  const SandboxConfig lenient = SandboxConfig::load_from_path(file);
  try {
    const SandboxConfig strict = SandboxConfig::load_strict_from_path(file);
    check(strict == lenient);
    write(file, velto::sandbox::to_json(strict));
    check(SandboxConfig::load_strict_from_path(file) == strict);
  } catch (const velto_core::Error&) {
    check(lenient == SandboxConfig{});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  credentials(text);
  tool_config(text);
  allow_list(text);
  return 0;
}
