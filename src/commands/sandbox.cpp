#include "commands/sandbox.hpp"

#include <limits.h>

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "sandbox/allow_list.hpp"
#include "sandbox/never_allowed.hpp"
#include "sandbox/profile.hpp"
#include "shell/runtime_dir.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

namespace velto::commands {

namespace fs = std::filesystem;
using sandbox::SandboxConfig;

namespace {

using console::paint;

// The list may hold paths a viewer asked for: never let them drive the terminal.
std::string shown(const fs::path& path) { return console::escape_control(path.native()); }

void save(const SandboxConfig& config) {
  if (auto error = config.save()) throw Error(*error);
}

// Why a path the user allows can never be allowed to a sandboxed shell; nothing when it can.
std::optional<std::string> refusal(const fs::path& resolved, bool rw) {
  if (resolved.native().size() > PATH_MAX) return "the path is too long";
  return sandbox::never_allowed(resolved, rw,
                                sandbox::protected_places(shell::velto_runtime_dir_if_any()));
}

}  // namespace

void sandbox_allow(const fs::path& path, bool rw, std::ostream& out) {
  const fs::path resolved = sandbox::canonical_or_given(path);
  if (auto why = refusal(resolved, rw)) {
    throw Error("cannot allow " + shown(resolved), Error(*why));
  }
  SandboxConfig config = SandboxConfig::load_strict();
  if (rw) {
    config.add_rw(resolved);
  } else {
    config.add_ro(resolved);
  }
  save(config);
  out << "  " << paint(console::green, console::mark_ok) << "  Allowed "
      << (rw ? "read-write" : "read-only") << " access to " << shown(resolved) << "\n"
      << "  " << paint(console::grey, console::mark_info)
      << "  Takes effect on next sandbox session.\n"
      << "\n";
}

void sandbox_deny(const fs::path& path, std::ostream& out) {
  const fs::path resolved = sandbox::canonical_or_given(path);
  SandboxConfig config = SandboxConfig::load_strict();
  config.deny(resolved);
  save(config);
  out << "  " << paint(console::green, console::mark_ok) << "  Removed " << shown(resolved)
      << " from sandbox allow-list.\n"
      << "\n";
}

void sandbox_list(std::ostream& out, std::ostream& err) {
  SandboxConfig config;
  try {
    config = SandboxConfig::load_strict();
  } catch (const std::exception& e) {
    // Listed as empty, as sandboxed shells then see it, but never silently.
    err << "warning: " << console::escape_control(error_chain(e)) << "\n";
  }
  // Entries a shell would not get (a protected place, a path that now leads elsewhere) are
  // listed with the reason, so that the list says what sandboxed shells really see.
  std::vector<sandbox::SkippedEntry> skipped;
  try {
    skipped = sandbox::usable_entries(config,
                                      sandbox::protected_places(shell::velto_runtime_dir_if_any()))
                  .skipped;
  } catch (const std::exception& e) {
    err << "warning: " << console::escape_control(error_chain(e)) << "\n";
  }
  const auto why_skipped = [&](const fs::path& path,
                               bool writable) -> std::optional<std::string_view> {
    for (const auto& entry : skipped) {
      if (entry.writable == writable && entry.path == path) return entry.why;
    }
    return std::nullopt;
  };
  const auto section = [&](std::string_view heading, const std::vector<fs::path>& paths,
                           bool writable) {
    if (paths.empty()) return;
    out << "  " << paint(console::green, heading) << ":\n";
    for (const auto& path : paths) {
      out << "    " << shown(path);
      if (const auto why = why_skipped(path, writable)) {
        out << "  "
            << paint(console::grey,
                     "(not given to sandboxed shells: " + console::escape_control(*why) + ")");
      }
      out << "\n";
    }
  };
  if (config.allowed_ro.empty() && config.allowed_rw.empty()) {
    out << "  No paths in sandbox allow-list.\n"
        << "  Use " << paint(console::cyan, "`velto sandbox allow <path>`") << " to add paths.\n";
  } else {
    section("Read-only", config.allowed_ro, false);
    section("Read-write", config.allowed_rw, true);
  }
  out << "\n";
}

void run_sandbox(const cli::SandboxCommand& command, std::ostream& out) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, cli::SandboxCommand::Allow>) {
          sandbox_allow(s.path, s.rw, out);
        } else if constexpr (std::is_same_v<S, cli::SandboxCommand::Deny>) {
          sandbox_deny(s.path, out);
        } else {
          sandbox_list(out, std::cerr);
        }
      },
      command.value);
}

void add_sandbox_allow_paths(const std::vector<fs::path>& paths, std::ostream& err) {
  if (paths.empty()) return;
  try {
    SandboxConfig config = SandboxConfig::load_strict();
    for (const auto& path : paths) {
      const fs::path resolved = sandbox::canonical_or_given(path);
      if (auto why = refusal(resolved, false)) {
        err << "warning: " << shown(resolved) << " cannot be allowed: " << *why << "\n";
        continue;
      }
      config.add_ro(resolved);
    }
    save(config);
  } catch (const std::exception& e) {
    err << "warning: could not save sandbox config: " << error_chain(e) << "\n";
  }
}

}  // namespace velto::commands
