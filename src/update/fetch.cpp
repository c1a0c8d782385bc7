#include "update/fetch.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/sha256.hpp"
#include "platform/user_dirs.hpp"
#include "transport/http.hpp"
#include "util/error.hpp"
#include "util/json_depth.hpp"

namespace velto::update {

namespace http = transport::http;

namespace {

// A file nobody else can open: created exclusively, then unlinked at once, so nothing is left
// behind whatever happens to this process.
util::OwnedFd anonymous_temp_file() {
  const std::string dir = platform::system_temp_dir().string();
  std::string name = dir + "/velto-update-XXXXXX";
  util::OwnedFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) throw Error("creating a temp file in " + dir, Error(std::strerror(errno)));
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

VersionManifest fetch_manifest(std::string_view server,
                               std::optional<std::chrono::milliseconds> total_timeout,
                               std::stop_token stop) {
  http::Request request;
  request.url = std::string(server) + std::string(manifest_path);
  request.total_timeout = total_timeout;
  if (total_timeout) request.connect_timeout = std::min(request.connect_timeout, *total_timeout);
  http::Response response;
  try {
    response = http::send(request, std::move(stop));
  } catch (const std::exception& e) {
    throw Error("failed to reach update server", e);
  }
  try {
    try {
      return parse_manifest(response.body);
    } catch (const util::NotJson&) {
      // A page of a proxy or a web server, a 404: its status and type say more than where a
      // JSON reader stopped.
      throw Error(http::not_json_reply(response));
    }
  } catch (const std::exception& e) {
    throw Error("invalid update manifest", e);
  }
}

DownloadedArchive download_archive(const std::string& url, std::uint64_t limit) {
  try {
    DownloadedArchive out{.file = anonymous_temp_file(), .sha256 = {}};
    crypto::Sha256 hash;
    http::Request request;
    request.url = url;
    request.body_limit = limit;
    // A large archive on a slow line takes what it takes; the idle time-out still ends a
    // download that stalls.
    request.total_timeout = std::nullopt;
    // Release archives are commonly served from elsewhere (a CDN, object storage): what is
    // installed rests on the manifest's digest, wherever the bytes came from.
    request.redirects = http::Redirects::AnyOrigin;
    request.sink = [&hash, write = http::fd_sink(out.file.get())](std::string_view chunk) {
      hash.update(chunk);
      write(chunk);
    };
    // An error page's digest matches nothing: the status says what went wrong, before any
    // digest is compared.
    http::expect_success(http::send(request));
    out.sha256 = hash.hex_digest();
    return out;
  } catch (const std::exception& e) {
    throw Error("download failed", e);
  }
}

}  // namespace velto::update
