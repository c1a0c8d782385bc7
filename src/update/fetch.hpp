#pragma once
// What the self-update fetches: the release manifest from the session server and the release
// archive it names. Both go through the HTTP client, so both are https (plain http only to a
// loopback host) and bounded in size. The manifest never follows a redirect to another origin;
// the archive may (never from https to plain http), as its digest is checked against the
// manifest's. No credentials and no headers of our own are sent. Blocking.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "update/manifest.hpp"
#include "util/fd.hpp"

namespace velto::update {

// Appended to the server's address as it stands (no slash added or removed).
inline constexpr std::string_view manifest_path = "/api/updates";

// The release archive is written to disk as it arrives; more than this fails the download.
inline constexpr std::uint64_t default_archive_limit = std::uint64_t{256} << 20;

// GET <server>/api/updates within `total_timeout` (nothing: only the client's connect and
// idle time-outs bound it). The status is not looked at: any reply whose body is a manifest
// counts. Throws velto::Error "failed to reach update server: <cause>" or "invalid update
// manifest: <cause>".
VersionManifest fetch_manifest(std::string_view server,
                               std::optional<std::chrono::milliseconds> total_timeout,
                               std::stop_token stop = {});

struct DownloadedArchive {
  util::OwnedFd file;  // an unnamed temp file holding the body
  std::string sha256;  // of the body, 64 lowercase hex digits
};

// GET `url` (status not looked at; redirects followed to any origin, see above), the body
// streamed into an unnamed file in the system temporary directory (gone once `file` is
// closed) and hashed on the way; more than `limit` bytes fail. Throws velto::Error "download
// failed: <cause>".
DownloadedArchive download_archive(const std::string& url, std::uint64_t limit);

}  // namespace velto::update
