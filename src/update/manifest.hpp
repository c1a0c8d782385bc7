#pragma once
// The records of the self-update, read strictly from text that came from elsewhere: the release
// manifest the session server publishes, its per-platform artifacts, and the local update
// cache. Unknown keys are skipped; a known key given twice, a missing required key, a value
// of the wrong type or anything but white space after the document is an error, so a reply
// that could be read two ways is never guessed at.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace velto::update {

struct CliArtifact {
  std::string url;     // absolute URL of the release archive
  std::string sha256;  // the archive's digest, 64 lowercase hex digits
  friend bool operator==(const CliArtifact&, const CliArtifact&) = default;
};

struct VersionManifest {
  std::string version;
  std::string published_at;  // read, not used
  std::string notes;
  std::map<std::string, CliArtifact> cli;  // by platform key; absent means empty
  friend bool operator==(const VersionManifest&, const VersionManifest&) = default;
};

struct UpdateCache {
  std::uint64_t checked_at = 0;  // seconds since the epoch of the last successful check
  std::string latest_version;
  friend bool operator==(const UpdateCache&, const UpdateCache&) = default;
};

// Throw velto::Error naming what is wrong ("missing field `version`", "duplicate field
// `url`", "invalid type: null, expected struct VersionManifest", ...).
VersionManifest parse_manifest(std::string_view text);
UpdateCache parse_cache(std::string_view text);

// The cache file's text: {"checked_at":N,"latest_version":"..."}, compact, no final newline.
std::string cache_json(const UpdateCache& cache);

}  // namespace velto::update
