/*
 * Checks detect_tools, which takes a ToolConfig and a sandboxed flag and returns a ToolState. The
 * state lists which catalog tools are detected, enabled, present in the bin directory under the
 * data dir, and found globally on PATH, and it holds settings read from the user's own installs;
 * detection may copy PATH programs into the bin. DetectEnv gives each check a temporary home, a
 * data dir set through VELTO_DATA_DIR and stub programs on PATH. The case table plants files,
 * blocked copy targets and framework copies, then compares every list of the result. Further tests
 * cover making the bin dir, copying a program byte for byte, host settings and the summary event
 * logged per run.
 */
#include "tools/detect.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostic/store.hpp"
#include "support/diagnostic_log.hpp"
#include "support/fake_commands.hpp"
#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "tools/catalog.hpp"

namespace {

namespace fs = std::filesystem;
using velto::testing::read_all;
using velto::testing::write_file;

using nlohmann::json;
using velto::tools::detect_tools;
using velto::tools::ToolConfig;
using velto::tools::ToolEntry;
using velto::tools::ToolState;
using Ids = std::vector<std::string>;

// A temp HOME and data directory, and a PATH of stubs only.
class DetectEnv {
 public:
  // Members are built before this body runs, so env exists when data() is used. Clearing BAT_THEME
  // keeps a value from the outer environment out of host_settings.
  DetectEnv() {
    ::unsetenv("BAT_THEME");
    ::setenv("VELTO_DATA_DIR", data().c_str(), 1);
  }
  // The data dir override is used as given, so the bin directory is data/bin with no extra level
  // between them.
  fs::path data() const { return env.dir / "data"; }
  fs::path bin() const { return data() / "bin"; }
  fs::path home() const { return env.dir / "home"; }

