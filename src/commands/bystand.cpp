#include "commands/bystand.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "auth/credentials.hpp"
#include "auth/device.hpp"
#include "log/logging.hpp"
#include "platform/detached_process.hpp"
#include "platform/env.hpp"
#include "platform/user_dirs.hpp"
#include "rt/race.hpp"
#include "rt/runtime.hpp"
#include "sandbox/mode.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/json_depth.hpp"
#include "velto_core/device.hpp"
#include "velto_core/process.hpp"

namespace velto::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const log::Logger& logger() { return log::logger_of<"velto::bystand">(); }

constexpr std::string_view mark_sub = "\u21b3";   // ↳
constexpr std::string_view mark_fail = "\u2717";  // ✗
constexpr std::string_view bright_red = "38;5;9";

std::string shown(const nlohmann::json& value) {
  return console::escape_control(
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), console::remote_text);
}

// The field `key` when it is of `type`. A field of another type adds nothing, as a missing
// one: a server that sends "true" for true, or a field newer than this program, must not
// keep the session from starting.
const nlohmann::json* field(const nlohmann::json& doc, const char* key,
                            nlohmann::json::value_t type) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return nullptr;
  if (it->type() != type) {
    log::warn(logger(), "remote command field of another type ignored",
              {{"field", key}, {"value", shown(*it)}});
    return nullptr;
  }
  return &*it;
}

bool flag(const nlohmann::json& doc, const char* key) {
  const auto* value = field(doc, key, nlohmann::json::value_t::boolean);
  return value && value->get<bool>();
}

const std::string* text(const nlohmann::json& doc, const char* key) {
  const auto* value = field(doc, key, nlohmann::json::value_t::string);
  return value ? &value->get_ref<const std::string&>() : nullptr;
}

// A home-expanded path the child can only read as a path: absolute, one C string.
std::string checked_path(const char* key, const std::string& given, const fs::path& home) {
  std::string path = expand_home(given, home);
  if (!path.starts_with('/') || path.find('\0') != std::string::npos) {
    throw Error(fmt::format("\"{}\" must be an absolute path (or start with ~/), not {}", key,
                            shown(given)));
  }
  return path;
}

}  // namespace

std::string expand_home(std::string_view path, const fs::path& home) {
  if (path == "~") return home.string();
  if (path.starts_with("~/")) return (home / std::string(path.substr(2))).string();
  return std::string(path);
}

std::optional<nlohmann::json> start_session_command(std::string_view body) {
  nlohmann::json doc = util::parse_json_or_discard(body);
  if (!doc.is_object()) return std::nullopt;
  const auto command = doc.find("command");
  if (command == doc.end() || *command != "start_session") return std::nullopt;
  return doc;
}

SessionLaunch session_launch(const nlohmann::json& command, std::string_view own_server,
                             const fs::path& home) {
  SessionLaunch launch;
  // The session always goes to bystand's own server: the API key reaches the child for that
  // server only. A command naming another one does not move it.
  // Nobody sits at this machine's browser, and an opener's command line, with the admin link
  // on it, is readable by every local user.
  launch.args = {"--no-app", "--no-browser", "--server", std::string(own_server)};
  if (const auto* server = text(command, "server"); server && *server != own_server) {
    log::warn(logger(), "remote command names another server, using bystand's own",
              {{"requested", console::escape_control(*server, console::remote_text)}});
  }
  if (const auto* sandbox = text(command, "sandbox")) {
    launch.args.insert(launch.args.end(), {"--sandbox", checked_path("sandbox", *sandbox, home)});
  }
  if (flag(command, "sandbox_ro")) launch.args.emplace_back("--sandbox-ro");
  if (const auto* mode = text(command, "sandbox_mode")) {
    if (!sandbox::parse_sandbox_mode(*mode)) {
      throw Error(fmt::format("\"sandbox_mode\" must be \"{}\" or \"{}\", not {}",
                              sandbox::option_text(sandbox::SandboxMode::Isolated),
                              sandbox::option_text(sandbox::SandboxMode::Trusted), shown(*mode)));
    }
    launch.args.insert(launch.args.end(), {"--sandbox-mode", *mode});
  }
  if (const auto* bridges = field(command, "sandbox_auth", nlohmann::json::value_t::object)) {
    constexpr std::pair<const char*, const char*> agents[] = {
        {"claude", "--sandbox-bridge-claude-auth"},
        {"codex", "--sandbox-bridge-codex-auth"},
        {"opencode", "--sandbox-bridge-opencode-auth"}};
    for (const auto& agent : agents) {
      if (flag(*bridges, agent.first)) launch.args.emplace_back(agent.second);
    }
  }
  if (flag(command, "no_viewer_auth")) launch.args.emplace_back("--no-viewer-auth");
  if (flag(command, "enable_readers")) launch.args.emplace_back("--enable-readers");
  const auto* dir = text(command, "dir");
  launch.cwd = dir ? fs::path(checked_path("dir", *dir, home)) : home;
  return launch;
}

