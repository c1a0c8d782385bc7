#include "app/presentation.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>

#include "app/detail/logger.hpp"
#include "log/logging.hpp"
#include "platform/env.hpp"
#include "platform/opener.hpp"
#include "platform/user_dirs.hpp"
#include "sandbox/workspace.hpp"
#include "transport/http.hpp"
#include "util/ascii.hpp"
#include "util/console.hpp"
#include "util/percent.hpp"
#include "util/safe_file.hpp"
#include "velto_core/constants.hpp"
#include "velto_core/process.hpp"
#include "velto_core/utf8.hpp"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view desktop_url_file_name = ".velto-desktop-url";
constexpr std::uint32_t https_port = 443;

using console::paint;
std::string bold_green(std::string_view text) { return paint("1;32", text); }
std::string green(std::string_view text) { return paint("32", text); }
std::string grey(std::string_view text) { return paint("38;5;8", text); }
std::string link_style(std::string_view text) { return paint("4;36", text); }

// "  ➜  <label> <value>"; the label is 10 characters wide.
void arrow_line(std::ostream& out, std::string_view label, std::string_view value) {
  out << "  " << green(console::mark_arrow) << "  " << grey(fmt::format("{:<10}", label)) << ' '
      << value << '\n';
}

// A message line after the banner, followed by an empty line.
void arrow_note(std::ostream& out, std::string_view text) {
  out << "  " << green(console::mark_arrow) << "  " << grey(text) << "\n\n";
}

std::string shown_link(std::string_view url, const PresentationEnv& env) {
  return link_style(console::escape_control(tailnet_url(url, env), console::remote_text));
}

// "http://localhost" or "http://127.0.0.1" as the whole host: what follows is a port, a path,
// a query, a fragment or nothing. "http://localhost.example.org" names another machine, and
// the heartbeat hands rewritten links on to the account server.
bool is_local_link(std::string_view url) {
  for (const std::string_view prefix : {"http://localhost", "http://127.0.0.1"}) {
    if (!url.starts_with(prefix)) continue;
    const std::string_view rest = url.substr(prefix.size());
    return rest.empty() || std::string_view(":/?#").find(rest.front()) != std::string_view::npos;
  }
  return false;
}

// Whether the desktop may be handed `url`, which the server chose: https, or plain http to this
// machine itself (localhost, 127.0.0.1, [::1]). The system's opener acts on any scheme it
// knows (file:, smb:, another application's), not only on web pages. An http link with user
// information is refused: a reader of it could take the wrong part for the host.
bool is_openable_link(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string scheme = util::ascii_lower(url.substr(0, scheme_end));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const std::string_view rest = url.substr(scheme_end + 3);
  if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) return false;
  const auto host = transport::http::http_host(url);
  return host && transport::http::is_loopback_host(*host);
}

// VLX_PORT as an unsigned 16-bit decimal ("+" allowed in front); nothing otherwise.
std::optional<std::uint32_t> port_offset(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 0xffff) return std::nullopt;
  }
  return n;
}

// `url` for a double-quoted HTML attribute and the single-quoted URL of a refresh: markup
// characters as entities, a single quote (which would end that URL) percent-encoded.
std::string html_escaped(std::string_view url) {
  std::string out;
  for (const char c : url) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "%27";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Opens `login_url`, which carries the API key, through a private forwarding page: a command
// line shows the page's name only. Returns the page. When it cannot be written the browser
// gets `open_link` alone, without the key.
std::optional<fs::path> open_key_login(const std::string& login_url, const std::string& open_link) {
  fs::path page;
  try {
    page = key_login_page_path();
    write_forwarding_page(page, login_url);
  } catch (const std::exception& e) {
    log::warn(app_logger(), "could not write the key-login page, opening the session link alone",
              {{"err", e}});
    open_browser(open_link);
    return std::nullopt;
  }
  open_browser(file_url(page));
  return page;
}

fs::path home_or_tmp(const PresentationEnv& env) {
  // An empty or relative HOME would put the file, which holds the admin link, in the working
  // directory.
  return platform::usable_home(env.home).value_or(fs::path("/tmp"));
}

}  // namespace

const std::string& open_link(const SessionSummary& session) {
  if (session.admin_link) return *session.admin_link;
  return copy_link(session);
}

const std::string& copy_link(const SessionSummary& session) {
  return session.writer_link ? *session.writer_link : session.link;
}

