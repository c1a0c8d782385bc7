#pragma once
// Directory listing for the viewer's file panel: one FileListResponse per FileListRequest, the
// entries of one directory with their kinds and sizes, directories first.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/turns.hpp"
#include "rt/admission.hpp"
#include "rt/channel.hpp"
#include "velto_core/proto.hpp"

namespace velto::files {

namespace pb = velto_core::proto;

// Puts `entries` in the order the viewer shows them, keeping the given order among equals:
// directories first, then by the name lower-cased (ASCII letters), compared byte by byte.
void sort_entries(std::vector<pb::FileEntry>& entries);

// Answers one request (request_id set): the directory's entries except "." and "..", hidden
// ones included; a link is an entry of its own (not a directory, its own size). A directory
// that cannot be opened, or lies outside a sandboxed session's reach (`sandbox`: the
// workspace; absent: unconfined), gives an empty list and "Failed to list directory:
// <cause>"; an error while reading ends the list quietly. Blocking.
pb::FileListResponse list_dir(const pb::FileListRequest& request,
                              const std::optional<std::filesystem::path>& sandbox);

// The answer to a request refused without being carried out: the error "Failed to list
// directory: " and `cause`.
pb::ClientUpdate refusal(const pb::FileListRequest& request, std::string_view cause);

// The detached task for one FileListRequest: list_dir on the blocking pool once the session's
// `turns` give it a turn as a quick job (files/turns.hpp), its answer sent into `output`
// (waiting for room; a closed channel is ignored). A turn that comes after the session ended
// ends the task. From the moment the listing is made until the session's stream has written
// it, its bytes are held in `waiting` (files/reply.hpp); when they do not fit, the answer is the
// error "Failed to list directory: " and the refusal's cause.
boost::asio::awaitable<void> list_dir_task(pb::FileListRequest request,
                                           rt::Sender<pb::ClientUpdate> output,
                                           std::optional<std::filesystem::path> sandbox,
                                           rt::Admissions waiting, FileTurns turns);

}  // namespace velto::files
