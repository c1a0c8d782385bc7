#pragma once
// Removes an optional tool the program installed: its one entry in the bin directory, and
// its settings entry, remembering it as removed so that detection hides it.
#include <string>
#include <string_view>

#include "tools/install.hpp"

namespace velto::tools {

// True when the tool was removed (also when its binary was already gone); false, changing
// nothing, for a default tool, which is never removed, and for an id the catalog does not
// know. Throws velto::Error with the deletion's error (settings left alone), or the settings
// file's write error (the binary stays deleted).
bool uninstall_tool(std::string_view id);

// The blocking-pool body of an uninstall request: uninstall_tool on its own copy of the id.
bool uninstall_tool_task(std::string id);

namespace detail {
bool uninstall_tool(std::string_view id, const Recorder& record);
}  // namespace detail

}  // namespace velto::tools