PresentationEnv presentation_env() {
  return {platform::env_text("VELTO_DESKTOP_URL_FILE"), platform::env_text("VLX_PORT"),
          platform::env_text("VLX_TS_HOST"), platform::env_text("HOME")};
}

void print_session_banner(std::ostream& out, std::string_view shell, const SessionSummary& session,
                          const PresentationEnv& env) {
  out << '\n';
  out << "  " << bold_green(velto_core::program_name) << ' '
      << green(fmt::format("v{}", velto_core::version)) << '\n';
  out << '\n';
  if (session.writer_link) {
    arrow_line(out, "Reader:", shown_link(session.link, env));
    arrow_line(out, "Writer:", shown_link(*session.writer_link, env));
  } else {
    arrow_line(out, "Link:", shown_link(session.link, env));
  }
  if (session.admin_link) arrow_line(out, "Admin:", shown_link(*session.admin_link, env));
  if (!session.tunnel_ports.empty()) {
    arrow_line(out, "Tunnels:", grey(fmt::format("{}", fmt::join(session.tunnel_ports, ", "))));
  }
  if (session.user_tier) {
    const std::string email =
        console::escape_control(session.user_email.value_or("unknown"), console::remote_text);
    const std::string tier = console::escape_control(*session.user_tier, console::remote_text);
    arrow_line(out, "Account:", fmt::format("{} ({})", grey(email), grey(tier)));
  }
  arrow_line(out, "Shell:", grey(shell));
  out << '\n';
}

void print_quiet_link(std::ostream& out, const SessionSummary& session) {
  out << console::escape_control(copy_link(session), console::remote_text) << '\n';
}

bool names_local_server(std::string_view server) {
  return server.find("localhost") != std::string_view::npos ||
         server.find("127.0.0.1") != std::string_view::npos;
}

Presented present_session(std::ostream& out, std::ostream& err, const SessionSummary& session,
                          const PresentationOptions& options, const PresentationEnv& env) {
  sweep_key_login_pages();
  const std::string& open = open_link(session);
  // Neither the application, the browser nor the URL file (which the application reads) gets a
  // link of another kind; the clipboard still does, for the user to look at.
  const bool openable = is_openable_link(open);
  if (!openable) {
    err << "warning: the session link is neither https nor http to this machine, so it is not "
           "opened\n";
  }
  Presented presented;
  if (!options.no_app) {
    presented.url_file = desktop_url_file_path(env);
    if (openable) write_desktop_url_file(presented.url_file, open);
    const bool copied = !options.no_copy && copy_to_clipboard(copy_link(session));
    if (openable && !platform::launch_desktop_app(open) && !options.no_browser) {
      presented.forwarding_page =
          open_key_login(key_login_url(options.server, options.api_key, open), open);
    }
    if (!options.quiet && copied) arrow_note(out, "URL copied to clipboard");
    return presented;
  }

  if (openable && !options.no_browser) open_browser(open);
  const bool local_server = names_local_server(options.server);
  presented.url_file =
      local_server ? desktop_url_file_path(env) : home_or_tmp(env) / desktop_url_file_name;
  if (openable) write_desktop_url_file(presented.url_file, open);
  if (options.no_copy) return presented;

  // An empty VLX_TS_HOST names no host (the link would read "https:///s/..."): as unset, as
  // the banner takes it.
  const std::optional<std::string> remote_host =
      local_server && env.vlx_ts_host && !env.vlx_ts_host->empty() ? env.vlx_ts_host
                                                                   : std::optional<std::string>();
  const std::string to_copy = remote_host
                                  ? tailnet_url_for_host(copy_link(session), *remote_host, env)
                                  : copy_link(session);
  const bool copied = copy_to_clipboard(to_copy);
  if (options.quiet) return presented;
  if (!remote_host) {
    if (copied) arrow_note(out, "URL copied to clipboard");
    return presented;
  }
  bool printed = false;
  if (session.admin_link) {
    const std::string mobile = tailnet_url_for_host(*session.admin_link, *remote_host, env);
    if (mobile != tailnet_url(*session.admin_link, env)) {
      arrow_line(out, "Mobile:", link_style(console::escape_control(mobile, console::remote_text)));
      printed = true;
    }
  }
  if (copied) {
    arrow_note(out, "Mobile URL copied to clipboard");
  } else if (printed) {
    out << '\n';
  }
  return presented;
}

bool write_desktop_url_file(const fs::path& path, std::string_view link) noexcept {
  try {
    util::write_file_atomic(path, link, 0600);
    return true;
  } catch (...) {
    return false;
  }
}