namespace {

// What bystand listens with, fixed at its start.
struct Plan {
  std::string server;
  std::string api_key;
  auth::DeviceIdentity device;
  std::string program;
  std::vector<std::string> env;  // the sessions' environment, the API key in VELTO_TOKEN
  fs::path home;
  BystandTimings timings;
};

// The output and the sessions started, shared by the listening loop and the watcher.
class Sessions {
 public:
  explicit Sessions(std::ostream& out) : out_(out) {}

  void print(std::string_view line) {
    std::lock_guard lock(mu_);
    out_ << line;
    out_.flush();
  }

  // Announces a session just started and watches it from now on; at once, so that its end
  // is never reported before its start.
  void started(platform::DetachedProcess child) {
    std::lock_guard lock(mu_);
    out_ << fmt::format("  {} Session started.\n", console::paint("32", console::mark_ok));
    out_.flush();
    running_.push_back(std::move(child));
  }

  // Reaps and reports every session that has ended. True when none is left running.
  bool report_ended() {
    std::lock_guard lock(mu_);
    return reap();
  }

  // Reaps and reports as report_ended; true when `max` sessions or more still run.
  bool full(std::size_t max) {
    std::lock_guard lock(mu_);
    reap();
    return running_.size() >= max;
  }

  void signal_all(int signal) {
    std::lock_guard lock(mu_);
    for (auto& child : running_) child.signal(signal);
  }

  // Reports the sessions that still run, and lets them go.
  void report_left() {
    std::lock_guard lock(mu_);
    for (const auto& child : running_) {
      out_ << fmt::format("  {} Session (pid {}) is still running; it was left to end by itself.\n",
                          console::paint("33", console::mark_warn), child.pid());
    }
    running_.clear();
    out_.flush();
  }

 private:
  // With mu_ held.
  bool reap() {
    std::erase_if(running_, [this](platform::DetachedProcess& child) {
      const std::optional<int> status = child.poll();
      if (!status) return false;
      if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
        out_ << fmt::format("  {} Session (pid {}) ended.\n",
                            console::paint(console::grey, mark_sub), child.pid());
      } else {
        out_ << fmt::format("  {} Session (pid {}) ended: {}\n",
                            console::paint(bright_red, mark_fail), child.pid(),
                            platform::wait_status_text(*status));
      }
      return true;
    });
    out_.flush();
    return running_.empty();
  }

  std::mutex mu_;
  std::ostream& out_;
  std::vector<platform::DetachedProcess> running_;  // guarded by mu_
};

void start_session(const Plan& plan, const nlohmann::json& command, Sessions& sessions) {
  sessions.print(fmt::format("  {} Remote session requested \u2014 starting...\n",
                             console::paint("32", console::mark_arrow)));
  try {
    if (sessions.full(max_running_sessions)) {
      throw Error(fmt::format("{} sessions started here are still running", max_running_sessions));
    }
    const SessionLaunch launch = session_launch(command, plan.server, plan.home);
    std::vector<std::string> argv{plan.program};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    sessions.started(platform::DetachedProcess::start(
        {.program = plan.program, .argv = std::move(argv), .env = plan.env, .cwd = launch.cwd}));
  } catch (const std::exception& e) {
    sessions.print(fmt::format("  {} Failed to start: {}\n", console::paint(bright_red, mark_fail),
                               console::escape_control(error_chain(e), console::remote_text)));
  }
}

