#include "app/interactive_session.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <vector>

#include "app/agent_tracker.hpp"
#include "app/detail/logger.hpp"
#include "app/device_heartbeat.hpp"
#include "app/presentation.hpp"
#include "auth/credentials.hpp"
#include "commands/sandbox.hpp"
#include "commands/update.hpp"
#include "controller/controller.hpp"
#include "func/active_session.hpp"
#include "log/logging.hpp"
#include "platform/env.hpp"
#include "platform/user_dirs.hpp"
#include "rt/race.hpp"
#include "rt/runtime.hpp"
#include "rt/signals.hpp"
#include "sandbox/bwrap.hpp"
#include "sandbox/mode.hpp"
#include "sandbox/never_allowed.hpp"
#include "shell/runtime_dir.hpp"
#include "terminal/child_setup.hpp"
#include "terminal/shell_launch.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "velto_core/constants.hpp"
#include "velto_core/device.hpp"

namespace velto {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t default_tunnel_port = 3000;

void print_auth_notice(std::ostream& out, std::string_view server) {
  out << "\n  " << console::paint("1;32", velto_core::program_name)
      << " requires authentication. Run " << console::paint("36", "`velto login`") << " first.\n";
  if (names_local_server(server)) {
    out << "  For local dev without auth, use: " << console::paint("36", "VLX_NOAUTH=1 mprocs")
        << '\n';
  }
  out << '\n';
  out.flush();
}

// What the controller is created with, settled before the session is opened.
struct SessionPlan {
  terminal::ShellSettings shells;
  std::string name;
  std::vector<std::uint16_t> tunnel_ports;
};

sandbox::SandboxAuthBridges auth_bridges(const cli::Cli& cli) {
  if (cli.sandbox_mode == sandbox::SandboxMode::Trusted) return {true, true, true};
  return {cli.sandbox_bridge_claude_auth, cli.sandbox_bridge_codex_auth,
          cli.sandbox_bridge_opencode_auth};
}

// A shell or a workspace that is not there would fail every shell the session opens, each
// with the bare exec error: both are refused before the session opens, naming them.
void check_shell(const std::string& shell) {
  int error = ENOENT;
  for (const std::string& candidate :
       terminal::exec_candidates(shell, platform::env_text("PATH"))) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return;
    error = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
  }
  throw Error(fmt::format("the shell {} given with --shell cannot be started",
                          console::escape_control(shell)),
              Error(std::strerror(error)));
}

void check_workspace(const fs::path& dir) {
  struct stat st {};
  int error = 0;
  if (::stat(dir.c_str(), &st) != 0) {
    error = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    error = ENOTDIR;
  }
  if (error == 0) return;
  throw Error(
      fmt::format("the sandbox workspace {} cannot be used", console::escape_control(dir.string())),
      Error(std::strerror(error)));
}

fs::path resolve_sandbox_dir(const fs::path& given, std::ostream& err) {
  check_workspace(given);
  std::error_code ec;
  fs::path dir = fs::canonical(given, ec);
  if (!ec) return dir;
  err << "warning: could not canonicalize sandbox path, using as-is\n";
  err.flush();
  return given;
}

// The directory the session's shells are confined to: --sandbox's; else the working
// directory when --sandbox-ro asks for a read-only sandbox on its own, so that it never leaves
// the shells unconfined; else none. Blocking (file system).
std::optional<fs::path> sandbox_workspace(const cli::Cli& cli) {
  if (cli.sandbox) return *cli.sandbox;
  if (!cli.sandbox_ro) return std::nullopt;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) throw Error("finding the working directory to sandbox read-only", Error(ec.message()));
  return cwd;
}

// The workspace is given to every shell read-write, so it is admitted as a read-write path
// would be: never the home or above it, never a hidden entry of the home, a credential store
// or a system directory. Blocking.
void admit_workspace(const fs::path& workspace) {
  const auto why = sandbox::never_allowed(
      workspace, true, sandbox::protected_places(shell::velto_runtime_dir_if_any()));
  if (!why) return;
  throw Error("cannot sandbox shells in " + console::escape_control(workspace.native()) + ": " +
              *why + "; pass the directory of a project instead (velto --sandbox ~/src/project)");
}

