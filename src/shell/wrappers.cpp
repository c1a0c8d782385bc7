#include "shell/wrappers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "shell/scripts.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/shell_quote.hpp"

namespace velto::shell {

namespace fs = std::filesystem;

namespace {

using Fd = util::OwnedFd;

[[noreturn]] void fail_errno(const fs::path& path) {
  const std::error_code code(errno, std::generic_category());
  throw Error("writing " + path.string() + ": " + code.message());
}

void write_script(int dir, const fs::path& dir_path, const ScriptFile& script) {
  const fs::path path = dir_path / script.name;
  if (::unlinkat(dir, script.name.c_str(), 0) != 0 && errno != ENOENT) fail_errno(path);
  const Fd fd(::openat(dir, script.name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) fail_errno(path);
  std::string_view rest = script.text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail_errno(path);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd.get(), 0755) != 0) fail_errno(path);
}

}  // namespace

std::string fill_placeholder(std::string_view text, std::string_view placeholder,
                             std::string_view value) {
  const std::string word = util::shell_quote(value);
  std::string out;
  for (;;) {
    const auto at = text.find(placeholder);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at)).append(word);
    text.remove_prefix(at + placeholder.size());
  }
  return out.append(text);
}

std::string with_shared_functions(std::string_view script) {
  // The shared file's text after its header (up to the first blank line).
  std::string_view shared = embedded_script("clean_path.sh");
  shared.remove_prefix(shared.find("\n\n") + 2);
  constexpr std::string_view marker = "__VELTO_CLEAN_PATH__\n";
  std::string out(script);
  for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at)) {
    out.replace(at, marker.size(), shared);
    at += shared.size();
  }
  return out;
}

std::vector<ScriptFile> agent_wrappers(const WrapperValues& values) {
  const std::string text = fill_placeholder(with_shared_functions(embedded_script("agent.sh")),
                                            "__VELTO_RUNTIME_DIR__", values.runtime_dir);
  std::vector<ScriptFile> scripts;
  for (const char* agent : {"claude", "codex", "opencode"}) {
    scripts.push_back({agent, fill_placeholder(text, "__VELTO_AGENT__", agent)});
  }
  return scripts;
}

std::vector<ScriptFile> utility_wrappers(const WrapperValues& values) {
  const std::string velto = fill_placeholder(
      fill_placeholder(embedded_script("velto.sh"), "__VELTO_EXECUTABLE__", values.executable),
      "__VELTO_SERVER__", values.server);
  const std::string open = with_shared_functions(embedded_script("open.sh"));
  const std::string clipboard(embedded_script("clipboard.sh"));
  return {
      {"tmux", fill_placeholder(with_shared_functions(embedded_script("tmux.sh")),
                                "__VELTO_RUNTIME_DIR__", values.runtime_dir)},
      {"velto", velto},
      {"vt", std::string(embedded_script("vt.sh"))},
      {"open", open},
      {"xdg-open", open},
      {"pbcopy", clipboard},
      {"xclip", clipboard},
      {"xsel", clipboard},
      {"wl-copy", clipboard},
      {"velto-diag", std::string(embedded_script("velto-diag.py"))},
      {"eilmeldung", with_shared_functions(embedded_script("eilmeldung.sh"))},
  };
}

void write_scripts(const fs::path& bin_dir, const std::vector<ScriptFile>& scripts) {
  const Fd dir(::open(bin_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) fail_errno(bin_dir);
  for (const auto& script : scripts) write_script(dir.get(), bin_dir, script);
}

}  // namespace velto::shell