// Whether a commands reply names a command: a JSON object whose "command" is a text.
bool carries_command(std::string_view body) {
  const nlohmann::json doc = util::parse_json_or_discard(body);
  if (!doc.is_object()) return false;
  const auto command = doc.find("command");
  return command != doc.end() && command->is_string();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

// Heartbeats and commands requests in turn, forever. Safe to cancel at every wait.
asio::awaitable<void> listen(std::shared_ptr<const Plan> plan, Sessions& sessions) {
  auto last_heartbeat = Clock::now() - plan->timings.heartbeat_every;  // the first one is due
  auto last_start = Clock::now() - plan->timings.start_gap;
  for (;;) {
    if (Clock::now() - last_heartbeat >= plan->timings.heartbeat_every) {
      auto heartbeat = [plan](std::stop_token stop) {
        try {
          auth::post_heartbeat(plan->server, plan->api_key, plan->device,
                               auth::bystand_heartbeat_body(plan->device), stop);
        } catch (const std::exception&) {
          // Whatever became of it, the next one is due a period later.
        }
      };
      co_await rt::run_blocking(std::move(heartbeat));
      last_heartbeat = Clock::now();
    }
    auto poll = [plan](std::stop_token stop) -> std::optional<transport::http::Response> {
      try {
        return auth::poll_device_commands(plan->server, plan->api_key, plan->device, stop,
                                          plan->timings.poll_timeout);
      } catch (const std::exception& e) {
        log::debug(logger(), "commands request failed", {{"err", e}});
        return std::nullopt;
      }
    };
    const std::optional<transport::http::Response> reply =
        co_await rt::run_blocking(std::move(poll));
    // A failed request, and a reply that is no success or names no command (which a server,
    // a proxy or a captive portal may send at once, again and again: an empty object, a web
    // page), wait before the next request; a command is followed by the next request at once.
    if (!reply || !reply->success() || !carries_command(reply->body)) {
      co_await sleep_for(plan->timings.retry_pause);
      continue;
    }
    if (const auto command = start_session_command(reply->body)) {
      co_await sleep_until(last_start + plan->timings.start_gap);
      start_session(*plan, *command, sessions);
      last_start = Clock::now();
    }
  }
}

// Reaps the started sessions as they end, forever.
asio::awaitable<void> watch(std::chrono::milliseconds every, Sessions& sessions) {
  for (;;) {
    co_await sleep_for(every);
    sessions.report_ended();
  }
}

// Asks every session still running to close, and waits up to the grace for them.
asio::awaitable<void> close_sessions(const BystandTimings& timings, Sessions& sessions) {
  if (sessions.report_ended()) co_return;
  sessions.signal_all(SIGTERM);
  const auto deadline = Clock::now() + timings.close_grace;
  while (!sessions.report_ended() && Clock::now() < deadline) {
    co_await sleep_for(std::min<std::chrono::milliseconds>(
        timings.reap_every,
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
  }
  sessions.report_left();
}

void print_header(std::ostream& out, const std::string& device_id) {
  out << "\n  " << console::paint("1;32", "velto") << ' ' << console::paint("32", "bystand")
      << "\n  " << console::paint(console::grey, mark_sub)
      << " Device: " << console::escape_control(device_id, console::remote_text) << "\n  "
      << console::paint(console::grey, mark_sub) << " Listening for remote commands...\n\n";
  out.flush();
}

bool plain_http(std::string_view server) {
  return server.size() >= 5 && (server[0] | 0x20) == 'h' && (server[1] | 0x20) == 't' &&
         (server[2] | 0x20) == 't' && (server[3] | 0x20) == 'p' && server[4] == ':';
}

// Blocking: reads the record, the device name and the environment.
std::shared_ptr<const Plan> make_plan(const BystandOptions& options) {
  const std::optional<auth::Credentials> stored = auth::Credentials::load();
  if (!stored) throw Error("Not logged in. Run `velto login` first.");
  if (!auth::stored_key_allowed(options.server, stored->server)) {
    if (plain_http(options.server)) {
      throw Error(
          fmt::format("refusing plain http to {}: the API key would cross the network unencrypted",
                      console::escape_control(options.server)));
    }
    throw Error(fmt::format("the stored login is for {}, not {}; run `velto login --server {}`",
                            console::escape_control(stored->server),
                            console::escape_control(options.server),
                            console::escape_control(options.server)));
  }
  std::vector<std::string> env = velto_core::current_environment();
  // Never on the command line, which every local user can read.
  velto_core::env_set(env, "VELTO_TOKEN", stored->api_key);
  return std::make_shared<const Plan>(Plan{
      .server = options.server,
      .api_key = stored->api_key,
      .device =
          {
              .id = stored->device_id,
              .token = stored->device_token,
              .name = velto_core::device_name(),
              .hostname = velto_core::hostname(),
          },
      .program = options.program,
      .env = std::move(env),
      .home = platform::usable_home(platform::env_text("HOME")).value_or(fs::path("/tmp")),
      .timings = options.timings,
  });
}

}  // namespace

asio::awaitable<void> run_bystand(BystandOptions options, std::ostream& out,
                                  asio::awaitable<void> stop) {
  auto prepare = [options] { return make_plan(options); };
  const std::shared_ptr<const Plan> plan = co_await rt::run_blocking(std::move(prepare));
  print_header(out, plan->device.id);

  using namespace asio::experimental::awaitable_operators;
  Sessions sessions(out);
  std::exception_ptr failure;
  try {
    co_await rt::run_unless(listen(plan, sessions) && watch(plan->timings.reap_every, sessions),
                            std::move(stop));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await close_sessions(plan->timings, sessions);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velto::commands
