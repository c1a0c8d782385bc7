#pragma once
// File upload: a viewer dropped a file into the session; the server holds it under a one-time
// download token, and this downloads it into the user's upload directory and answers with a
// FileUploadResult naming where it landed.
//
// The upload directory is private to the user (created 0700, used only when it is a real
// directory of ours that nobody else may write), because a shared fixed name under /tmp would
// let another local user plant a link or read what arrives. The body streams into a temp file
// created beside the target (O_EXCL, no link followed) and is renamed into place once whole:
// never the whole body in memory, never a partial file under the final name. The download
// token is a secret: no error shows it. A download served from elsewhere behind a redirect is
// followed (never from https to plain http).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "files/turns.hpp"
#include "rt/channel.hpp"
#include "velto_core/proto.hpp"

namespace velto::files {

namespace pb = velto_core::proto;

// "<system temp dir>/velto-upload-<uid>".
std::filesystem::path default_upload_dir();

struct UploadSettings {
  std::filesystem::path dir = default_upload_dir();
  std::uint64_t size_limit = std::uint64_t{1} << 30;  // a larger download fails, leaving nothing
  std::chrono::milliseconds connect_timeout{10000};
  // The server must send more within this long; a large download runs as long as it moves.
  std::chrono::milliseconds idle_timeout{60000};
};

// The name a file is stored under: what follows the last "/" or "\" of `filename`, "upload"
// when that is empty. Nothing when it is "." or "..", is not valid UTF-8, or holds a control
// character (C0 with NUL, DEL, C1) or a format character that reorders or hides text
// (U+202A-U+202E, U+2066-U+2069, U+200B-U+200F), which would make `ls` show another name.
std::optional<std::string> upload_file_name(std::string_view filename);

// "<origin>/api/s/<session>/download/<token>", each part inserted as it is.
std::string download_url(std::string_view origin, std::string_view session, std::string_view token);

// Downloads and stores one upload (the directory's missing parents are made first); the result's
// request_id is set. Failure texts: "Failed to create upload dir: <cause>", "Download request
// failed: <cause>", "Download failed: HTTP <status>", "Failed to read download: <cause>", "Failed
// to write file: <cause>". Blocking; `stop` ends the download (as a failure).
pb::FileUploadResult upload_file(const pb::FileUpload& request, const std::string& origin,
                                 const std::string& session_name, const UploadSettings& settings,
                                 std::stop_token stop = {});

// The answer to an upload refused without being downloaded: the error "Download request failed:
// " and `cause`.
pb::ClientUpdate refusal(const pb::FileUpload& request, std::string_view cause);

// The detached task for one FileUpload: upload_file on the blocking pool once the session's
// `turns` give it a turn as a slow job (files/turns.hpp: a slow server can stretch a download
// without end, only its silences time out), its answer sent into `output` (waiting for room; a
// closed channel is ignored). A turn that comes after the session ended ends the task.
boost::asio::awaitable<void> upload_task(pb::FileUpload request, std::string origin,
                                         std::string session_name,
                                         rt::Sender<pb::ClientUpdate> output, FileTurns turns,
                                         UploadSettings settings = {});

}  // namespace velto::files
