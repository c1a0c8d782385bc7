#include "platform/bwrap.hpp"

#include <chrono>
#include <exception>

#include "velto_core/process.hpp"

namespace velto::platform {

#if defined(__linux__)

BwrapLookup find_usable_bwrap(std::string_view path_value) {
  auto found = velto_core::find_in_path("bwrap", path_value);
  if (!found || !found->starts_with('/')) return {std::nullopt, "bwrap not found on PATH"};
  // The trial makes the same namespaces and special mounts as a shell's view and runs bwrap
  // itself inside, the one program known to be there.
  velto_core::ProcessSpec trial{
      .argv = {*found, "--unshare-pid", "--die-with-parent", "--ro-bind", "/", "/", "--proc",
               "/proc", "--dev", "/dev", "--", *found, "--version"},
      .env = std::vector<std::string>{},
      .timeout = std::chrono::seconds(5),
      .max_output = 4096,
  };
  try {
    const auto result = velto_core::run_process(trial);
    if (result.success()) return {std::move(found), ""};
    std::string why = "bwrap cannot create namespaces here (" + result.status_text() + ")";
    return {std::nullopt, std::move(why)};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("bwrap cannot be run: ") + e.what()};
  }
}

#else

BwrapLookup find_usable_bwrap(std::string_view) { return {std::nullopt, ""}; }

#endif

}  // namespace velto::platform
