#pragma once
// Showing an opened session to the user and handing its link on: the banner, the desktop
// application or the browser, the clipboard, and the desktop URL file that names the running
// session's link for the desktop application.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// What the session controller learnt when it opened the session.
struct SessionSummary {
  std::string link;                        // the reader link when there is a writer link
  std::optional<std::string> writer_link;  // only with read-only access enabled
  std::optional<std::string> admin_link;
  std::optional<std::string> user_tier;
  std::optional<std::string> user_email;
  std::vector<std::uint16_t> tunnel_ports;  // approved tunnel ports
};

// Admin link, else writer link, else plain link: for the application, browser and URL file.
const std::string& open_link(const SessionSummary& session);
// Writer link, else plain link: for the clipboard (and the device heartbeat).
const std::string& copy_link(const SessionSummary& session);

// The environment variables the presentation reads (unset or unreadable: nothing).
struct PresentationEnv {
  std::optional<std::string> desktop_url_file;  // VELTO_DESKTOP_URL_FILE
  std::optional<std::string> vlx_port;          // VLX_PORT
  std::optional<std::string> vlx_ts_host;       // VLX_TS_HOST
  std::optional<std::string> home;              // HOME
};
PresentationEnv presentation_env();

struct PresentationOptions {
  std::string server;   // the --server value, unchanged
  std::string api_key;  // the key resolved for the session
  bool no_app = false;
  bool no_browser = false;
  bool no_copy = false;
  bool quiet = false;
};

// The banner: version, links, tunnels, account and shell. Server-supplied text is printed with
// control characters escaped.
void print_session_banner(std::ostream& out, std::string_view shell, const SessionSummary& session,
                          const PresentationEnv& env = presentation_env());

// What --quiet prints instead of the banner: the copy link alone on a line.
void print_quiet_link(std::ostream& out, const SessionSummary& session);

// What a presentation left behind, for the shutdown to undo.
struct Presented {
  std::filesystem::path url_file;  // the desktop URL file, to empty
  // The key-login page handed to the browser, to remove (after forwarding_page_lifetime, or
  // at shutdown when that comes first).
  std::optional<std::filesystem::path> forwarding_page;
};

// How long a forwarding page stays for the browser: long enough for one that starts cold.
inline constexpr std::chrono::seconds forwarding_page_lifetime{60};

// Hands the link to the desktop application (or, failing that, the browser with a key-login
// URL), the clipboard and the desktop URL file; with `no_app` to the browser, file and
// clipboard directly. The key-login URL carries the API key: the browser is handed a private
// page that forwards to it (key_login_page_path), never the URL itself on a command line, and
// no browser gets velto's credentials in its environment. Failures are ignored. An open link
// that is neither https nor http to this machine goes only to the clipboard, with a warning
// on `err`. Blocks while the clipboard and application commands run (each up to a few
// seconds).
Presented present_session(std::ostream& out, std::ostream& err, const SessionSummary& session,
                          const PresentationOptions& options,
                          const PresentationEnv& env = presentation_env());

// Writes `link` (or nothing, to empty it) as the desktop URL file at `path`, private (0600)
// from the start and never through a symbolic link. False on failure.
bool write_desktop_url_file(const std::filesystem::path& path, std::string_view link) noexcept;

// VELTO_DESKTOP_URL_FILE when not blank, else ".velto-desktop-url" (with "-<VLX_PORT>" unless
// that is empty or "0") in HOME, or in /tmp without one (HOME as platform::usable_home
// decides: an empty or relative one counts as none).
std::filesystem::path desktop_url_file_path(const PresentationEnv& env = presentation_env());

// Whether the server address names "localhost" or "127.0.0.1" anywhere in its text (a local
// development server, for the hints and the desktop URL file; never a test of trust).
bool names_local_server(std::string_view server);

// Opens `url` in the browser without waiting, with velto's environment less its credentials
// (sandbox::without_credentials); failures are ignored.
void open_browser(std::string_view url);

// Where this process writes its key-login page: "key-login-<pid>.html" in velto's config
// directory, which holds the stored credentials already and which no session shell, sandboxed
// or not, is given. Throws velto::Error when that directory cannot be had. Blocking.
std::filesystem::path key_login_page_path();

// Removes the key-login pages (key_login_page_path) of processes that are gone: one that was
// killed or crashed left its page, which holds the API key and the admin link, behind. A page
// whose number a live process holds now stays. Failures are ignored. Blocking.
void sweep_key_login_pages() noexcept;

// Writes at `path`, private (0600) from the start and never through a symbolic link, a page
// that sends the browser on to `url` at once. Throws velto::Error "writing <path>: <cause>".
void write_forwarding_page(const std::filesystem::path& path, std::string_view url);

// "file://" and `path` with each component percent-encoded.
std::string file_url(const std::filesystem::path& path);
// Puts `text` on the clipboard; true when the clipboard command took it.
bool copy_to_clipboard(std::string_view text);

// A local link (plain http to the host localhost or 127.0.0.1 exactly) rewritten for the host in
// VLX_TS_HOST, when that is set and not empty; any other URL unchanged.
std::string tailnet_url(std::string_view url, const PresentationEnv& env = presentation_env());

// "https://<host>[:<443+VLX_PORT>]<path>": the path of a local link (its local host and port
// dropped), or the whole of any other URL.
std::string tailnet_url_for_host(std::string_view url, std::string_view host,
                                 const PresentationEnv& env = presentation_env());

// <server>/api/auth/key-login?key=<key>&redirect=<open link without the server prefix and
// its fragment>#<the open link's fragment>, key and redirect percent-encoded. The link's
// secrets never reach the server: the browser keeps the fragment across the redirect.
std::string key_login_url(std::string_view server, std::string_view api_key,
                          std::string_view open_link);

}  // namespace velto