fs::path desktop_url_file_path(const PresentationEnv& env) {
  if (env.desktop_url_file && !velto_core::trim_unicode_space(*env.desktop_url_file).empty()) {
    return *env.desktop_url_file;
  }
  std::string name(desktop_url_file_name);
  if (env.vlx_port && !env.vlx_port->empty() && *env.vlx_port != "0") {
    name += "-" + *env.vlx_port;
  }
  return home_or_tmp(env) / name;
}

void open_browser(std::string_view url) {
  // The browser outlives us and runs whatever the web gives it: none of our credentials.
  platform::open_in_browser(url, sandbox::without_credentials(velto_core::current_environment()));
}

fs::path key_login_page_path() {
  return platform::velto_config_dir() / fmt::format("key-login-{}.html", ::getpid());
}

void sweep_key_login_pages() noexcept {
  constexpr std::string_view prefix = "key-login-";
  constexpr std::string_view suffix = ".html";
  try {
    std::error_code ec;
    for (fs::directory_iterator it(platform::velto_config_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
      const std::string_view digits =
          std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
      pid_t pid = 0;
      const auto [end_of_number, bad] =
          std::from_chars(digits.data(), digits.data() + digits.size(), pid);
      if (bad != std::errc() || end_of_number != digits.data() + digits.size() || pid <= 0 ||
          pid == ::getpid()) {
        continue;
      }
      // Only a process that is gone: EPERM is one that lives, as another user's.
      if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
      std::error_code gone;
      fs::remove(it->path(), gone);
    }
  } catch (const std::exception& e) {
    log::debug(app_logger(), "could not sweep the key-login pages", {{"err", e}});
  }
}

void write_forwarding_page(const fs::path& path, std::string_view url) {
  const std::string target = html_escaped(url);
  util::write_file_atomic(path,
                          fmt::format("<!DOCTYPE html>\n"
                                      "<html><head><meta charset=\"utf-8\">\n"
                                      "<meta http-equiv=\"refresh\" content=\"0; url='{0}'\">\n"
                                      "<title>velto</title></head>\n"
                                      "<body><a href=\"{0}\">Continue to velto</a></body></html>\n",
                                      target),
                          0600);
}

std::string file_url(const fs::path& path) {
  std::string url = "file://";
  for (const auto& part : path.relative_path()) {
    url += '/';
    url += util::percent_encode_segment(part.native());
  }
  return url;
}

bool copy_to_clipboard(std::string_view text) {
  // wl-copy stays behind to keep the clipboard: none of velto's secrets go with it.
  return platform::copy_to_clipboard(
      text, sandbox::without_credentials(velto_core::current_environment()));
}

std::string tailnet_url(std::string_view url, const PresentationEnv& env) {
  if (is_local_link(url) && env.vlx_ts_host && !env.vlx_ts_host->empty()) {
    return tailnet_url_for_host(url, *env.vlx_ts_host, env);
  }
  return std::string(url);
}

std::string tailnet_url_for_host(std::string_view url, std::string_view host,
                                 const PresentationEnv& env) {
  std::uint32_t port = https_port + port_offset(env.vlx_port).value_or(0);
  if (port > 0xffff) port = https_port;  // 443 + the offset no longer names a port
  std::string_view path = url;
  if (is_local_link(url)) {
    path = url.substr(16);
    if (const auto slash = path.find('/'); slash != std::string_view::npos) {
      path = path.substr(slash);
    }
  }
  if (port == https_port) return fmt::format("https://{}{}", host, path);
  return fmt::format("https://{}:{}{}", host, port, path);
}

std::string key_login_url(std::string_view server, std::string_view api_key,
                          std::string_view open_link) {
  // The fragment holds the session's secrets: a query would hand them to the server. As this
  // URL's own fragment they stay in the browser, which keeps it across the redirect to a
  // Location that has none.
  std::string_view redirect = open_link;
  std::string_view fragment;
  if (const auto hash = redirect.find('#'); hash != std::string_view::npos) {
    fragment = redirect.substr(hash);
    redirect = redirect.substr(0, hash);
  }
  if (redirect.starts_with(server)) redirect.remove_prefix(server.size());
  return fmt::format("{}/api/auth/key-login?key={}&redirect={}{}", server,
                     util::percent_encode(api_key), util::percent_encode(redirect), fragment);
}

}  // namespace velto
