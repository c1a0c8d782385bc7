#pragma once
// File reading and archive listing for the viewer's file panel: one FileReadResponse per
// FileReadRequest, carrying a file's bytes (at most 10 MiB) or an archive's listing as text,
// with the SHA-256 of what it carries, or an error text.
//
// Nothing a request names can hang the task or fill memory: a file is opened without blocking
// and checked on the opened descriptor (a FIFO, a device or a socket is refused), and at most
// the limit and one byte more are read, so a file that grows meanwhile is still refused. A
// listing runs its tool from an argv array (no shell), with a time-out and an output cap; for a
// sandboxed session the tool reads, as its standard input, the archive opened and checked here.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "files/turns.hpp"
#include "rt/admission.hpp"
#include "rt/channel.hpp"
#include "velto_core/proto.hpp"

namespace velto::files {

namespace pb = velto_core::proto;

// The largest file that is read (10 MiB); one byte more is "File too large".
inline constexpr std::uint64_t read_limit = 10485760;

struct ReadSettings {
  // The workspace of a sandboxed session (files/reach.hpp); absent: unconfined.
  std::optional<std::filesystem::path> sandbox;
  // A listing tool that runs longer is killed and the listing fails.
  std::chrono::milliseconds listing_timeout{60000};
  // A listing keeps this many bytes of the tool's output; the rest is dropped and the
  // listing says where it was cut.
  std::size_t listing_cap = std::size_t{8} << 20;
};

// Answers one request (request_id set). The failure texts: "Cannot access file: <cause>",
// "File too large (<size> bytes, max 10485760)", "Failed to read file: <cause>", the refusals
// of files/detail/archive.hpp and "Failed to list archive: <cause>". `text_only` has no effect.
// Records "cannot access file ..." and "file too large ..." in the diagnostic log. Blocking.
// A listing's tool ends when `stop` is requested ("Failed to list archive: stopped").
pb::FileReadResponse read_file(const pb::FileReadRequest& request, const ReadSettings& settings,
                               std::stop_token stop = {});

// The answer to a request refused without being carried out: the error "Failed to read file: "
// ("Failed to list archive: " for a listing) and `cause`.
pb::ClientUpdate refusal(const pb::FileReadRequest& request, std::string_view cause);

// The detached task for one FileReadRequest: read_file on the blocking pool once the session's
// `turns` give it a turn (files/turns.hpp; a listing, whose tool may run until its time-out, as
// a slow job), its answer sent into `output` (waiting for room; a closed channel is ignored). A
// turn that comes after the session ended ends the task. A file, once opened and checked, waits
// without a turn until its size fits in `waiting` beside the answers not yet written, in the
// order the reads came (files/reply.hpp await_room), and is then read in a turn of its own; a
// listing is admitted once it is made. The answer's bytes stay counted until the session's
// stream has written it. A read refused by the queue, or a listing that does not fit, is
// answered with the error "Failed to read file: " ("Failed to list archive: " for a listing)
// and the refusal's cause.
boost::asio::awaitable<void> read_file_task(pb::FileReadRequest request,
                                            rt::Sender<pb::ClientUpdate> output,
                                            ReadSettings settings, rt::Admissions waiting,
                                            FileTurns turns);

}  // namespace velto::files
