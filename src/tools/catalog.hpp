#pragma once
// The fixed table of terminal tools the program knows: how each is recognised, how it can be
// installed, its default settings and the zsh text that wires it into the shells.
#include <optional>
#include <span>
#include <string_view>

namespace velto::tools {

enum class InstallOs { MacOs, Linux, Any };

// One install recipe, tried in the order of its row.
struct InstallMethod {
  std::string_view
      manager;  // "cargo", "brew", "go", "pipx", "apt", "pacman", "dnf", "snap", "script"
  std::string_view package;  // for "script" a label only
  std::string_view check;    // program that must be on PATH first (not checked for "script")
  // cargo: extra arguments; brew: "keep"; script: the command line, run with the bin
  // directory as "$1" and a private file for a download as "$2". A script downloads over
  // https only into "$2" and runs nothing unless the download succeeded.
  std::string_view extra;
  InstallOs os;
};

// How a tool is recognised as present.
struct ToolDetect {
  enum class Kind { Binary, Path, BinaryOrPath };
  Kind kind;
  std::string_view binary;  // program name (Binary, BinaryOrPath)
  std::string_view path;    // file path, "~/" meaning the home directory (Path, BinaryOrPath)
};

struct ToolSpec {
  std::string_view id;
  std::string_view display_name;
  ToolDetect detect;
  std::span<const InstallMethod> install_methods;
  std::string_view default_settings;  // a compact JSON object, "{}" when there are none
  // zsh text for enabled tools, with "{config.<key>}" placeholders for settings values, each
  // where one shell word goes; the renderer inserts checked values as single-quoted words.
  std::optional<std::string_view> zshrc_snippet;
  bool optional;  // false for the default tool set
};

// All rows in their fixed order (the default tools first).
std::span<const ToolSpec> tool_catalog();

// The row whose id equals `id` exactly (case-sensitive); nullptr for an unknown id.
const ToolSpec* find_tool(std::string_view id);

// The file name installers copy and uninstallers remove: the detected program name, or the id
// for a tool recognised by a path.
std::string_view binary_name(const ToolSpec& tool);

}  // namespace velto::tools
