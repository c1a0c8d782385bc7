// File-system confinement with macOS Seatbelt.
#if defined(__APPLE__)

#include <cstdint>
#include <cstring>

#include "platform/fs_confinement.hpp"
#include "velto_core/utf8.hpp"

// The system's own entry points (libsystem_sandbox), declared here.
extern "C" int sandbox_init(const char* profile, std::uint64_t flags, char** errorbuf);
extern "C" void sandbox_free_error(char* errorbuf);

namespace velto::platform {

namespace {

// The system's text, each malformed UTF-8 sequence replaced by U+FFFD.
void append_lossy(ConfinementError& error, std::string_view text) noexcept {
  while (!text.empty()) {
    const std::size_t length = velto_core::utf8_sequence_length(text);
    if (length == 0) {
      error.append("\xEF\xBF\xBD");
      text.remove_prefix(1);
    } else {
      error.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
}

}  // namespace

bool confine_file_system(const FsConfinement& confinement, ConfinementError& error) noexcept {
  char* system_error = nullptr;
  if (sandbox_init(confinement.profile.c_str(), 0, &system_error) == 0) return true;
  error.append("sandbox_init failed: ");
  if (system_error != nullptr) {
    append_lossy(error, system_error);
    sandbox_free_error(system_error);
  } else {
    error.append("unknown error");
  }
  return false;
}

std::optional<std::string> fs_confinement_unavailable() { return std::nullopt; }

// The profile allows signals and every ipc operation, as the file system is all it confines.
bool confinement_scopes_processes() { return false; }

}  // namespace velto::platform

#endif