// Blocking: looks at the file system, may run a helper for the device name, saves the
// allow-list.
SessionPlan prepare_session(const cli::Cli& cli) {
  SessionPlan plan;
  plan.shells.sandbox_ro = cli.sandbox_ro;
  plan.shells.sandbox_mode = cli.sandbox_mode;
  plan.shells.sandbox_auth = auth_bridges(cli);
  if (cli.shell) check_shell(*cli.shell);
  plan.shells.shell = choose_shell(cli.shell, platform::env_text("SHELL"));
  plan.name = cli.name ? *cli.name : default_session_name();
  plan.tunnel_ports = cli.tunnel.empty() ? std::vector{default_tunnel_port} : cli.tunnel;
  if (const auto workspace = sandbox_workspace(cli)) {
    plan.shells.sandbox = resolve_sandbox_dir(*workspace, std::cerr);
    admit_workspace(*plan.shells.sandbox);
    if (const auto& warning = sandbox::fix_session_layer(shell::run_sandbox_dir).warning) {
      std::cerr << *warning;
      std::cerr.flush();
    }
  }
  if (!cli.sandbox_allow.empty()) commands::add_sandbox_allow_paths(cli.sandbox_allow, std::cerr);
  return plan;
}

[[noreturn]] void add_context(std::exception_ptr failure, std::string context) {
  with_context(std::move(context), [&] { std::rethrow_exception(failure); });
  std::terminate();  // unreachable: the call above always throws
}

SessionSummary summary_of(const controller::Controller& c) {
  return SessionSummary{
      .link = c.identity.link,
      .writer_link = c.identity.writer_link,
      .admin_link = c.identity.admin_link,
      .user_tier = c.identity.user_tier,
      .user_email = c.identity.user_email,
      .tunnel_ports = c.requests.tunnel_ports(),
  };
}

}  // namespace

std::string choose_shell(const std::optional<std::string>& flag,
                         const std::optional<std::string>& shell_env,
                         std::span<const char* const> candidates) {
  if (flag) return *flag;
  if (shell_env && !shell_env->empty()) return *shell_env;
  for (const char* candidate : candidates) {
    struct stat st {};
    if (::stat(candidate, &st) == 0) return candidate;
  }
  return "sh";
}

std::string default_session_name() {
  std::string user = "unknown";
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found != nullptr && found->pw_name != nullptr && *found->pw_name != '\0') {
    user = found->pw_name;
  }
  return user + "@" + velto_core::device_name();
}

namespace {

// Close always gets this long before a further signal cuts it short: a quick double Ctrl-C
// still closes the session, while an impatient one later ends the wait for a slow server.
constexpr std::chrono::milliseconds close_protected{1000};

// Error "<context>: interrupted by a signal".
[[noreturn]] void interrupted(std::string context) {
  throw Error(std::move(context), Error("interrupted by a signal"));
}

// What cuts Open short: nothing until a signal comes (the server may be creating the session,
// which then has to be closed); from then on Open has `grace`, whatever further signals come,
// so that a quick double Ctrl-C still closes the session. Without an answer by then the
// session has no name to close it by, and the server's expiry removes it.
asio::awaitable<void> open_cut_off(rt::ShutdownSignals& signals, std::chrono::milliseconds grace) {
  co_await signals.wait_for(1);
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  co_await timer.async_wait(asio::use_awaitable);
}

// What cuts Close short: the `count`-th signal, but not before `not_before`.
asio::awaitable<void> close_cut_off(rt::ShutdownSignals& signals, std::size_t count,
                                    std::chrono::steady_clock::time_point not_before) {
  co_await signals.wait_for(count);
  asio::steady_timer timer(co_await asio::this_coro::executor, not_before);
  co_await timer.async_wait(asio::use_awaitable);
}

void remove_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Removes `path` once `after` has passed (unless the runtime ends first).
asio::awaitable<void> remove_later(fs::path path, std::chrono::seconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);
  auto remove = [path = std::move(path)] { remove_file(path); };
  co_await rt::run_blocking(std::move(remove));
}

asio::awaitable<void> open_session(controller::Options options,
                                   std::optional<controller::Controller>& opened) {
  opened.emplace(co_await controller::Controller::create(std::move(options)));
}

}  // namespace

