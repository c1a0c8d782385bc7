#include "sandbox/allow_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/user_dirs.hpp"
#include "util/error.hpp"
#include "util/safe_file.hpp"
#include "velto_core/utf8.hpp"

namespace velto::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view key_ro = "allowed_ro";
constexpr std::string_view key_rw = "allowed_rw";

// The components that make a path what it is: the root, then every non-empty name. A "." is
// kept only as the first component of a relative path ("./a" and "a" stay different).
struct Components {
  bool absolute = false;
  std::vector<std::string_view> names;
  bool operator==(const Components&) const = default;
};

Components components_of(std::string_view text) {
  Components out;
  out.absolute = text.starts_with('/');
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view name = text.substr(start, end - start);
    const bool leading = start == 0;
    if (!name.empty() && (name != "." || (leading && !out.absolute))) out.names.push_back(name);
    start = end + 1;
  }
  return out;
}

bool contains(const std::vector<fs::path>& list, const fs::path& p) {
  return std::any_of(list.begin(), list.end(),
                     [&](const fs::path& entry) { return same_path(entry, p); });
}

void remove_equal(std::vector<fs::path>& list, const fs::path& p) {
  std::erase_if(list, [&](const fs::path& entry) { return same_path(entry, p); });
}

std::vector<fs::path> path_list(const nlohmann::json& doc, std::string_view key) {
  std::vector<fs::path> out;
  const auto it = doc.find(key);
  if (it == doc.end()) return out;
  if (!it->is_array()) throw Error(fmt::format("\"{}\" is not a list of paths", key));
  for (const auto& item : *it) {
    if (!item.is_string()) throw Error(fmt::format("\"{}\" is not a list of paths", key));
    out.emplace_back(item.get<std::string>());
  }
  return out;
}

// Either key may be missing; other keys are ignored; a key given twice is an error.
SandboxConfig parse(std::string_view text) {
  std::optional<std::string> duplicate;
  std::vector<std::string> seen;
  const auto watch_keys = [&](int depth, nlohmann::json::parse_event_t event,
                              nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (key == key_ro || key == key_rw) {
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) duplicate = key;
        seen.push_back(key);
      }
    }
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, watch_keys);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
  if (duplicate) throw Error(fmt::format("duplicate key \"{}\"", *duplicate));
  if (!doc.is_object()) throw Error("not a JSON object");
  return SandboxConfig{path_list(doc, key_ro), path_list(doc, key_rw)};
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  return components_of(a.native()) == components_of(b.native());
}

std::optional<fs::path> SandboxConfig::path() {
  const auto home = platform::home_from_env();
  if (!home) return std::nullopt;
  return *home / ".config" / "velto" / "sandbox_paths.json";
}

SandboxConfig SandboxConfig::load() {
  const auto file = path();
  return file ? load_from_path(*file) : SandboxConfig{};
}

SandboxConfig SandboxConfig::load_from_path(const fs::path& file) {
  try {
    return load_strict_from_path(file);
  } catch (const std::exception&) {
    return {};
  }
}

SandboxConfig SandboxConfig::load_strict() {
  const auto file = path();
  return file ? load_strict_from_path(*file) : SandboxConfig{};
}

SandboxConfig SandboxConfig::load_strict_from_path(const fs::path& file) {
  return with_context(fmt::format("reading sandbox allow-list {}", file.string()), [&] {
    const auto text = util::read_file_if_exists(file);
    return text ? parse(*text) : SandboxConfig{};
  });
}

void SandboxConfig::add_ro(fs::path p) {
  if (contains(allowed_ro, p) || contains(allowed_rw, p)) return;
  allowed_ro.push_back(std::move(p));
}

void SandboxConfig::add_rw(fs::path p) {
  remove_equal(allowed_ro, p);
  if (!contains(allowed_rw, p)) allowed_rw.push_back(std::move(p));
}

void SandboxConfig::deny(const fs::path& p) {
  remove_equal(allowed_ro, p);
  remove_equal(allowed_rw, p);
}

std::string to_json(const SandboxConfig& config) {
  const auto list = [](const std::vector<fs::path>& paths) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& p : paths) {
      if (!velto_core::is_valid_utf8(p.native())) {
        throw Error("path contains invalid UTF-8 characters");
      }
      array.push_back(p.native());
    }
    return array;
  };
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc[std::string(key_ro)] = list(config.allowed_ro);
  doc[std::string(key_rw)] = list(config.allowed_rw);
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> SandboxConfig::save() const {
  const auto file = path();
  if (!file) return "could not determine config path";
  try {
    // Shared with the credentials: the directory stays private.
    platform::create_dirs(file->parent_path(), 0700);
  } catch (const std::exception& e) {
    return "failed to create config dir: " + error_chain(e);
  }
  std::string text;
  try {
    text = to_json(*this);
  } catch (const std::exception& e) {
    return "failed to serialize config: " + error_chain(e);
  }
  // A file its readers would refuse would take every path from every sandboxed shell.
  if (text.size() > util::default_read_cap) {
    return fmt::format("failed to write config: the allow-list would grow past {} bytes",
                       util::default_read_cap);
  }
  try {
    util::write_user_file(*file, text);
  } catch (const std::exception& e) {
    return "failed to write config: " + error_chain(e);
  }
  return std::nullopt;
}

}  // namespace velto::sandbox
