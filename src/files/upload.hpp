#pragma once
// File upload: a viewer dropped a file into the session; the server holds it under a one-time
// download token, and this downloads it into the session's upload directory and answers with a
// FileUploadResult naming where it landed.
//
// The upload directory is the session's own (shell::session_upload_dir: private, under a fresh
// name, readable only by this session's sandboxed shells and removed when the session ends),
// because one directory for every session would show what reaches one session to the sandboxed
// shells of all the others. What a session's uploads take on disk is bounded (its budget and the
// free space they leave, below): an upload past either is refused, said to the viewer and once
// on the terminal. The body streams into a temp file
// created beside the target (O_EXCL, no link followed) and is renamed into place once whole:
// never the whole body in memory, never a partial file under the final name. The download
// token is a secret: no error shows it. A download served from elsewhere behind a redirect is
// followed (never from https to plain http).
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "files/turns.hpp"
#include "rt/channel.hpp"
#include "velto_core/proto.hpp"

namespace velto::files {

namespace pb = velto_core::proto;

// What the uploads of one session may take on disk together.
inline constexpr std::uint64_t session_upload_budget_bytes = std::uint64_t{1} << 30;  // 1 GiB
// The free space uploads always leave on the file system they land on: this share of it, but
// never more than upload_free_space_cap_bytes.
inline constexpr std::uint64_t upload_free_space_percent = 5;
inline constexpr std::uint64_t upload_free_space_cap_bytes = std::uint64_t{512} << 20;  // 512 MiB

// The free space uploads leave on a file system of `total` bytes.
std::uint64_t upload_free_space_margin(std::uint64_t total);

// The bytes the uploads of one session have taken, up to a limit. Thread-safe.
class UploadBudget {
 public:
  explicit UploadBudget(std::uint64_t limit) : limit_(limit) {}
  std::uint64_t limit() const { return limit_; }
  std::uint64_t left() const;
  // Takes `bytes` when the total stays within the limit; false (nothing taken) when not.
  bool take(std::uint64_t bytes);
  // Gives back bytes taken before (an upload that failed, a file that another replaced).
  void give_back(std::uint64_t bytes);

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> taken_{0};
};

// The budget of this run's session: session_upload_budget_bytes.
std::shared_ptr<UploadBudget> session_upload_budget();

struct UploadSettings {
  // Nothing: the session's (shell::session_upload_dir). A given one is made private with
  // util::make_private_dir, its missing parents first.
  std::optional<std::filesystem::path> dir;
  std::shared_ptr<UploadBudget> budget;  // nothing: session_upload_budget()
  // Nothing: upload_free_space_margin of the file system the directory lies on.
  std::optional<std::uint64_t> free_space_margin;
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

// Downloads and stores one upload; the result's request_id is set. Failure texts: "Failed to
// create upload dir: <cause>", "Download request failed: <cause>", "Download failed: HTTP
// <status>", "Failed to read download: <cause>", "Failed to write file: <cause>", and "Upload
// refused: <why>" for one that would pass the budget or leave less than the margin free (also
// written to the terminal, with the file's name). Blocking; `stop` ends the download (as a
// failure).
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
