#pragma once
// Handing a link to the desktop: the web browser, the desktop viewer application, the
// clipboard. Each command is found through PATH; its output is discarded.
#include <string>
#include <string_view>
#include <vector>

#include "velto_core/process.hpp"

namespace velto::platform {

// Starts the browser on `url` (macOS `open`, elsewhere `xdg-open`) with the environment `env`
// ("NAME=value" entries; the browser outlives us, so the caller leaves out what it must not
// hold) and does not wait for it; the child is detached so that no zombie is left behind.
// `url` is on the opener's command line, which every local user can read. False when the
// opener is missing or could not be started, or `url` starts with "-" (it would be read as an
// option).
bool open_in_browser(std::string_view url, const std::vector<std::string>& env);

// Runs `open -a velto --args <url>` on macOS and waits for it, up to 3 seconds (then it is
// killed); true when it exited with 0 in time. Elsewhere there is no desktop application:
// always false.
bool launch_desktop_app(std::string_view url);

// Feeds `text` to the clipboard command (macOS `pbcopy`, elsewhere the first of `wl-copy`,
// `xclip`, `xsel` found on the PATH of `env`, which it runs with) and waits for it, up to 3
// seconds (then it is killed); true when it took the text and exited with 0 in time. The
// command may leave a process behind that keeps the clipboard (wl-copy does): give it an
// environment without secrets.
bool copy_to_clipboard(std::string_view text, const std::vector<std::string>& env);

}  // namespace velto::platform
