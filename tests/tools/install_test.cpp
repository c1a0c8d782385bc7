/*
 * Exercises tool installation and the copying of an existing binary from PATH. install_tool looks
 * a tool up in the catalog and tries its install methods in order. It skips methods for another OS
 * or whose package manager is not on PATH, and runs each remaining one as a ShellCommand through
 * the Installer's runner. Outcomes are reported as "level category message" lines through the
 * Recorder; the tool's binary must end up in the data directory's bin. When every method fails it
 * throws. Some tests use a recording runner returning canned results, others the real sh with fake
 * programs.
 */
#include "tools/install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_commands.hpp"
#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "support/scoped_env.hpp"
#include "tools/dirs.hpp"
#include "util/error.hpp"
#include "util/safe_file.hpp"

namespace {

namespace fs = std::filesystem;
using velto::testing::read_all;
using velto::testing::write_file;

using ::testing::HasSubstr;
using velto::tools::ShellCommand;
using velto::tools::detail::Installer;
using velto_core::ProcessResult;

// A tools environment with its data directory, PATH and diagnostics under the test's control.
struct InstallFixture : ::testing::Test {
  // env isolates HOME, stubs supply fake programs on PATH, and VELTO_DATA_DIR points at data. An
  // install succeeds only if the binary lands in bin.
  velto::testing::IsolatedHome env;
  fs::path data = env.dir / "data" / "velto";
  fs::path bin = data / "bin";
  velto::testing::FakeCommands stubs{velto::testing::basic_programs};
  // Each entry is the level, category and message joined by single spaces, e.g. "info tools bat:
  // cargo install succeeded".
  std::vector<std::string> diagnostics;

  InstallFixture() { ::setenv("VELTO_DATA_DIR", data.c_str(), 1); }

