#pragma once
// The layers a Linux session may confine its sandboxed shells with, made as the program makes
// them, for tests that run confined children in the test process: the built velto is the
// program of each (the test executable cannot be bubblewrap's stage).
#include <optional>
#include <string>

#include "sandbox/bwrap.hpp"

namespace velto::testing {

enum class Layer { landlock, bwrap_whole_tree, bwrap_allowed_only };

// "Landlock", "BwrapWholeTree", "BwrapAllowedOnly": for parameterised test names.
std::string layer_name(Layer layer);

// The layer, or nothing (with why in `why_not`) when this system cannot run it.
std::optional<sandbox::SandboxLayer> make_layer(Layer layer, std::string* why_not = nullptr);

}  // namespace velto::testing
