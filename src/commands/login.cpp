/*
 * Stores the account server's API key. A given token is trimmed and saved at once; otherwise a
 * device flow runs: its login page is printed and opened in a browser, the account server is
 * waited on, and the returned key and email are saved into the record started for that server.
 * Logout removes the stored record when its file exists.
 */
#include "commands/login.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "auth/credentials.hpp"
#include "platform/opener.hpp"
#include "sandbox/workspace.hpp"
#include "util/console.hpp"
#include "velto_core/process.hpp"
#include "velto_core/utf8.hpp"

namespace velto::commands {

namespace {

constexpr std::string_view link_style = "4;36";
constexpr std::string_view mark_wait = "\u23f3";  // ⏳

void print(std::ostream& out, std::string_view text) { out << text << std::flush; }

}  // namespace

void run_login(std::string_view server, const std::optional<std::string>& token, std::ostream& out,
               const auth::LoginTimings& timings) {
  using console::paint;
  print(out, fmt::format("\n  {} {}\n\n", paint(console::bold_green, "velto"),
                         paint(console::green, "login")));

  // The record is created for `server` before either branch, so both branches save the key under
  // that server.
  auth::Credentials record = auth::login_record(server);
  if (token) {
    // A key pasted or taken from a command's output ("$(cat key)") often ends in a line
    // break, which no header may carry: keep the key alone.
    record.api_key = std::string(velto_core::trim_unicode_space(*token));
    // The token branch never contacts the server, so the email is set to a fixed text.
    record.email = "token-auth";
    record.save();
    print(out, fmt::format("  {}  Token saved successfully.\n\n",
                           paint(console::green, console::mark_ok)));
    return;
  }

  // The device code obtained here both builds the page link and is polled by wait_for_login.
  const auth::DeviceFlowStart start = auth::start_device_flow(server, timings);
  const std::string page = auth::device_login_page(server, start.device_code);

  print(out, fmt::format("  {}  Opening browser to sign in...\n",
                         paint(console::green, console::mark_arrow)));
  // The page is printed as well as opened, so the user can still follow it if no browser opens.
  print(out, fmt::format("  {}  {}\n\n", paint(console::grey, "  "),
                         paint(link_style, console::escape_control(page, console::remote_text))));
  // The browser outlives us: it gets none of our credentials (VELTO_TOKEN, ...).
  platform::open_in_browser(page, sandbox::without_credentials(velto_core::current_environment()));
  print(out, fmt::format("  {}  Waiting for authentication...\n", paint(console::grey, mark_wait)));

  // Nothing is saved until this wait returns a completed login.
  auth::DeviceFlowStatus::Complete complete =
      auth::wait_for_login(server, start.device_code, timings);
  record.api_key = std::move(complete.api_key);
  record.email = std::move(complete.email);
  record.save();
  print(out, fmt::format("  {}  Logged in as {}\n\n", paint(console::green, console::mark_ok),
                         paint(console::cyan,
                               console::escape_control(record.email, console::remote_text))));
}

void run_logout(std::ostream& out) {
  using console::paint;
  const std::filesystem::path file = auth::Credentials::path();
  std::error_code ec;
  // With an error code, exists returns false when the check fails, so an unreadable location is
  // also reported as not logged in.
  if (!std::filesystem::exists(file, ec)) {
    print(out, fmt::format("\n  {}  Not currently logged in.\n\n",
                           paint(console::grey, console::mark_info)));
    return;
  }
  auth::Credentials::remove();
  print(out, fmt::format("\n  {}  Logged out successfully.\n\n",
                         paint(console::green, console::mark_ok)));
}

}  // namespace velto::commands
