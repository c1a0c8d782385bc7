#include "support/binary_home.hpp"

#include <unistd.h>

#include "velto_core/process.hpp"

namespace velto::testing {

namespace {

void add_desktop_fakes(FakeCommands& fakes) {
  for (const char* name : {"xdg-open", "open", "wl-copy", "xclip", "xsel", "pbcopy", "scutil"}) {
    fakes.add(name);
  }
}

}  // namespace

std::optional<std::filesystem::path> outside_home_parent() {
  namespace fs = std::filesystem;
  // The temporary directories and what every sandboxed shell may read.
  constexpr const char* shared[] = {"/tmp",          "/var",       "/usr",   "/etc",  "/run",
                                    "/dev",          "/proc",      "/sys",   "/boot", "/nix",
                                    "/opt/homebrew", "/opt/local", "/bin",   "/sbin", "/lib",
                                    "/lib32",        "/lib64",     "/libx32"};
  const auto usable = [&](const fs::path& dir) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(dir, ec);
    if (ec) return false;
    for (const char* place : shared) {
      const fs::path relative = real.lexically_relative(place);
      if (!relative.empty() && *relative.begin() != "..") return false;
    }
    return true;
  };
  const fs::path beside = fs::path(VELTO_BINARY).parent_path() / "test-homes";
  if (usable(beside)) return beside;
  if (::geteuid() == 0 && fs::is_directory("/srv")) return fs::path("/srv/velto-test-homes");
  return std::nullopt;
}

BinaryHome::BinaryHome() { add_desktop_fakes(fakes); }

BinaryHome::BinaryHome(const std::filesystem::path& home_parent) : home(home_parent) {
  add_desktop_fakes(fakes);
}

std::vector<std::string> BinaryHome::env(const std::vector<std::string>& extra) const {
  const std::string dir = home.path().string();
  std::vector<std::string> env = {
      "HOME=" + dir,
      "XDG_CONFIG_HOME=" + dir + "/.config",
      "XDG_DATA_HOME=" + dir + "/.local/share",
      "PATH=" + fakes.bin().string() + ":/usr/bin:/bin",
      "SHELL=/bin/sh",
      "TERM=dumb",
  };
  for (const std::string& entry : extra) {
    const std::size_t eq = entry.find('=');
    velto_core::env_set(env, entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

}  // namespace velto::testing
