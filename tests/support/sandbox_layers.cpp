/*
 * Builds the sandbox layer a test asks for, as far as this system can run it. make_layer opens the
 * built velto and shares that descriptor as the layer's program. It then checks filesystem
 * confinement for the Landlock and whole-tree layers and looks for a usable bubblewrap for both
 * bubblewrap layers. Any failure returns nothing, with the reason stored when why_not is given.
 */
#include "support/sandbox_layers.hpp"

#include <fcntl.h>

#include <memory>

#include "platform/bwrap.hpp"
#include "platform/fs_confinement.hpp"
#include "util/fd.hpp"

namespace velto::testing {

std::string layer_name(Layer layer) {
  switch (layer) {
    case Layer::landlock:
      return "Landlock";
    case Layer::bwrap_whole_tree:
      return "BwrapWholeTree";
    case Layer::bwrap_allowed_only:
      break;
  }
  // Returning after the switch gives every path a return, including a value outside the three
  // enumerators.
  return "BwrapAllowedOnly";
}

std::optional<sandbox::SandboxLayer> make_layer(Layer layer, std::string* why_not) {
  const auto fail = [&](std::string why) -> std::optional<sandbox::SandboxLayer> {
    if (why_not) *why_not = std::move(why);
    return std::nullopt;
  };
  sandbox::SandboxLayer made;
  // O_PATH opens a handle to the binary without read access.
  util::OwnedFd program(::open(VELTO_BINARY, O_PATH | O_CLOEXEC));
  if (!program) return fail("the built velto cannot be opened");
  made.program = sandbox::SandboxProgram{VELTO_BINARY,
                                         std::make_shared<const util::OwnedFd>(std::move(program))};
  if (layer == Layer::landlock || layer == Layer::bwrap_whole_tree) {
    if (auto why = platform::fs_confinement_unavailable()) return fail(*why);
  }
  // Landlock needs no bubblewrap, so bwrap and view stay unset.
  if (layer == Layer::landlock) return made;
  // Only /usr/bin and /bin are searched, not the test's PATH.
  auto found = platform::find_usable_bwrap("/usr/bin:/bin");
  if (!found.path) return fail("bubblewrap cannot run here: " + found.why_not);
  made.bwrap = std::move(found.path);
  made.view = layer == Layer::bwrap_whole_tree ? sandbox::BwrapView::whole_tree
                                               : sandbox::BwrapView::allowed_only;
  return made;
}

}  // namespace velto::testing
