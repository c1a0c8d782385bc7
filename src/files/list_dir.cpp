#include "files/list_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>

#include "files/detail/reach.hpp"
#include "files/reply.hpp"
#include "rt/runtime.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "velto_core/utf8.hpp"

namespace velto::files {

namespace fs = std::filesystem;

namespace {

pb::FileListResponse failure(const pb::FileListRequest& request, std::string_view cause) {
  pb::FileListResponse r;
  r.set_request_id(request.request_id());
  r.set_error("Failed to list directory: " + std::string(cause));
  return r;
}

fs::path directory_of(std::string_view path) {
  if (path.empty() || path == ".") {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path() : cwd;
  }
  return resolve_request_path(path);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

void sort_entries(std::vector<pb::FileEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const pb::FileEntry& a, const pb::FileEntry& b) {
                     if (a.is_dir() != b.is_dir()) return a.is_dir();
                     return lower_ascii(a.name()) < lower_ascii(b.name());
                   });
}

pb::FileListResponse list_dir(const pb::FileListRequest& request,
                              const std::optional<fs::path>& sandbox) {
  // The system calls would end the path at the NUL and answer for a shorter one.
  if (request.path().find('\0') != std::string::npos) return failure(request, nul_in_path);
  const Reach reach = reach_of(sandbox);
  const fs::path dir = directory_of(request.path());
  if (!may_reach(reach, dir)) return failure(request, outside_reach);
  util::OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return failure(request, system_error_text(errno));
  if (!reaches_fd(reach, fd.get())) return failure(request, outside_reach);
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd.get()));
  if (!stream) return failure(request, system_error_text(errno));
  const int dir_fd = fd.release();  // now the stream's

  std::vector<pb::FileEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;  // the end, or a read error: what was read is the listing
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    pb::FileEntry& out = entries.emplace_back();
    out.set_name(velto_core::lossy_utf8(name));
    struct stat st {};
    const bool have_status = ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (entry->d_type != DT_UNKNOWN) {
      out.set_is_dir(entry->d_type == DT_DIR);
    } else {
      out.set_is_dir(have_status && S_ISDIR(st.st_mode));
    }
    out.set_size(have_status ? static_cast<std::uint64_t>(st.st_size) : 0);
  }
  sort_entries(entries);
  pb::FileListResponse r;
  r.set_request_id(request.request_id());
  for (auto& e : entries) *r.add_entries() = std::move(e);
  return r;
}

pb::ClientUpdate refusal(const pb::FileListRequest& request, std::string_view cause) {
  pb::ClientUpdate refused;
  *refused.mutable_file_list_response() = failure(request, cause);
  return refused;
}

boost::asio::awaitable<void> list_dir_task(pb::FileListRequest request,
                                           rt::Sender<pb::ClientUpdate> output,
                                           std::optional<fs::path> sandbox, rt::Admissions waiting,
                                           FileTurns turns) {
  auto job = [request, sandbox] { return list_dir(request, sandbox); };
  pb::ClientUpdate answer;
  try {
    const auto turn = co_await take_turn(std::move(turns), JobPace::quick);
    if (output.is_closed()) co_return;  // the session is gone: nobody to answer
    *answer.mutable_file_list_response() = co_await rt::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    *answer.mutable_file_list_response() = failure(request, error_chain(e));
  }
  Refusal refuse = [&request](const std::string& cause) { return refusal(request, cause); };
  co_await send_admitted_answer(output, std::move(answer), std::move(waiting), std::move(refuse));
}

}  // namespace velto::files