  velto::tools::detail::Recorder recorder() {
    return [this](std::string_view level, std::string_view category, std::string_view message) {
      diagnostics.push_back(std::string(level) + " " + std::string(category) + " " +
                            std::string(message));
    };
  }
  // The default limit only guards against a hung install.
  Installer real_installer(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // The OS is fixed to "linux" so Linux recipes are chosen; tests needing macOS set installer.os
    // afterwards. Each command really runs in sh and is stopped once limit passes.
    return {"linux",
            [limit](const ShellCommand& c) { return velto::tools::run_shell_command(c, limit); },
            recorder()};
  }
};

// A result carrying only an exit code and stderr, for recording runners that never start a
// process.
ProcessResult exited(int code, std::string err = {}) {
  ProcessResult r;
  r.exit_code = code;
  r.err = std::move(err);
  return r;
}

// ---- command lines, through a recording runner ------------------------------------------

struct CommandCase {
  // The label shown through SCOPED_TRACE when a case fails.
  std::string name;
  std::string os;
  std::string tool;
  // For each name an empty executable file is created, and PATH is set to hold only those files.
  std::vector<std::string> on_path;  // package managers present
  // Expected steps: the script, then its parameters with <bin>, <data> and <download>
  // standing for the paths, then its extra environment.
  std::vector<ShellCommand> steps;
};

// Every step the runner sees is made to fail, so all applicable methods run in catalog order and
// the expected list shows that order. Cases cover the OS filter, a missing manager falling
// through, sudo -n for system managers, and the script download. With no usable method nothing
// runs, yet the same error is thrown.
TEST_F(InstallFixture, CommandLinesByManagerAndOs) {
  // The brew recipe remembers in had whether the formula was already installed, then installs it
  // and copies the binary into "$1". It uninstalls only when had is 0. The taskwarrior recipe
  // below has neither the list check nor the uninstall.
  const std::string brew_bat =
      R"cmd(had=0; brew list --formula 'bat' >/dev/null 2>&1 && had=1; brew install 'bat' && cp -f "$(brew --prefix)"/bin/'bat' "$1"/'bat' && { [ "$had" = 1 ] || brew uninstall 'bat'; })cmd";
  const std::string omz =
      R"(curl --proto '=https' --tlsv1.2 -fsSL -o "$2" https://raw.githubusercontent.com/ohmyzsh/ohmyzsh/master/tools/install.sh && sh "$2" --unattended && { p="$ZSH/custom/plugins"; [ -d "$p/zsh-autosuggestions" ] || GIT_TERMINAL_PROMPT=0 git clone -q --depth=1 --branch v0.7.0 https://github.com/zsh-users/zsh-autosuggestions "$p/zsh-autosuggestions"; [ -d "$p/zsh-syntax-highlighting" ] || GIT_TERMINAL_PROMPT=0 git clone -q --depth=1 --branch 0.7.1 https://github.com/zsh-users/zsh-syntax-highlighting "$p/zsh-syntax-highlighting"; true; })";
  // ZSH is set to the framework directory under data, so the framework installs beside the
  // program's own files.
  const std::vector<std::string> omz_env = {"RUNZSH=no", "CHSH=no", "KEEP_ZSHRC=yes",
                                            "ZSH=<data>/oh-my-zsh"};
  const std::vector<CommandCase> cases = {
      {"cargo with extra arguments",
       "linux",
       "btm",
       {"cargo"},
       {{R"(cargo install 'bottom' '--locked' --root "$1")", {"<data>"}, {}}}},
      {"brew without keep, then cargo",
       "macos",
       "bat",
       {"brew", "cargo"},
       {{brew_bat, {"<bin>"}, {}}, {R"(cargo install 'bat' --root "$1")", {"<data>"}, {}}}},
      {"macOS recipes skipped on Linux",
       "linux",
       "bat",
       {"brew", "cargo"},
       {{R"(cargo install 'bat' --root "$1")", {"<data>"}, {}}}},
      {"missing brew falls through to cargo",
       "macos",
       "bat",
       {"cargo"},
       {{R"(cargo install 'bat' --root "$1")", {"<data>"}, {}}}},
      {"brew with keep; Linux recipes skipped",
       "macos",
       "taskwarrior",
       {"brew", "apt-get", "pacman", "dnf"},
       {{R"cmd(brew install 'task' && cp -f "$(brew --prefix)"/bin/'task' "$1"/'task')cmd",
         {"<bin>"},
         {}}}},
      {"system managers through sudo -n",
       "linux",
       "taskwarrior",
       {"brew", "apt-get", "pacman", "dnf"},
       {{"sudo -n apt-get install -y 'taskwarrior'", {}, {}},
        {"sudo -n pacman -S --noconfirm 'task'", {}, {}},
        {"sudo -n dnf install -y 'task'", {}, {}}}},
      {"go",
       "linux",
       "termshark",
       {"go"},
       {{R"(mkdir -p "$1" && GOBIN="$1" go install 'github.com/gcla/termshark/v2/cmd/termshark@v2.4.0' && mv -f "$1"/'termshark' "$2"/'termshark')",
         {"<data>/go/bin", "<bin>"},
         {}}}},
      {"pipx",
       "macos",
       "cursewords",
       {"pipx"},
       {{R"(PIPX_HOME="$1" PIPX_BIN_DIR="$2" pipx install --force 'cursewords')",
         {"<data>/pipx", "<bin>"},
         {}}}},
      {"oh-my-zsh installer, curl not looked for",
       "macos",
       "oh_my_zsh",
       {},
       {{omz, {"<bin>", "<download>"}, omz_env}}},
      {"script after a missing brew",
       "linux",
       "llmfit",
       {},
       {{std::string(velto::tools::find_tool("llmfit")->install_methods[1].extra),
         {"<bin>", "<download>"},
         {}}}},
      {"nothing usable", "macos", "lazygit", {"pacman", "dnf"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty managers directory, so one case's managers are not seen by
    // the next.
    fs::remove_all(stubs.bin() / "managers");
    for (const auto& program : c.on_path) write_file(stubs.bin() / "managers" / program, "", 0755);
    ::setenv("PATH", (stubs.bin() / "managers").c_str(), 1);

    std::vector<ShellCommand> seen;
    std::vector<std::string> private_dirs;
    Installer installer{c.os,
                        [&](const ShellCommand& command) {
                          ShellCommand shown = command;
                          for (auto& arg : shown.args) {
                            if (arg.ends_with("/installer.sh")) {
                              struct stat st {};
                              const auto dir = fs::path(arg).parent_path();
                              EXPECT_EQ(::stat(dir.c_str(), &st), 0);
                              EXPECT_EQ(st.st_mode & 0777, 0700u);
                              private_dirs.push_back(dir.string());
                              arg = "<download>";
                            }
                          }
                          // Paths are turned into <bin> and <data> by prefix. bin is tried first
                          // because it lies inside data: data/bin/x becomes <bin>/x. The reverse
                          // order would give <data>/bin/x, after which the bin prefix would no
                          // longer match.
                          auto replace = [&](std::string& text) {
                            for (const auto& [from, to] : {std::pair{bin.string(), "<bin>"},
                                                           std::pair{data.string(), "<data>"}}) {
                              if (text.starts_with(from)) text = to + text.substr(from.size());
                            }
                          };
                          for (auto& arg : shown.args) replace(arg);
                          for (auto& entry : shown.env) {
                            // Only the value after the first '=' is rewritten, e.g. ZSH=<data
                            // path>/oh-my-zsh becomes ZSH=<data>/oh-my-zsh.
                            const auto eq = entry.find('=') + 1;
                            std::string value = entry.substr(eq);
                            replace(value);
                            entry = entry.substr(0, eq) + value;
                          }
                          seen.push_back(shown);
                          // Failing every step with exit 1 makes the installer try the next
                          // method.
                          return exited(1, "nope");
                        },
                        recorder()};
    try {
      velto::tools::detail::install_tool(c.tool, installer);
      // Reached only if install_tool returned instead of throwing.
      ADD_FAILURE() << "installed";
    } catch (const velto::Error& e) {
      EXPECT_EQ(std::string(e.what()), "no available install method succeeded for " + c.tool);
    }
    EXPECT_EQ(seen, c.steps);
    // The private download directories must be removed once the install gives up.
    for (const auto& dir : private_dirs) EXPECT_FALSE(fs::exists(dir)) << dir;
  }
}

// Checks every catalog recipe of the "script" kind. Each must download with curl restricted to
// https and TLS 1.2 into "$2", and must never pipe into sh or run curl's output through command
// substitution.
TEST(InstallScripts, DownloadOverHttpsIntoThePrivateFileOnly) {
  for (const auto& tool : velto::tools::tool_catalog()) {
    for (const auto& method : tool.install_methods) {
      if (method.manager != "script") continue;
      EXPECT_THAT(method.extra,
                  HasSubstr(R"(curl --proto '=https' --tlsv1.2 -fsSL -o "$2" https://)"))
          << tool.id;
      EXPECT_THAT(method.extra, ::testing::Not(HasSubstr("| sh"))) << tool.id;
      EXPECT_THAT(method.extra, ::testing::Not(HasSubstr("$(curl"))) << tool.id;
    }
  }
}

// ---- outcomes, through a recording runner --------------------------------------------------

TEST_F(InstallFixture, FailedRecipeRecordsItsTextAndTheNextOneRuns) {
  // brew and cargo are both present on macOS. The first run (brew) fails with an escape byte in
  // its stderr; the second writes bat into bin and succeeds.
  write_file(stubs.bin() / "brew", "", 0755);
  write_file(stubs.bin() / "cargo", "", 0755);
  int runs = 0;
  Installer installer{"macos",
                      [&](const ShellCommand&) {
                        if (++runs == 1) return exited(2, "formula \x1b[31mbroken");
                        write_file(bin / "bat", "binary", 0755);
                        return exited(0);
                      },
                      recorder()};
  EXPECT_TRUE(velto::tools::detail::install_tool("bat", installer));
  EXPECT_EQ(runs, 2);
  ASSERT_EQ(diagnostics.size(), 4u);
  EXPECT_THAT(diagnostics[0], HasSubstr("info tools bat: running brew install: had=0;"));
  // The exit code is shown as Some(2), and the raw escape byte is logged as the text \x1b.
  EXPECT_EQ(diagnostics[1],
            "warn tools bat: brew install failed (exit Some(2)): formula \\x1b[31mbroken");
  EXPECT_THAT(diagnostics[2], HasSubstr("info tools bat: running cargo install: cargo install"));
  EXPECT_EQ(diagnostics[3], "info tools bat: cargo install succeeded");
}

// An exit of 0 is not enough: bin/zoxide never appears, so the method is logged as failed with
// Some(0) and install_tool throws.
TEST_F(InstallFixture, SuccessWithoutTheBinaryIsAFailure) {
  write_file(stubs.bin() / "cargo", "", 0755);
  Installer installer{"linux", [](const ShellCommand&) { return exited(0); }, recorder()};
  EXPECT_THROW(velto::tools::detail::install_tool("zoxide", installer), velto::Error);
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(diagnostics[1], "warn tools zoxide: cargo install failed (exit Some(0)): " +
                                (bin / "zoxide").string() + " is missing after the install");
}

// An error raised while starting the runner is not treated as a failed method. install_tool
// rethrows it at once, so cargo is never tried after brew.
TEST_F(InstallFixture, SpawnFailureStopsAtOnce) {
  write_file(stubs.bin() / "brew", "", 0755);
  write_file(stubs.bin() / "cargo", "", 0755);
  int runs = 0;
  Installer installer{"macos",
                      [&](const ShellCommand&) -> ProcessResult {
                        ++runs;
                        throw velto::Error("starting sh",
                                           velto::Error("No such file or directory"));
                      },
                      recorder()};
  try {
    velto::tools::detail::install_tool("bat", installer);
    ADD_FAILURE() << "no error";
  } catch (const velto::Error& e) {
    // chain() joins the outer message and its cause with ": ".
    EXPECT_EQ(e.chain(), "starting sh: No such file or directory");
  }
  EXPECT_EQ(runs, 1);
}

// Unknown tools return false rather than throwing, run nothing, and do not create the data
// directory. "Bat" is unknown because the lookup matches case.
TEST_F(InstallFixture, UnknownToolRunsNothing) {
  int runs = 0;
  Installer installer{"linux",
                      [&](const ShellCommand&) {
                        ++runs;
                        return exited(0);
                      },
                      recorder()};
  EXPECT_FALSE(velto::tools::detail::install_tool("Bat", installer));
  // A viewer names the tool: what is logged of it is escaped.
  EXPECT_FALSE(velto::tools::detail::install_tool("\x1b]52;c;eA==\x07", installer));
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(diagnostics,
            (std::vector<std::string>{"warn tools install requested for unknown tool: Bat",
                                      "warn tools install requested for unknown tool: "
                                      "\\x1b]52;c;eA==\\x07"}));
}

// ---- with stub programs and the real sh --------------------------------------------------

TEST_F(InstallFixture, CargoInstallLeavesTheBinaryInTheBinDirWithoutTheSessionSecrets) {
  // These variables get a recognisable value so the child's environment can be searched for it.
  for (const char* name : {"VELTO_SESSION_KEY_SECRET_HEX", "VELTO_SESSION_AUTH_SECRET_HEX",
                           "VELTO_TOKEN", "VELTO_ORIGIN", "VELTO_SESSION"}) {
    ::setenv(name, "secret-value", 1);
  }
  // The fake cargo dumps its environment and takes the argument following --root. It writes
  // root/bin/<crate>; with --root set to data, that file is bin/zoxide.
  stubs.add_script("cargo", R"(env > ")" + (env.dir / "cargo-env").string() + R"("
root=; prev=; for a; do [ "$prev" = --root ] && root=$a; prev=$a; done
mkdir -p "$root/bin" && echo built > "$root/bin/$2")");
  EXPECT_TRUE(velto::tools::detail::install_tool("zoxide", real_installer()));
  EXPECT_EQ(read_all(bin / "zoxide"), "built\n");
  EXPECT_EQ(stubs.calls(),
            std::vector<std::string>{"cargo install zoxide --root " + data.string()});
  // HOME is passed through to the child, but none of the variables set above are.
  const std::string child_env = read_all(env.dir / "cargo-env");
  EXPECT_THAT(child_env, HasSubstr("HOME="));
  EXPECT_THAT(child_env, ::testing::Not(HasSubstr("secret-value")));
  // Unset here so later tests in the process do not inherit them.
  for (const char* name : {"VELTO_SESSION_KEY_SECRET_HEX", "VELTO_TOKEN", "VELTO_SESSION"}) {
    ::unsetenv(name);
  }
  ::unsetenv("VELTO_SESSION_AUTH_SECRET_HEX");
  ::unsetenv("VELTO_ORIGIN");
}

// delta is already on PATH, so install_tool copies it and never calls cargo, which would fail. The
// file keeps its contents and 0755 mode, and only the copy is logged.
TEST_F(InstallFixture, ToolOnPathIsCopiedWithoutAnyRecipe) {
  stubs.add_script("cargo", "exit 1");
  write_file(stubs.bin() / "delta", "#!/bin/sh\necho delta\n", 0755);
  EXPECT_TRUE(velto::tools::detail::install_tool("git_delta", real_installer()));
  EXPECT_EQ(read_all(bin / "delta"), "#!/bin/sh\necho delta\n");
  struct stat st {};
  ASSERT_EQ(::lstat((bin / "delta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(stubs.calls().empty());
  EXPECT_EQ(diagnostics,
            std::vector<std::string>{"info tools git_delta: copied global binary to velto dir"});

  // The same copy serves detection; a link in the bin dir is replaced, not written through.
  const fs::path elsewhere = env.dir / "elsewhere";
  write_file(elsewhere, "keep me", 0755);
  fs::remove(bin / "delta");
  fs::create_symlink(elsewhere, bin / "delta");
  // Writing through the link would overwrite the file elsewhere; instead the link itself is
  // replaced by a regular file.
  EXPECT_TRUE(velto::tools::detail::auto_copy_global_binary("git_delta", "delta", bin, recorder()));
  EXPECT_EQ(read_all(elsewhere), "keep me");
  EXPECT_FALSE(fs::is_symlink(bin / "delta"));
  // bat is not on PATH here, so the copy returns false and records a warning.
  EXPECT_FALSE(velto::tools::detail::auto_copy_global_binary("bat", "bat", bin, recorder()));
  EXPECT_EQ(diagnostics.back(), "warn tools bat: auto-copy of bat failed: bat not found on PATH");
}

// What a shell would run is what is copied: a file of that name earlier on PATH that cannot be
// run is passed over.
TEST_F(InstallFixture, TheCopyTakesTheFirstExecutableOnPath) {
  // The first PATH entry holds a non-executable bat, which is skipped in favour of the executable
  // one later on PATH.
  const fs::path first = env.dir / "first";
  write_file(first / "bat", "not a program", 0644);
  write_file(stubs.bin() / "bat", "#!/bin/sh\necho bat\n", 0755);
  velto::testing::ScopedEnv path("PATH", first.string() + ":" + stubs.bin().string());
  fs::create_directories(bin);
  EXPECT_TRUE(velto::tools::detail::auto_copy_global_binary("bat", "bat", bin, recorder()));
  EXPECT_EQ(read_all(bin / "bat"), "#!/bin/sh\necho bat\n");
  EXPECT_EQ(velto::testing::mode_of(bin / "bat"), 0755u);
}

TEST_F(InstallFixture, ABinaryLargerThanASettingsFileIsStillCopied) {
  // One byte over the read cap used for settings files, to show the copy is not bounded by that
  // cap.
  const std::size_t size = velto::util::default_read_cap + 1;
  write_file(stubs.bin() / "bat", "#!/bin/sh\n", 0755);
  fs::resize_file(stubs.bin() / "bat", size);  // real tools run to tens of megabytes
  fs::create_directories(bin);
  EXPECT_TRUE(velto::tools::detail::auto_copy_global_binary("bat", "bat", bin, recorder()));
  EXPECT_EQ(fs::file_size(bin / "bat"), size);
}

// curl exits 22 on the download, so the installer is never run and curl is the only call. The
// diagnostic carries curl's stderr, with its newline escaped as \n.
TEST_F(InstallFixture, FailedDownloadNeverRunsTheInstaller) {
  stubs.add_script("curl", "echo 'curl: (22) 404' >&2; exit 22");
  try {
    velto::tools::detail::install_tool("oh_my_zsh", real_installer());
    ADD_FAILURE() << "installed";
  } catch (const velto::Error& e) {
    EXPECT_STREQ(e.what(), "no available install method succeeded for oh_my_zsh");
  }
  ASSERT_EQ(stubs.calls().size(), 1u);
  EXPECT_THAT(stubs.calls()[0], HasSubstr("curl --proto =https --tlsv1.2 -fsSL -o /"));
  EXPECT_EQ(diagnostics, std::vector<std::string>{
                             "warn tools oh_my_zsh: script install failed: curl: (22) 404\\n"});
}

// The fake curl writes a small script to the -o target. That script records RUNZSH, CHSH,
// KEEP_ZSHRC and its first argument into $ZSH/oh-my-zsh.sh. Reading "no no yes --unattended" under
// data/oh-my-zsh proves both the environment and the argument reached the downloaded installer.
TEST_F(InstallFixture, DownloadedInstallerRunsWithTheFrameworkEnvironment) {
  // The "installer" curl delivers writes the framework file where ZSH points.
  stubs.add_script("curl", R"(out=; while [ $# -gt 0 ]; do [ "$1" = -o ] && out=$2; shift; done
printf '%s\n' 'mkdir -p "$ZSH" && echo "$RUNZSH $CHSH $KEEP_ZSHRC $1" > "$ZSH/oh-my-zsh.sh"' > "$out")");
  EXPECT_TRUE(velto::tools::detail::install_tool("oh_my_zsh", real_installer()));
  EXPECT_EQ(read_all(data / "oh-my-zsh" / "oh-my-zsh.sh"), "no no yes --unattended\n");
  EXPECT_EQ(diagnostics,
            std::vector<std::string>{"info tools oh_my_zsh: script install succeeded"});
}

// The fake brew's "list" succeeds only when BREW_HAS_BAT is set, and "--prefix" prints a directory
// already holding bin/bat. The call log must show an uninstall only in the round where bat was not
// installed beforehand.
TEST_F(InstallFixture, BrewUninstallsOnlyAFormulaItInstalledItself) {
  const fs::path prefix = env.dir / "brew";
  write_file(prefix / "bin" / "bat", "bat binary", 0755);
  stubs.add_script("brew", R"(case "$1" in
  list) [ -n "$BREW_HAS_BAT" ] ;;
  --prefix) echo ")" + prefix.string() +
                               R"(" ;;
esac)");
  for (const bool had : {false, true}) {
    SCOPED_TRACE(had);
    fs::remove_all(stubs.bin() / "calls.log");
    fs::remove_all(bin);
    // Set only in the second round; it stays set until the unset after the loop.
    if (had) ::setenv("BREW_HAS_BAT", "1", 1);
    Installer installer = real_installer();
    installer.os = "macos";
    EXPECT_TRUE(velto::tools::detail::install_tool("bat", installer));
    EXPECT_EQ(read_all(bin / "bat"), "bat binary");
    std::vector<std::string> expected = {"brew list --formula bat", "brew install bat",
                                         "brew --prefix"};
    if (!had) expected.push_back("brew uninstall bat");
    EXPECT_EQ(stubs.calls(), expected);
  }
  ::unsetenv("BREW_HAS_BAT");
}

// cargo sleeps 60 s against a 300 ms limit. The killed run has no exit code (logged as None) and
// empty stderr, and the error is the usual all-methods-failed one.
TEST_F(InstallFixture, HungInstallIsKilledAtTheTimeLimit) {
  stubs.add_script("cargo", "exec /bin/sleep 60");
  try {
    velto::tools::detail::install_tool("zoxide", real_installer(std::chrono::milliseconds(300)));
    ADD_FAILURE() << "installed";
  } catch (const velto::Error& e) {
    EXPECT_STREQ(e.what(), "no available install method succeeded for zoxide");
  }
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(diagnostics[1], "warn tools zoxide: cargo install failed (exit None): ");
}

}  // namespace
