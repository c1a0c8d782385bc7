#pragma once
// Installs the default tool set in one go (the `tools bootstrap-defaults` subcommand).
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::tools {

// Each list in catalog order; every default tool stands in exactly one of them.
struct BootstrapReport {
  std::vector<std::string> already_present;                 // detected, left alone
  std::vector<std::string> installed;                       // installed now
  std::vector<std::pair<std::string, std::string>> failed;  // id, the error's own message

  bool operator==(const BootstrapReport&) const = default;
};

// Detects the tools (every tool counted as enabled, nothing removed, not sandboxed; the
// detection may copy binaries found on PATH), then installs each default tool that is not there,
// one after the other, on the calling thread. Never fails as a whole; the settings file is not
// touched (a tool without an entry is enabled). Once `stop` is requested the running install
// step is ended and every tool still to install fails as stopped.
BootstrapReport bootstrap_default_tools(std::stop_token stop = {});

namespace detail {

using InstallFn = std::function<bool(std::string_view)>;

BootstrapReport bootstrap_default_tools(const std::set<std::string>& detected,
                                        const InstallFn& install);

}  // namespace detail

}  // namespace velto::tools
