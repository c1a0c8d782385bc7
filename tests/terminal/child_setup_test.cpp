#include "terminal/child_setup.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "util/error.hpp"
#include "velto_core/process.hpp"

namespace velto::terminal {
namespace {

using Expected = std::map<std::string, std::optional<std::string>>;

ShellLaunch with_hooks(std::optional<std::uint32_t> shell_id = 7) {
  ShellLaunch config;
  config.hooks_dir = "/tmp/velto-hooks-1-7";
  config.sidecar_dir = "/tmp/velto-sidecars-1/7";
  config.shell_id = shell_id;
  config.osc_auth = "0123abcd";
  config.history_scope = "scope-a";
  return config;
}

std::vector<std::string> inherited(std::vector<std::string> extra) {
  std::vector<std::string> env{"HOME=/home/u", "TERM=dumb", "COLORTERM=no", "KEEP=1"};
  for (std::string_view name : removed_shell_variables) env.push_back(std::string(name) + "=x");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct EnvCase {
  const char* name;
  std::vector<std::string> extra;
  ShellLaunch config;
  Expected expected;
};

TEST(ShellEnvironment, Table) {
  const std::optional<std::string> absent;
  const std::string hooks = "/tmp/velto-hooks-1-7";
  const Expected no_hooks{{"VELTO_SHELL_ID", absent},
                          {"VELTO_HOOKS_DIR", absent},
                          {"VELTO_SIDECAR_DIR", absent},
                          {"VELTO_OSC_AUTH", absent},
                          {"VELTO_HISTORY_SCOPE", absent},
                          {"ZDOTDIR", absent},
                          {"BASH_ENV", absent},
                          {"ENV", absent}};
  auto plus = [](Expected a, const Expected& b) {
    for (const auto& [k, v] : b) a[k] = v;
    return a;
  };
  ShellLaunch nul_scope = with_hooks();
  nul_scope.history_scope = std::string("a\0b", 3);

  const EnvCase cases[] = {
      {"plain shell",
       {"PATH=/usr/bin:/bin"},
       {},
       plus(no_hooks, {{"TERM_PROGRAM", "xterm-256color"}, {"PATH", "/usr/bin:/bin"}})},
      {"TERM_PROGRAM kept", {"TERM_PROGRAM=iTerm.app"}, {}, {{"TERM_PROGRAM", "iTerm.app"}}},
      {"TERM_PROGRAM not UTF-8", {"TERM_PROGRAM=\xff"}, {}, {{"TERM_PROGRAM", "xterm-256color"}}},
      {"hooks",
       {"PATH=/usr/bin:/bin"},
       with_hooks(),
       {{"VELTO_SHELL_ID", "7"},
        {"VELTO_HOOKS_DIR", hooks},
        {"VELTO_SIDECAR_DIR", "/tmp/velto-sidecars-1/7"},
        {"VELTO_OSC_AUTH", "0123abcd"},
        {"VELTO_HISTORY_SCOPE", "scope-a"},
        {"PATH", hooks + "/bin:/usr/bin:/bin"},
        {"ZDOTDIR", hooks},
        {"BASH_ENV", hooks + "/bash_env.sh"},
        {"ENV", hooks + "/bash_env.sh"}}},
      {"hooks, PATH unset", {}, with_hooks(), {{"PATH", hooks + "/bin"}}},
      {"hooks, PATH not UTF-8", {"PATH=/b\xfe"}, with_hooks(), {{"PATH", hooks + "/bin"}}},
      {"shell id without hooks (their set-up failed)",
       {"PATH=/bin"},
       [] {
         ShellLaunch c = with_hooks();
         c.hooks_dir.reset();
         return c;
       }(),
       plus(no_hooks, {{"VELTO_SHELL_ID", "7"},
                       {"VELTO_OSC_AUTH", "0123abcd"},
                       {"VELTO_SIDECAR_DIR", "/tmp/velto-sidecars-1/7"},
                       {"PATH", "/bin"}})},
      // Another shell's or another run's directory is never passed on.
      {"an inherited sidecar directory",
       {"VELTO_SIDECAR_DIR=/tmp/velto-sidecars-2/1"},
       {},
       {{"VELTO_SIDECAR_DIR", absent}}},
      {"hooks without a shell id",
       {"PATH=/bin"},
       with_hooks(std::nullopt),
       plus(no_hooks, {{"PATH", "/bin"}})},
      {"scope with a NUL byte",
       {"VELTO_HISTORY_SCOPE=inherited"},
       nul_scope,
       {{"VELTO_HISTORY_SCOPE", absent}, {"VELTO_SHELL_ID", "7"}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = shell_environment(inherited(c.extra), c.config);
    EXPECT_EQ(velto_core::env_lookup(env, "TERM"), "xterm-256color");
    EXPECT_EQ(velto_core::env_lookup(env, "COLORTERM"), "truecolor");
    EXPECT_EQ(velto_core::env_lookup(env, "KEEP"), "1");
    for (std::string_view name : removed_shell_variables) {
      EXPECT_EQ(velto_core::env_lookup(env, name), std::nullopt) << name;
    }
    for (const auto& [name, value] : c.expected) {
      EXPECT_EQ(velto_core::env_lookup(env, name), value) << name;
    }
  }
}

TEST(ShellEnvironment, RemovesTheAccountKeyAndTheServer) {
  auto env = shell_environment({"VELTO_TOKEN=secret", "VELTO_SERVER=https://s"}, {});
  EXPECT_EQ(velto_core::env_lookup(env, "VELTO_TOKEN"), std::nullopt);
  EXPECT_EQ(velto_core::env_lookup(env, "VELTO_SERVER"), std::nullopt);
}

TEST(ApplyOverlay, SetsAndRemoves) {
  auto env = apply_overlay(
      {"VELTO_SESSION_AUTH_SECRET_HEX=old", "A=1"},
      {{"VELTO_ORIGIN", "https://o"}, {"VELTO_SESSION_AUTH_SECRET_HEX", std::nullopt}, {"A", "2"}});
  EXPECT_EQ(velto_core::env_lookup(env, "VELTO_ORIGIN"), "https://o");
  EXPECT_EQ(velto_core::env_lookup(env, "VELTO_SESSION_AUTH_SECRET_HEX"), std::nullopt);
  EXPECT_EQ(velto_core::env_lookup(env, "A"), "2");
}

TEST(ShellArguments, RcfileOnlyForBashWithHooks) {
  const std::string rcfile = "/tmp/velto-hooks-1-7/.bashrc";
  struct Case {
    const char* shell;
    bool hooks;
    std::vector<std::string> argv;
  } cases[] = {
      {"/bin/bash", true, {"/bin/bash", "--rcfile", rcfile}},
      {"bash", true, {"bash", "--rcfile", rcfile}},
      {"/bin/zsh", true, {"/bin/zsh"}},
      {"/bin/sh", true, {"/bin/sh"}},
      {"/bin/bash", false, {"/bin/bash"}},
  };
  for (const auto& c : cases) {
    ShellLaunch launch = c.hooks ? with_hooks() : ShellLaunch{};
    launch.settings.shell = c.shell;
    EXPECT_EQ(shell_arguments(launch), c.argv) << c.shell;
  }
}

TEST(ExecCandidates, SearchLikeExecvp) {
  using V = std::vector<std::string>;
  EXPECT_EQ(exec_candidates("sh", std::string("/a::/b")), (V{"/a/sh", "./sh", "/b/sh"}));
  EXPECT_EQ(exec_candidates("sh", std::string("")), (V{"./sh"}));
  EXPECT_EQ(exec_candidates("/bin/sh", std::string("/a")), (V{"/bin/sh"}));
  EXPECT_EQ(exec_candidates("bin/sh", std::string("/a")), (V{"bin/sh"}));
  EXPECT_TRUE(exec_candidates("", std::string("/a")).empty());
  auto fallback = exec_candidates("sh", std::nullopt);
  ASSERT_FALSE(fallback.empty());
  for (const auto& path : fallback) EXPECT_TRUE(path.ends_with("/sh")) << path;
}

TEST(ChildFailureMessage, SymbolicNameAndDescription) {
  EXPECT_EQ(child_failure_message(ENOENT),
            "velto: child process failed: ENOENT: No such file or directory\n");
  EXPECT_EQ(child_failure_message(EPERM),
            "velto: child process failed: EPERM: Operation not permitted\n");
  EXPECT_EQ(child_failure_message(EAGAIN).rfind("velto: child process failed: EAGAIN: ", 0), 0u);
  EXPECT_EQ(child_failure_message(99999),
            "velto: child process failed: UnknownErrno: Unknown errno\n");
}

TEST(PlanChild, RefusesWhatCannotStartSafely) {
  ShellLaunch launch;
  launch.settings.shell = std::string("/bin/s\0h", 8);
  EXPECT_THROW(plan_child(launch, {}), Error);
}

TEST(PlanChild, ResolvesThroughTheShellsOwnPath) {
  ShellLaunch config = with_hooks();
  config.settings.shell = "zsh";
  config.cwd = std::string("/tm\0p", 5);
  auto plan = plan_child(config, {"PATH=/usr/bin"});
  EXPECT_EQ(plan.exec_candidates,
            (std::vector<std::string>{"/tmp/velto-hooks-1-7/bin/zsh", "/usr/bin/zsh"}));
  EXPECT_EQ(plan.argv, std::vector<std::string>{"zsh"});
  EXPECT_EQ(plan.cwd, std::nullopt);  // a NUL byte: not a directory that can be entered
  EXPECT_FALSE(plan.confine);
}

}  // namespace
}  // namespace velto::terminal
