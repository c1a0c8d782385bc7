#include "files/upload.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "files/reply.hpp"
#include "platform/user_dirs.hpp"
#include "rt/runtime.hpp"
#include "shell/runtime_dir.hpp"
#include "transport/http.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/private_dir.hpp"
#include "velto_core/device.hpp"
#include "velto_core/utf8.hpp"

namespace velto::files {

namespace fs = std::filesystem;
namespace http = transport::http;

namespace {

pb::FileUploadResult failure(const pb::FileUpload& request, std::string error) {
  pb::FileUploadResult r;
  r.set_request_id(request.request_id());
  r.set_success(false);
  r.set_error(std::move(error));
  return r;
}

// A token that would change the URL's shape (another path segment, a query, a fragment) could
// neither be redacted as one segment nor reach the server as the token it is.
bool usable_token(std::string_view token) {
  if (token.empty()) return false;
  for (const char ch : token) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte <= 0x20 || byte == 0x7f || ch == '/' || ch == '\\' || ch == '?' || ch == '#' ||
        ch == '%') {
      return false;
    }
  }
  return true;
}

// The temp file being written; removed unless it was renamed into place.
struct TempFile {
  fs::path path;
  util::OwnedFd fd;
  bool kept = false;
  ~TempFile() {
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::uint64_t upload_free_space_margin(std::uint64_t total) {
  return std::min(total / 100 * upload_free_space_percent, upload_free_space_cap_bytes);
}

std::uint64_t UploadBudget::left() const {
  const std::uint64_t taken = taken_.load();
  return taken >= limit_ ? 0 : limit_ - taken;
}

bool UploadBudget::take(std::uint64_t bytes) {
  std::uint64_t taken = taken_.load();
  do {
    if (bytes > limit_ || taken > limit_ - bytes) return false;
  } while (!taken_.compare_exchange_weak(taken, taken + bytes));
  return true;
}

void UploadBudget::give_back(std::uint64_t bytes) {
  std::uint64_t taken = taken_.load();
  while (!taken_.compare_exchange_weak(taken, taken - std::min(taken, bytes))) {
  }
}

std::shared_ptr<UploadBudget> session_upload_budget() {
  static const auto budget = std::make_shared<UploadBudget>(session_upload_budget_bytes);
  return budget;
}

namespace {

// Free space is looked at again each time this much more has arrived.
constexpr std::uint64_t free_space_check_bytes = std::uint64_t{4} << 20;

// "1 GiB", "512 MiB", "300 KiB", "12 bytes": the largest unit that divides it, else bytes.
std::string size_text(std::uint64_t bytes) {
  constexpr std::pair<std::uint64_t, const char*> units[] = {
      {std::uint64_t{1} << 30, "GiB"}, {std::uint64_t{1} << 20, "MiB"}, {1024, "KiB"}};
  for (const auto& [unit, name] : units) {
    if (bytes >= unit && bytes % unit == 0) return fmt::format("{} {}", bytes / unit, name);
  }
  return fmt::format("{} bytes", bytes);
}

// The bytes free for an unprivileged writer, and the margin to keep, on the file system of `fd`.
struct FreeSpace {
  std::uint64_t free = 0;
  std::uint64_t margin = 0;
};

std::optional<FreeSpace> free_space(int fd, const UploadSettings& settings) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return std::nullopt;
  const std::uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return FreeSpace{static_cast<std::uint64_t>(st.f_bavail) * block,
                   settings.free_space_margin.value_or(
                       upload_free_space_margin(static_cast<std::uint64_t>(st.f_blocks) * block))};
}

// Why `more` bytes may not be written on top: nothing when they may.
std::optional<std::string> space_refusal(int fd, const UploadSettings& settings,
                                         std::uint64_t more) {
  const auto space = free_space(fd, settings);
  if (!space || (space->free >= space->margin && space->free - space->margin >= more)) {
    return std::nullopt;
  }
  return "it would leave less than " + size_text(space->margin) +
         " free on the disk that uploads land on";
}

std::string budget_refusal(const UploadBudget& budget) {
  return "the session's uploads may take " + size_text(budget.limit()) + " in all";
}

// The bytes an upload took from the budget, given back unless it was stored.
struct Taken {
  UploadBudget& budget;
  std::uint64_t bytes = 0;
  bool kept = false;
  ~Taken() {
    if (!kept) budget.give_back(bytes);
  }
};

pb::FileUploadResult refused(const pb::FileUpload& request, const std::string& name,
                             const std::string& why) {
  console::warn_user("upload",
                     "refused " + console::escape_remote(name) + " from a viewer: " + why);
  return failure(request, "Upload refused: " + why);
}

// Whether valid UTF-8 `text` holds a format character that reorders or hides what follows it:
// the bidirectional embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069) and the
// zero-width characters and marks U+200B-U+200F. "evil\u202Etxt.exe" lists as "evilexe.txt".
bool holds_reordering_format(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) != 0xe2) continue;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    const auto third = static_cast<unsigned char>(text[i + 2]);
    if (second == 0x80 && ((third >= 0x8b && third <= 0x8f) || (third >= 0xaa && third <= 0xae))) {
      return true;
    }
    if (second == 0x81 && third >= 0xa6 && third <= 0xa9) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> upload_file_name(std::string_view filename) {
  const auto sep = filename.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? filename : filename.substr(sep + 1);
  if (name.empty()) return "upload";
  // A control character in the name would reach the terminal of whoever lists the folder;
  // undecodable bytes could not be answered as the path the file lands under.
  if (name == "." || name == ".." || !velto_core::is_valid_utf8(name) ||
      console::holds_control(name) || holds_reordering_format(name)) {
    return std::nullopt;
  }
  return std::string(name);
}

std::string download_url(std::string_view origin, std::string_view session,
                         std::string_view token) {
  std::string url(origin);
  url += "/api/s/";
  url += session;
  url += "/download/";
  url += token;
  return url;
}

pb::FileUploadResult upload_file(const pb::FileUpload& request, const std::string& origin,
                                 const std::string& session_name, const UploadSettings& settings,
                                 std::stop_token stop) {
  fs::path dir;
  try {
    if (settings.dir) {
      platform::create_dirs(settings.dir->parent_path(), 0777);
      dir = util::make_private_dir(*settings.dir);
    } else {
      dir = shell::session_upload_dir();
    }
  } catch (const std::exception& e) {
    return failure(request, "Failed to create upload dir: " + error_chain(e));
  }
  const auto name = upload_file_name(request.filename());
  if (!name) return failure(request, "Failed to write file: not a usable file name");
  if (!usable_token(request.download_token())) {
    return failure(request,
                   "Download request failed: the download token is not a URL path segment");
  }

  const std::shared_ptr<UploadBudget> budget =
      settings.budget ? settings.budget : session_upload_budget();

  TempFile temp;
  temp.path = dir / (".velto-upload-" + velto_core::rand_alphanumeric(12) + ".part");
  temp.fd.reset(
      ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!temp.fd) {
    const int error = errno;
    temp.path.clear();  // not ours to remove
    return failure(request, "Failed to write file: " + system_error_text(error));
  }

  // Nothing is asked of the server when nothing may be stored.
  const std::uint64_t room = budget->left();
  if (room == 0) return refused(request, *name, budget_refusal(*budget));
  if (auto why = space_refusal(temp.fd.get(), settings, 1)) return refused(request, *name, *why);

  // Which side failed decides the text: the body's arrival or its write to disk.
  bool body_started = false;
  std::optional<std::string> write_error;
  std::optional<std::string> refusal_cause;
  Taken taken{*budget};
  std::uint64_t next_space_check = free_space_check_bytes;
  const http::BodySink write_to_file = http::fd_sink(temp.fd.get());
  http::Request get{
      .url = download_url(origin, session_name, request.download_token()),
      // Uploads are commonly served from elsewhere (object storage, a CDN); the token is in
      // the first URL's path alone, and no header of ours goes anywhere.
      .redirects = http::Redirects::AnyOrigin,
      .secrets = {request.download_token()},
      .body_limit = room,
      .connect_timeout = settings.connect_timeout,
      .idle_timeout = settings.idle_timeout,
      .total_timeout = std::nullopt,
  };
  get.sink = [&](std::string_view chunk) {
    body_started = true;
    if (!budget->take(chunk.size())) refusal_cause = budget_refusal(*budget);
    if (!refusal_cause) {
      taken.bytes += chunk.size();
      if (taken.bytes >= next_space_check) {
        next_space_check = taken.bytes + free_space_check_bytes;
        refusal_cause = space_refusal(temp.fd.get(), settings, chunk.size());
      }
    }
    if (refusal_cause) throw Error(*refusal_cause);
    try {
      write_to_file(chunk);
    } catch (const std::exception& e) {
      write_error = e.what();
      throw;
    }
  };
  http::Response response;
  try {
    response = http::send(get, std::move(stop));
  } catch (const std::exception& e) {
    // A declared length past what is left is refused before any of the body arrives.
    if (!refusal_cause && error_chain(e).ends_with(http::body_limit_cause(room))) {
      refusal_cause = budget_refusal(*budget);
    }
    if (refusal_cause) return refused(request, *name, *refusal_cause);
    if (write_error) return failure(request, "Failed to write file: " + *write_error);
    return failure(request,
                   (body_started ? "Failed to read download: " : "Download request failed: ") +
                       error_chain(e));
  }
  if (!response.success()) {
    return failure(request, "Download failed: HTTP " + response.status_text());
  }
  if (::close(temp.fd.release()) != 0) {
    return failure(request, "Failed to write file: " + system_error_text(errno));
  }
  const fs::path target = dir / *name;
  struct stat replaced {};
  const bool replaces = ::lstat(target.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    return failure(request, "Failed to write file: " + system_error_text(errno));
  }
  temp.kept = true;
  taken.kept = true;
  // The file it replaced no longer takes room.
  if (replaces) budget->give_back(static_cast<std::uint64_t>(replaced.st_size));
  pb::FileUploadResult r;
  r.set_request_id(request.request_id());
  r.set_success(true);
  r.set_path(velto_core::lossy_utf8(target.native()));
  return r;
}

pb::ClientUpdate refusal(const pb::FileUpload& request, std::string_view cause) {
  pb::ClientUpdate refused;
  *refused.mutable_file_upload_result() =
      failure(request, "Download request failed: " + std::string(cause));
  return refused;
}

boost::asio::awaitable<void> upload_task(pb::FileUpload request, std::string origin,
                                         std::string session_name,
                                         rt::Sender<pb::ClientUpdate> output, FileTurns turns,
                                         UploadSettings settings) {
  auto job = [request, origin = std::move(origin), session_name = std::move(session_name),
              settings = std::move(settings)](std::stop_token stop) {
    return upload_file(request, origin, session_name, settings, std::move(stop));
  };
  pb::ClientUpdate answer;
  try {
    const auto turn = co_await take_turn(std::move(turns), JobPace::slow);
    if (output.is_closed()) co_return;  // the session is gone: nobody to answer
    *answer.mutable_file_upload_result() = co_await rt::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    *answer.mutable_file_upload_result() =
        failure(request, "Failed to write file: " + error_chain(e));
  }
  co_await send_answer(output, std::move(answer));
}

}  // namespace velto::files
