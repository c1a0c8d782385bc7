#include "support/binary_home.hpp"

#include "velto_core/process.hpp"

namespace velto::testing {

namespace {

void add_desktop_fakes(FakeCommands& fakes) {
  for (const char* name : {"xdg-open", "open", "wl-copy", "xclip", "xsel", "pbcopy", "scutil"}) {
    fakes.add(name);
  }
}

}  // namespace

std::filesystem::path outside_home_parent() {
  return std::filesystem::path(VELTO_BINARY).parent_path() / "test-homes";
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