// GCC 12 inlines asio's frame allocation into this coroutine's start and then mistakes the
// matching frame release for a mismatched one (a false -Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<MainResult> run_interactive_session(cli::Cli cli, rt::ShutdownSignals& signals) {
  auto resolve = [token = cli.token, server = cli.server] {
    return auth::resolve_token(token, server);
  };
  const std::optional<std::string> api_key = co_await rt::run_blocking(std::move(resolve));
  if (!api_key) {
    print_auth_notice(std::cout, cli.server);
    co_return ExitRequest{1};
  }
  if (signals.received() > 0) interrupted("starting the session");

  auto prepare = [cli] { return prepare_session(cli); };
  SessionPlan plan = co_await rt::run_blocking(std::move(prepare));
  if (signals.received() > 0) interrupted("starting the session");

  // The shells' `velto` wrapper needs the server address. It is not put into this process's
  // environment (threads run by now): the hooks set-up takes it from the controller's origin,
  // which is the --server value.
  controller::Options options;
  options.origin = cli.server;
  options.name = plan.name;
  options.tunnel_ports = plan.tunnel_ports;
  options.shell_settings = plan.shells;
  options.api_key = api_key;
  options.enable_readers = cli.enable_readers;
  options.open_tunnel = cli.open_tunnel;
  options.no_app = cli.no_app;
  options.viewer_auth = !cli.no_viewer_auth;
  const auto open_grace = options.timings.close_deadline;
  std::optional<controller::Controller> opened;
  std::exception_ptr failure;
  bool open_ended = false;
  try {
    auto opening = open_session(std::move(options), opened);
    auto cut_off = open_cut_off(signals, open_grace);
    open_ended = co_await rt::run_unless(std::move(opening), std::move(cut_off));
  } catch (...) {
    failure = std::current_exception();
  }
  // Context is added outside the handler: g++ 12 mishandles a throw from a coroutine's catch.
  if (failure) add_context(failure, "opening the session on " + cli.server);
  if (!open_ended) interrupted("opening the session on " + cli.server);
  controller::Controller& session = *opened;

  // Start: announce and present the session, unless a signal has come already. What was done
  // is undone at the shut-down.
  const auto go_on = [&signals] { return signals.received() == 0; };
  bool remembered = false;
  std::optional<fs::path> url_file;
  std::optional<fs::path> forwarding_page;
  if (go_on()) {
    auto remember = [name = session.identity.session_name] {
      try {
        func::write_active_session(name);
      } catch (const std::exception&) {
        // `velto func` then needs --session; the session itself goes on.
      }
    };
    co_await rt::run_blocking(std::move(remember));
    remembered = true;
  }

  const SessionSummary summary = summary_of(session);
  if (go_on()) {
    if (cli.quiet) {
      print_quiet_link(std::cout, summary);
    } else {
      print_session_banner(std::cout, plan.shells.shell, summary);
    }
    std::cout.flush();
  }

  if (go_on() && !cli.quiet) {
    const auto executor = co_await asio::this_coro::executor;
    commands::start_background_update_check(executor, cli.server);
  }
  std::optional<DeviceHeartbeat> heartbeat;
  if (go_on()) {
    const rt::Executor ex = co_await asio::this_coro::executor;
    auto start = [ex, server = cli.server, summary] {
      return start_session_heartbeat(ex, server, summary);
    };
    heartbeat = co_await rt::run_blocking(std::move(start));
  }

  if (go_on()) {
    PresentationOptions shown;
    shown.server = cli.server;
    shown.api_key = *api_key;
    shown.no_app = cli.no_app;
    shown.no_browser = cli.no_browser;
    shown.no_copy = cli.no_copy;
    shown.quiet = cli.quiet;
    auto present = [summary, shown] {
      Presented done = present_session(std::cout, std::cerr, summary, shown);
      std::cout.flush();
      return done;
    };
    Presented presented = co_await rt::run_blocking(std::move(present));
    url_file = std::move(presented.url_file);
    forwarding_page = std::move(presented.forwarding_page);
    if (forwarding_page) {
      const auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, remove_later(*forwarding_page, forwarding_page_lifetime),
                     asio::detached);
    }
  }

  if (go_on()) {
    const auto executor = co_await asio::this_coro::executor;
    start_agent_tracker(executor, session.output_tx, plan.shells);
  }

  // Run until the server ends the session or a signal ends this process's part in it.
  if (go_on()) {
    const controller::SessionEnd end = co_await controller::run_until_shutdown(session, signals);
    if (end == controller::SessionEnd::session_gone) {
      log::warn(app_logger(), "session ended, shutting down");
    }
  }

  // Shut down. The heartbeat's session link is cleared first. The clean-up is never cut short;
  // signals that come meanwhile are only counted.
  if (heartbeat) heartbeat->clear_session();
  auto forget = [url_file, forwarding_page, remembered, name = session.identity.session_name] {
    if (url_file) write_desktop_url_file(*url_file, "");
    if (forwarding_page) remove_file(*forwarding_page);
    if (remembered) func::clear_active_session(name);
  };
  co_await rt::run_blocking(std::move(forget));
  bool close_ended = false;
  try {
    const auto not_before = std::chrono::steady_clock::now() + close_protected;
    auto closing = session.close();
    auto cut_off = close_cut_off(signals, signals.received() + 1, not_before);
    close_ended = co_await rt::run_unless(std::move(closing), std::move(cut_off));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) add_context(failure, "closing the session on " + session.identity.origin);
  if (!close_ended) interrupted("closing the session on " + session.identity.origin);
  co_return std::nullopt;
}
#pragma GCC diagnostic pop

}  // namespace velto
