/*
 * Parses the release manifest and the update cache from JSON into their structs, with errors
 * worded after the field at fault. Both pass through parse_document, which tracks where each
 * object sits while nlohmann parses. That lets a repeated key be refused inside records yet
 * allowed inside maps. Small helpers then check the root's type and each required field.
 * cache_json writes the cache back in the form parse_cache reads.
 */
#include "update/manifest.hpp"

#include <fmt/format.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "util/error.hpp"
#include "util/json_depth.hpp"

namespace velto::update {

namespace {

using nlohmann::json;

// Where an object sits: the keys leading to it from the root ("[]" for an array element).
using ObjectPath = std::vector<std::string>;

// Parses one document, refusing a key given twice in an object for which `is_record` holds
// (there the parsed document, where the last one wins, would hide it). Other objects are
// maps or skipped values, where a repeated key is no error.
json parse_document(std::string_view text,
                    const std::function<bool(const ObjectPath&)>& is_record) {
  // A document nested past the limit is refused before it is parsed at all.
  if (util::json_nests_too_deep(text)) throw Error("JSON nested too deeply");
  // There is one frame per open object or array; keys are collected only to spot a repeat within
  // that same object.
  struct Frame {
    bool object;
    std::set<std::string> keys;
  };
  std::vector<Frame> frames;
  ObjectPath path;
  std::string pending_key;
  std::optional<std::string> duplicate;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // The root pushes nothing. A nested container is named by the key that led to it, or "[]"
        // inside an array, so in {"cli":{"linux":{}}} the innermost object's path is cli, linux.
        if (!frames.empty()) path.push_back(frames.back().object ? pending_key : "[]");
        frames.push_back({event == E::object_start, {}});
        break;
      case E::object_end:
      case E::array_end:
        frames.pop_back();
        // Guarded because closing the root leaves the path already empty.
        if (!path.empty()) path.pop_back();
        break;
      case E::key:
        pending_key = parsed.get<std::string>();
        // Only the first repeat in a record is kept. The error waits until parsing ends, so a
        // syntax error anywhere is reported first.
        if (!frames.back().keys.insert(pending_key).second && !duplicate && is_record(path)) {
          duplicate = pending_key;
        }
        break;
      case E::value:
        break;
    }
    // Returning true keeps every value in the parsed document.
    return true;
  };
  const json doc = util::parse_json_text(text, watch);
  if (duplicate) throw Error(fmt::format("duplicate field `{}`", *duplicate));
  return doc;
}

const json& expect_object(const json& value, std::string_view expecting) {
  if (!value.is_object()) {
    throw Error(fmt::format("invalid type: {}, expected {}", value.type_name(), expecting));
  }
  return value;
}

const json& required(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw Error(fmt::format("missing field `{}`", key));
  return *it;
}

std::string text_field(const json& object, const char* key) {
  const json& value = required(object, key);
  if (!value.is_string()) {
    throw Error(
        fmt::format("invalid type for field `{}`: {}, expected a string", key, value.type_name()));
  }
  return value.get<std::string>();
}

CliArtifact artifact_of(const json& value) {
  expect_object(value, "struct CliArtifact");
  return CliArtifact{.url = text_field(value, "url"), .sha256 = text_field(value, "sha256")};
}

}  // namespace

VersionManifest parse_manifest(std::string_view text) {
  // The manifest itself and each artifact inside "cli" are records; "cli" is a map.
  const json doc = parse_document(text, [](const ObjectPath& path) {
    // An empty path is the root, and a path of size 2 under cli is one artifact, such as cli,
    // linux.
    return path.empty() || (path.size() == 2 && path[0] == "cli");
  });
  expect_object(doc, "struct VersionManifest");
  VersionManifest manifest{.version = text_field(doc, "version"),
                           .published_at = text_field(doc, "published_at"),
                           .notes = text_field(doc, "notes"),
                           .cli = {}};
  // cli may be absent, which leaves an empty map; when it is present it must be an object.
  if (const auto cli = doc.find("cli"); cli != doc.end()) {
    if (!cli->is_object()) {
      throw Error(
          fmt::format("invalid type for field `cli`: {}, expected a map", cli->type_name()));
    }
    for (const auto& [key, value] : cli->items()) {
      try {
        // Each artifact error is rewrapped so the message says it came from inside cli.
        manifest.cli.emplace(key, artifact_of(value));
      } catch (const Error& e) {
        throw Error("in field `cli`", e);
      }
    }
  }
  return manifest;
}

UpdateCache parse_cache(std::string_view text) {
  const json doc = parse_document(text, [](const ObjectPath& path) { return path.empty(); });
  expect_object(doc, "struct UpdateCache");
  const json& checked_at = required(doc, "checked_at");
  // Only a non-negative integer passes: -1 parses as a signed number and 1.5 as a float, and both
  // are refused.
  if (!checked_at.is_number_unsigned()) {
    throw Error(fmt::format("invalid value for field `checked_at`: {}, expected u64",
                            checked_at.type_name()));
  }
  return UpdateCache{.checked_at = checked_at.get<std::uint64_t>(),
                     .latest_version = text_field(doc, "latest_version")};
}

std::string cache_json(const UpdateCache& cache) {
  // ordered_json keeps insertion order, so checked_at is written before latest_version.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["checked_at"] = cache.checked_at;
  doc["latest_version"] = cache.latest_version;
  // The output is compact, and invalid UTF-8 in the version text is replaced rather than making
  // dump throw.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velto::update