  velto::testing::IsolatedHome env;
  velto::testing::FakeCommands stubs{velto::testing::basic_programs};
};

struct Case {
  const char* name;
  // Files already in the bin directory; the run must leave their contents as they are.
  Ids in_bin;   // files already in the bin directory
  Ids on_path;  // stub programs on PATH
  // A directory placed at a copy target, so copying that program from PATH fails.
  Ids blocked;  // directories in the bin directory: a copy there fails
  ToolConfig config;
  bool sandboxed = false;
  // Size in bytes of the framework script planted in the data dir; when unset, none is planted.
  std::optional<std::size_t> own_framework_size;  // the program's own oh-my-zsh.sh
  bool home_framework = false;                    // ~/.oh-my-zsh/oh-my-zsh.sh
  // Expected ToolState lists, each in catalog order.
  Ids detected, enabled, in_velto_bin, global;
};

// A config that lists the given ids as removed.
ToolConfig removed(Ids ids) {
  ToolConfig c;
  c.removed = std::move(ids);
  return c;
}

// A config with each given id present but turned off and carrying no settings.
ToolConfig switched_off(const Ids& ids) {
  ToolConfig c;
  for (const auto& id : ids) c.tools[id] = ToolEntry{false, {}};
  return c;
}

TEST(DetectTools, CaseTable) {
  // Outcomes the table fixes: a removed btm on PATH disappears, but a removed bat stays. A failed
  // copy still leaves btm detected and global when not sandboxed; when sandboxed it is only
  // global. Turning off bat leaves it enabled, while btm drops out of enabled. The program trip
  // reports as trippy, after zoxide. An own framework copy of 101 bytes is detected but one of 100
  // bytes is not, and the user's framework counts as global.
  const Case cases[] = {
      {"nothing installed", {}, {}, {}, {}, false, {}, false, {}, {}, {}, {}},
      {"removed optional tool is skipped, removed default tool is not",
       {"bat"},
       {"btm"},
       {},
       removed({"btm", "bat"}),
       false,
       {},
       false,
       {"bat"},
       {"bat"},
       {"bat"},
       {}},
      {"in bin and on PATH: no copy",
       {"eza"},
       {"eza"},
       {},
       {},
       false,
       {},
       false,
       {"eza"},
       {"eza"},
       {"eza"},
       {"eza"}},
      {"PATH only, copied",
       {},
       {"btm"},
       {},
       {},
       false,
       {},
       false,
       {"btm"},
       {"btm"},
       {"btm"},
       {"btm"}},
      {"PATH only, copied, sandboxed",
       {},
       {"btm"},
       {},
       {},
       true,
       {},
       false,
       {"btm"},
       {"btm"},
       {"btm"},
       {"btm"}},
      {"PATH only, copy fails",
       {},
       {"btm"},
       {"btm"},
       {},
       false,
       {},
       false,
       {"btm"},
       {"btm"},
       {},
       {"btm"}},
      {"PATH only, copy fails, sandboxed",
       {},
       {"btm"},
       {"btm"},
       {},
       true,
       {},
       false,
       {},
       {},
       {},
       {"btm"}},
      {"PATH only, copy fails, switched off",
       {},
       {"btm"},
       {"btm"},
       switched_off({"btm"}),
       false,
       {},
       false,
       {"btm"},
       {},
       {},
       {"btm"}},
      {"enabled false hides an optional tool only",
       {"bat", "btm"},
       {},
       {},
       switched_off({"bat", "btm"}),
       false,
       {},
       false,
       {"bat", "btm"},
       {"bat"},
       {"bat", "btm"},
       {}},
      {"catalog order",
       {"eza"},
       {"zoxide", "atuin", "trip"},
       {},
       {},
       false,
       {},
       false,
       {"atuin", "eza", "zoxide", "trippy"},
       {"atuin", "eza", "zoxide", "trippy"},
       {"atuin", "eza", "zoxide", "trippy"},
       {"atuin", "zoxide", "trippy"}},
      {"own framework copy of 101 bytes",
       {},
       {},
       {},
       {},
       false,
       101,
       false,
       {"oh_my_zsh"},
       {"oh_my_zsh"},
       {},
       {}},
      {"own framework copy of 100 bytes", {}, {}, {}, {}, false, 100, false, {}, {}, {}, {}},
      {"user's framework",
       {},
       {},
       {},
       {},
       true,
       {},
       true,
       {"oh_my_zsh"},
       {"oh_my_zsh"},
       {},
       {"oh_my_zsh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DetectEnv env;
    for (const auto& name : c.in_bin) write_file(env.bin() / name, "velto copy");
    for (const auto& name : c.blocked) fs::create_directories(env.bin() / name);
    for (const auto& name : c.on_path) env.stubs.add_script(name, "");
    if (c.own_framework_size) {
      write_file(env.data() / "oh-my-zsh" / "oh-my-zsh.sh",
                 std::string(*c.own_framework_size, '#'));
    }
    if (c.home_framework) write_file(env.home() / ".oh-my-zsh" / "oh-my-zsh.sh", "#");

    const ToolState state = detect_tools(c.config, c.sandboxed);
    EXPECT_EQ(state.detected, c.detected);
    EXPECT_EQ(state.enabled, c.enabled);
    EXPECT_EQ(state.in_velto_bin, c.in_velto_bin);
    EXPECT_EQ(state.global, c.global);
    EXPECT_TRUE(state.host_settings.empty());

    // Files already in bin are never overwritten by a copy from PATH.
    for (const auto& name : c.in_bin) EXPECT_EQ(read_all(env.bin() / name), "velto copy") << name;
    for (const auto& id : c.in_velto_bin) {
      // An id and its program name can differ (trippy is found as trip), so the file is looked up
      // by binary_name.
      const auto binary = velto::tools::binary_name(*velto::tools::find_tool(id));
      EXPECT_TRUE(fs::is_regular_file(env.bin() / std::string(binary))) << id;
    }
    // Detection only looks for files; it runs none of the stubs, not even to read settings, as
    // BAT_THEME is unset and no git stub is added.
    EXPECT_TRUE(env.stubs.calls().empty());
  }
}

TEST(DetectTools, CreatesTheBinDirectory) {
  DetectEnv env;
  // The bin directory is created even when no tool is found.
  detect_tools({}, false);
  EXPECT_TRUE(fs::is_directory(env.bin()));
}

TEST(DetectTools, CopiesTheProgramFromPath) {
  DetectEnv env;
  env.stubs.add_script("trip", "echo trippy");
  // Sandboxed, so the PATH program must be copied into bin to be used; the copy is reported under
  // the id trippy.
  const auto state = detect_tools({}, true);
  EXPECT_EQ(state.in_velto_bin, Ids{"trippy"});
  EXPECT_EQ(read_all(env.bin() / "trip"), read_all(env.stubs.bin() / "trip"));
}

// Host settings are read for global tools only, and sandboxed only for the framework.
TEST(DetectTools, HostSettingsOfGlobalTools) {
  DetectEnv env;
  ::setenv("BAT_THEME", "Nord", 1);
  env.stubs.add_script("bat", "");
  env.stubs.add_script("delta", "");
  // This git stub prints "true" for every key, so delta's two flags read as true and its theme
  // reads as the literal "true".
  env.stubs.add_script("git", "echo true");
  write_file(env.home() / ".oh-my-zsh" / "oh-my-zsh.sh", "#");
  write_file(env.home() / ".zshrc", "ZSH_THEME=\"agnoster\"\n");

  const auto open = detect_tools({}, false);
  EXPECT_EQ(json(open.host_settings), json::parse(R"({"bat":{"theme":"Nord"},
                            "git_delta":{"side_by_side":true,"line_numbers":true,"theme":"true"},
                            "oh_my_zsh":{"theme":"agnoster"}})"));

  // A sandboxed run reads only the framework's settings, even though bat and git are on PATH.
  const auto sandboxed = detect_tools({}, true);
  EXPECT_EQ(json(sandboxed.host_settings), json::parse(R"({"oh_my_zsh":{"theme":"agnoster"}})"));

  // Only in the bin directory: not the user's installation, so nothing is read.
  DetectEnv bin_only;
  // Copies that exist only in bin are not the user's install, so even with BAT_THEME set their
  // settings are not read.
  write_file(bin_only.bin() / "bat", "velto copy");
  write_file(bin_only.bin() / "delta", "velto copy");
  ::setenv("BAT_THEME", "Nord", 1);
  EXPECT_TRUE(detect_tools({}, false).host_settings.empty());
  ::unsetenv("BAT_THEME");
}

TEST(DetectTools, RecordsTheCounts) {
  // Events from earlier tests stay in the process log, so only those after this index are checked.
  const std::size_t before = velto::testing::process_diagnostic_events().size();

  DetectEnv env;
  detect_tools({}, false);
  env.stubs.add_script("btm", "");
  detect_tools({}, true);
  // Run three puts a directory at bin/eza, so its copy fails. eza then counts as detected, enabled
  // and global but not in bin, which gives 2, 2, 1, 2 against run two's 1, 1, 1, 1 from the btm
  // copy.
  fs::create_directories(env.bin() / "eza");
  env.stubs.add_script("eza", "");
  detect_tools({}, false);

  Ids messages;
  const auto events = velto::testing::process_diagnostic_events();
  for (std::size_t i = before; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.category == "tools" && e.message.starts_with("detection complete")) {
      EXPECT_EQ(e.level, "info");
      EXPECT_EQ(e.data, std::nullopt);
      messages.push_back(e.message);
    }
  }
  EXPECT_EQ(messages, (Ids{"detection complete: 0 detected, 0 enabled, 0 in velto bin, 0 global",
                           "detection complete: 1 detected, 1 enabled, 1 in velto bin, 1 global",
                           "detection complete: 2 detected, 2 enabled, 1 in velto bin, 2 global"}));
}

}  // namespace
