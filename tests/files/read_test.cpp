// Reading files and listing archives for the viewer's file panel, against real files, FIFOs,
// devices and archives made here with the real tools.
#include "files/read.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "crypto/sha256.hpp"
#include "files/reply.hpp"
#include "files/turns.hpp"
#include "rt/runtime.hpp"
#include "sandbox/allow_list.hpp"
#include "support/diagnostic_log.hpp"
#include "support/fake_commands.hpp"
#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "support/temp_dir.hpp"
#include "util/shell_quote.hpp"
#include "velto_core/process.hpp"

namespace velto::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

constexpr char empty_sha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Every request carries id 7, which the answer echoes. An error answer must carry neither data nor
// hash; any other answer must carry the SHA-256 of its data.
pb::FileReadResponse read(const fs::path& path, bool listing = false, ReadSettings settings = {},
                          bool text_only = false) {
  pb::FileReadRequest r;
  r.set_request_id(7);
  r.set_path(path.string());
  r.set_listing(listing);
  r.set_text_only(text_only);
  auto answer = read_file(r, settings);
  EXPECT_EQ(answer.request_id(), 7u);
  if (!answer.error().empty()) {
    EXPECT_EQ(answer.data(), "");
    EXPECT_EQ(answer.sha256(), "");
  } else {
    EXPECT_EQ(answer.sha256(), crypto::sha256_hex(answer.data()));
  }
  return answer;
}

// resize_file extends the empty file with zeros, so the test never builds a large buffer.
void make_file_of_size(const fs::path& p, std::uint64_t size) {
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, size);
}

// Each matching event is formatted as "level category message", so a whole event can be compared
// with one string.
std::vector<std::string> events_mentioning(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& e : testing::process_diagnostic_events()) {
    if (e.message.find(text) != std::string::npos) {
      out.push_back(e.level + " " + e.category + " " + e.message);
    }
  }
  return out;
}

TEST(FileRead, TextAndBinaryFilesComeWholeWhateverTextOnlySays) {
  TempDir dir;
  // The explicit length keeps the leading NUL and what follows it; built from the bare literal,
  // the string would stop at the NUL.
  const std::string binary("\x00\xff\xfe\x01 binary\r\n\x1b[31m", 15);
  write_file(dir / "notes.txt", "hello\nworld\n");
  write_file(dir / "blob.bin", binary);
  write_file(dir / "empty", "");
  // text_only changes nothing for a regular file: binary bytes come back whole.
  for (const bool text_only : {false, true}) {
    SCOPED_TRACE(text_only);
    EXPECT_EQ(read(dir / "notes.txt", false, {}, text_only).data(), "hello\nworld\n");
    EXPECT_EQ(read(dir / "blob.bin", false, {}, text_only).data(), binary);
    const auto empty = read(dir / "empty", false, {}, text_only);
    EXPECT_EQ(empty.error(), "");
    EXPECT_EQ(empty.sha256(), empty_sha256);
  }
}

TEST(FileRead, TenMebibytesAreReadAndOneByteMoreIsRefused) {
  // Sets up the process log, so the warning below is recorded where events_mentioning looks.
  testing::process_diagnostic_log();
  TempDir dir;
  // read_limit is the 10485760 bytes quoted in the refusal. A file of exactly that size is read
  // whole; one byte more is refused, with a single warning event in the file category.
  make_file_of_size(dir / "limit", read_limit);
  make_file_of_size(dir / "over", read_limit + 1);
  const auto at_limit = read(dir / "limit");
  EXPECT_EQ(at_limit.error(), "");
  EXPECT_EQ(at_limit.data().size(), read_limit);
  EXPECT_EQ(read(dir / "over").error(), "File too large (10485761 bytes, max 10485760)");
  EXPECT_EQ(events_mentioning((dir / "over").string()),
            std::vector<std::string>{fmt::format("warn file file too large: {} (10485761 bytes)",
                                                 (dir / "over").string())});
}

// Anything other than a regular file is refused without reading. A directory gets its system
// error, while a device, a link to one and a FIFO get "not a regular file", so the link is
// followed before the check. A missing path fails at the access step and is logged as a warning.
TEST(FileRead, WhatIsNoRegularFileFailsAtOnceWithoutReading) {
  testing::process_diagnostic_log();
  TempDir dir;
  testing::make_fifo(dir / "fifo");
  fs::create_directory(dir / "sub");
  fs::create_symlink("/dev/zero", dir / "zero-link");
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {dir / "sub", "Failed to read file: Is a directory"},
      {"/dev/zero", "Failed to read file: not a regular file"},
      {dir / "zero-link", "Failed to read file: not a regular file"},
      {dir / "fifo", "Failed to read file: not a regular file"},
      {dir / "missing", "Cannot access file: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(read(c.path).error(), c.error);
  }
  EXPECT_EQ(events_mentioning((dir / "missing").string()),
            std::vector<std::string>{
                fmt::format("warn file cannot access file {}: No such file or directory",
                            (dir / "missing").string())});
}

TEST(FileRead, AnUnreadableFileFailsAtTheRead) {
  // Root is not stopped by the 0000 mode, so the failure would never show.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  // With mode 0000 the file can be found but not opened, so the error comes from the read itself.
  write_file(dir / "secret", "x", 0000);
  EXPECT_EQ(read(dir / "secret").error(), "Failed to read file: Permission denied");
}

// Archives made by the real tools in `dir`: a.zip and b.tar.gz holding inner.txt, c.gz.
void make_archives(const fs::path& dir, const std::string& stem) {
  // Runs zip, tar and gzip from PATH inside dir. The .gz name reaches the shell only as $1 and is
  // quoted there, so a stem full of shell syntax stays one name.
  write_file(dir / "inner.txt", "inside\n");
  auto run = [&](std::vector<std::string> argv) {
    const auto r = velto_core::run_process({.argv = std::move(argv), .cwd = dir.string()});
    // An ASSERT inside the lambda returns only from the lambda; the failure is still recorded for
    // the test.
    ASSERT_TRUE(r.success()) << r.status_text() << r.out << r.err;
  };
  run({"zip", "-q", stem + ".zip", "inner.txt"});
  run({"tar", "-czf", stem + ".tar.gz", "inner.txt"});
  run({"sh", "-c", "gzip -c inner.txt > \"$1\"", "sh", stem + ".gz"});
}

// Each listing is the tool's own output: zip's table with its summary, tar's bare names, gzip's
// header with "uncompressed" and the name. The .rar path is refused by its extension, even though
// no such file exists.
TEST(ArchiveListing, ZipTarGzAndGzAreListedByTheirTools) {
  TempDir dir;
  make_archives(dir.path(), "arc");
  const auto zip = read(dir / "arc.zip", true);
  EXPECT_EQ(zip.error(), "");
  EXPECT_NE(zip.data().find("inner.txt"), std::string::npos) << zip.data();
  EXPECT_NE(zip.data().find("1 file"), std::string::npos) << zip.data();
  EXPECT_EQ(read(dir / "arc.tar.gz", true).data(), "inner.txt\n");
  const auto gz = read(dir / "arc.gz", true);
  EXPECT_NE(gz.data().find("uncompressed"), std::string::npos) << gz.data();
  EXPECT_NE(gz.data().find("arc"), std::string::npos) << gz.data();
  EXPECT_EQ(read(dir / "arc.rar", true).error(), "Not a supported archive format: .rar");
}

// A tool that fails does not produce an error answer: what it printed, naming the archive, comes
// back as data, even when the archive is missing.
TEST(ArchiveListing, AToolThatFailsAnswersWithItsOwnErrorOutput) {
  TempDir dir;
  write_file(dir / "broken.zip", "this is no zip");
  const auto broken = read(dir / "broken.zip", true);
  EXPECT_EQ(broken.error(), "");
  EXPECT_NE(broken.data().find("broken.zip"), std::string::npos) << broken.data();
  const auto missing = read(dir / "missing.tar", true);
  EXPECT_EQ(missing.error(), "");
  EXPECT_NE(missing.data().find("No such file"), std::string::npos) << missing.data();
}

// Every system call would end the path at the NUL: the request is refused, never answered for
// the shorter path.
TEST(FileRead, APathHoldingANulIsRefusedRatherThanCutShort) {
  // A plain read and a listing both refuse a path holding a NUL, each with its own prefix. The
  // shorter paths exist, so answering for them would have succeeded.
  TempDir dir;
  write_file(dir / "a", "short");
  make_archives(dir.path(), "arc");
  const std::string cut = std::string("\0", 1) + ".txt";
  EXPECT_EQ(read((dir / "a").string() + cut).error(),
            "Failed to read file: not a usable path: it holds a NUL byte");
  EXPECT_EQ(read((dir / "arc.zip").string() + std::string("\0", 1) + "x.zip", true).error(),
            "Failed to list archive: not a usable path: it holds a NUL byte");
}

// unzip takes a name with wildcard characters as a pattern: the archive of that very name is
// listed, and a missing one is missing, never another archive the pattern matches.
TEST(ArchiveListing, AnUnconfinedZipNameIsTakenLiterally) {
  // Only a.zip exists, and unzip's pattern matching would find it for "[a].zip" and "?.zip"; both
  // names are answered as missing. Once a real "[a].zip" is made with different content, exactly
  // that archive is listed.
  TempDir dir;
  make_archives(dir.path(), "a");
  EXPECT_EQ(read(dir / "[a].zip", true).error(),
            "Failed to list archive: No such file or directory");
  EXPECT_EQ(read(dir / "?.zip", true).error(), "Failed to list archive: No such file or directory");
  const fs::path own = dir / "own";
  fs::create_directory(own);
  write_file(own / "other.txt", "o\n");
  const auto zipped = velto_core::run_process(
      {.argv = {"zip", "-q", (dir / "[a].zip").string(), "other.txt"}, .cwd = own.string()});
  ASSERT_TRUE(zipped.success()) << zipped.out << zipped.err;
  const auto listing = read(dir / "[a].zip", true);
  EXPECT_EQ(listing.error(), "");
  EXPECT_NE(listing.data().find("other.txt"), std::string::npos) << listing.data();
  EXPECT_EQ(listing.data().find("inner.txt"), std::string::npos) << listing.data();
}

TEST(ArchiveListing, APathFullOfShellSyntaxIsJustAName) {
  TempDir dir;
  // The stem holds command substitution, backticks, both kinds of quotes, a backslash and a
  // semicolon. If any of it ran, a pwned file would appear in dir or in the working directory.
  const std::string stem = "$(touch pwned) `touch pwned2` \"q\" 'q' \\ ;touch pwned3";
  make_archives(dir.path(), stem);
  for (const char* ext : {".zip", ".tar.gz", ".gz"}) {
    SCOPED_TRACE(ext);
    const auto listing = read(dir / (stem + ext), true);
    EXPECT_EQ(listing.error(), "");
    // gzip -l does not name the inner file, so the test looks for its header word instead.
    EXPECT_NE(listing.data().find(ext == std::string(".gz") ? "uncompressed" : "inner.txt"),
              std::string::npos)
        << listing.data();
  }
  for (const char* name : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(fs::exists(dir / name)) << name;
    EXPECT_FALSE(fs::exists(fs::current_path() / name)) << name;
  }
}

TEST(ArchiveListing, AFifoOrDeviceNamedLikeAnArchiveIsNeverHandedToTheTool) {
  TempDir dir;
  // Nobody writes the FIFO: the tool would wait on it until the time-out.
  testing::make_fifo(dir / "stuck.tar");
  fs::create_symlink("/dev/zero", dir / "zero.gz");
  for (const char* name : {"stuck.tar", "zero.gz"}) {
    SCOPED_TRACE(name);
    // Both are refused by the type check before any tool is started.
    EXPECT_EQ(read(dir / name, true).error(), "Failed to list archive: not a regular file");
  }
}

TEST(ArchiveListing, AToolThatHangsOrFloodsIsBounded) {
  TempDir dir;
  {
    // Only sh and sleep are real in the fake bin. The fake tar sleeps 30 s, far past the 300 ms
    // limit, and the time-out message names its limit.
    const char* const real[] = {"sh", "sleep"};
    testing::FakeCommands tools(real);
    tools.add_script("tar", "exec sleep 30");
    write_file(dir / "stuck.tar", "");
    const auto stuck = read(dir / "stuck.tar", true,
                            ReadSettings{.listing_timeout = std::chrono::milliseconds(300)});
    EXPECT_EQ(stuck.error(), "Failed to list archive: no result within 300 ms");
  }

  // Many entries: only the cap's worth of the listing is kept.
  for (int i = 0; i < 200; ++i) write_file(dir / "many" / fmt::format("entry-{:04}", i), "");
  ASSERT_TRUE(velto_core::run_process(
                  {.argv = {"tar", "-cf", "many.tar", "many"}, .cwd = dir.path().string()})
                  .success());
  // 200 entries of about 16 bytes each give some 3200 bytes of listing. With a 1000-byte cap, the
  // data is the first 1000 bytes followed by the marker line.
  const auto cut = read(dir / "many.tar", true, ReadSettings{.listing_cap = 1000});
  EXPECT_EQ(cut.error(), "");
  EXPECT_EQ(cut.data().size(), 1000 + std::string("\n[listing cut at 1000 bytes]\n").size());
  EXPECT_TRUE(cut.data().ends_with("\n[listing cut at 1000 bytes]\n")) << cut.data();
}

// A sandboxed session's workspace, an allowed extra directory, and paths beside both.
struct SandboxTree {
  // IsolatedHome gives the sandbox config a home of its own, so the allow list holds only what
  // this tree adds.
  testing::IsolatedHome home{testing::IsolatedHome::Dirs::created};
  TempDir dir;
  fs::path workspace = dir / "ws";
  fs::path allowed = dir / "allowed";
  fs::path outside = dir / "outside";

  // link-out leads to a file outside and dir-out to the outside directory; allowed is added
  // read-only.
  SandboxTree() {
    write_file(workspace / "in.txt", "in");
    write_file(allowed / "extra.txt", "extra");
    write_file(outside / "secret.txt", "secret");
    make_archives(outside, "arc");
    fs::create_symlink(outside / "secret.txt", workspace / "link-out");
    fs::create_symlink(outside, workspace / "dir-out");
    sandbox::SandboxConfig config;
    config.add_ro(allowed);
    EXPECT_EQ(config.save(), std::nullopt);
  }
  ReadSettings settings() const { return ReadSettings{.sandbox = workspace}; }
};

// Paths are judged after links and ".." are resolved. Every way into outside is refused, and a
// missing file there is refused rather than reported missing.
TEST(FileReadSandbox, OnlyTheWorkspaceAndTheAllowListAreServed) {
  SandboxTree t;
  const std::string refused =
      "Cannot access file: outside the sandbox's workspace and allowed paths";
  struct Case {
    fs::path path;
    std::string data_or_error;
  };
  const Case cases[] = {
      {t.workspace / "in.txt", "in"},
      {t.allowed / "extra.txt", "extra"},
      {t.outside / "secret.txt", refused},
      {t.workspace / "link-out", refused},
      {t.workspace / "dir-out" / "secret.txt", refused},
      {t.workspace / ".." / "outside" / "secret.txt", refused},
      {t.outside / "missing.txt", refused},  // nothing outside is even looked at
      {"/etc/hostname", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = read(c.path, false, t.settings());
    EXPECT_EQ(answer.error().empty() ? answer.data() : answer.error(), c.data_or_error);
  }
  // The same files are served to an unconfined session.
  EXPECT_EQ(read(t.workspace / "link-out").data(), "secret");
}

// Listing follows the same rule as reading: an archive outside is refused, and one inside is
// listed.
TEST(FileReadSandbox, ArchivesOutsideTheWorkspaceAreNotListed) {
  SandboxTree t;
  const auto answer = read(t.outside / "arc.zip", true, t.settings());
  EXPECT_EQ(answer.error(),
            "Failed to list archive: outside the sandbox's workspace and allowed paths");
  make_archives(t.workspace, "own");
  EXPECT_EQ(read(t.workspace / "own.tar.gz", true, t.settings()).data(), "inner.txt\n");
}

TEST(FileReadSandbox, AnArchiveIsListedFromWhatWasCheckedNeverFromItsNameAgain) {
  SandboxTree t;
  // A link the shell planted, and a name that unzip would take as a pattern matching it.
  fs::create_symlink(t.outside / "arc.zip", t.workspace / "evil.zip");
  make_archives(t.workspace, "own");
  const std::string refused =
      "Failed to list archive: outside the sandbox's workspace and allowed paths";
  struct Case {
    fs::path path;
    std::string error;  // empty: listed
  };
  // evil.zip resolves to outside and is refused. The wildcard names that would match it are
  // answered as missing, so the name is never handed to unzip as a pattern.
  const Case cases[] = {
      {t.workspace / "evil.zip", refused},
      {t.workspace / "ev[i]l.zip", "Failed to list archive: No such file or directory"},
      {t.workspace / "ev?l.zip", "Failed to list archive: No such file or directory"},
      {t.workspace / "dir-out" / "arc.zip", refused},
      {t.workspace / "own.zip", ""},
      {t.workspace / "own.tar.gz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = read(c.path, true, t.settings());
    EXPECT_EQ(answer.error(), c.error) << answer.data();
    if (c.error.empty()) {
      EXPECT_NE(answer.data().find("inner.txt"), std::string::npos);
    }
  }
  const auto gz = read(t.workspace / "own.gz", true, t.settings());
  EXPECT_NE(gz.data().find("uncompressed"), std::string::npos) << gz.error() << gz.data();
}

// The listing tool reads the archive it was handed, but the viewer sees the name it asked for.
TEST(FileReadSandbox, AListingNamesItsArchiveByItsPath) {
  SandboxTree t;
  make_archives(t.workspace, "own");
  write_file(t.workspace / "broken.zip", "this is no zip");
  // For a good zip and a broken one alike, the output names the requested path and never
  // /dev/stdin.
  for (const fs::path& path : {t.workspace / "own.zip", t.workspace / "broken.zip"}) {
    SCOPED_TRACE(path);
    const auto answer = read(path, true, t.settings());
    EXPECT_EQ(answer.error(), "");
    EXPECT_NE(answer.data().find(path.string()), std::string::npos) << answer.data();
    EXPECT_EQ(answer.data().find("/dev/stdin"), std::string::npos) << answer.data();
  }
}

TEST(FileReadSandbox, AShellThatSwapsADirectoryAfterTheCheckDoesNotRedirectTheListing) {
  SandboxTree t;
  // Builds x.tar in dir holding one empty entry; tar runs from dir, so the entry name has no
  // directory part.
  auto tar_of = [](const fs::path& dir, const std::string& entry) {
    write_file(dir / entry, "");
    const auto r =
        velto_core::run_process({.argv = {"tar", "-cf", "x.tar", entry}, .cwd = dir.string()});
    ASSERT_TRUE(r.success()) << r.status_text() << r.out << r.err;
  };
  tar_of(t.workspace / "sub", "own-entry");
  tar_of(t.outside / "swap", "secret-entry");
  const char* path = std::getenv("PATH");
  // The real tar is located before the fake bin exists, with a default search path as the fallback
  // when PATH is unset.
  const auto real_tar = velto_core::find_in_path("tar", path ? path : "/usr/bin:/bin");
  ASSERT_TRUE(real_tar);
  // The shell's move, made the moment the tool starts: the checked directory becomes a link
  // out of the workspace.
  const char* const real[] = {"sh", "mv", "ln"};
  testing::FakeCommands tools(real);
  // The fake tar moves sub aside, links sub to outside/swap, whose x.tar holds secret-entry, and
  // then runs the real tar with the same arguments.
  tools.add_script("tar", fmt::format("mv {0} {0}-old && ln -s {1} {0} && exec {2} \"$@\"",
                                      util::shell_quote((t.workspace / "sub").string()),
                                      util::shell_quote((t.outside / "swap").string()),
                                      util::shell_quote(*real_tar)));
  const auto answer = read(t.workspace / "sub" / "x.tar", true, t.settings());
  EXPECT_EQ(answer.error(), "");
  // The listing shows own-entry, so it came from the archive that was checked, not the one the
  // swapped name now leads to.
  EXPECT_EQ(answer.data(), "own-entry\n");
  ASSERT_TRUE(fs::is_symlink(t.workspace / "sub")) << "the swap was made";
}

TEST(FileReadSandbox, AnAllowedPathTheShellSwappedForALinkIsNotServed) {
  SandboxTree t;
  // Allowed besides: a directory of the workspace, a read-write extra and a directory of it,
  // and a link that lies where the shell cannot write.
  const fs::path rw = t.dir / "rw";
  const fs::path elsewhere = t.dir / "elsewhere";
  write_file(t.workspace / "sub" / "own.txt", "own");
  write_file(rw / "sub" / "mine.txt", "mine");
  write_file(elsewhere / "far.txt", "far");
  fs::create_symlink(elsewhere, t.dir / "to-elsewhere");
  sandbox::SandboxConfig config = sandbox::SandboxConfig::load_strict();
  config.add_ro(t.workspace / "sub");
  config.add_rw(rw);
  config.add_ro(rw / "sub");
  config.add_ro(t.dir / "to-elsewhere");
  ASSERT_EQ(config.save(), std::nullopt);
  // The shell's move: both allowed directories it can write above become links out.
  for (const fs::path& sub : {t.workspace / "sub", rw / "sub"}) {
    // += works on a copy, so sub itself stays unchanged while its directory moves to sub-old.
    fs::rename(sub, fs::path(sub) += "-old");
    fs::create_symlink(t.outside, sub);
  }
  const std::string refused =
      "Cannot access file: outside the sandbox's workspace and allowed paths";
  struct Case {
    fs::path path;
    std::string data_or_error;
  };
  // The swapped names now lead outside and are refused. The moved directories are still served:
  // the workspace one as part of the workspace, and rw's through the read-write entry. elsewhere
  // is reachable only through a stored link and is refused by either name.
  const Case cases[] = {
      {t.workspace / "sub" / "secret.txt", refused},
      {rw / "sub" / "secret.txt", refused},
      {t.outside / "secret.txt", refused},
      {t.workspace / "sub-old" / "own.txt", "own"},
      {rw / "sub-old" / "mine.txt", "mine"},
      // A stored entry that leads elsewhere than it names grants nothing, as in the sandbox.
      {t.dir / "to-elsewhere" / "far.txt", refused},
      {elsewhere / "far.txt", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = read(c.path, false, t.settings());
    EXPECT_EQ(answer.error().empty() ? answer.data() : answer.error(), c.data_or_error);
  }
}

TEST(FileRead, TheTaskAnswersThroughTheOutgoingChannel) {
  TempDir dir;
  write_file(dir / "a.txt", "abc");
  rt::Runtime runtime;
  // The task holds the only sender, so once it has sent its answer and ended, the second recv
  // reports the channel closed.
  auto run = [&]() -> boost::asio::awaitable<pb::ClientUpdate> {
    auto [tx, rx] = rt::make_channel<pb::ClientUpdate>(1);
    pb::FileReadRequest r;
    r.set_request_id(99);
    r.set_path((dir / "a.txt").string());
    FileTurns turns;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          read_file_task(std::move(r), std::move(tx), {},
                                         rt::Admissions(waiting_answers_budget), turns),
                          boost::asio::detached);
    auto got = co_await rx.recv();
    auto more = co_await rx.recv();
    EXPECT_FALSE(more.has_value()) << "one answer only";
    co_return std::move(*got);
  };
  const auto answer = runtime.block_on(run());
  ASSERT_TRUE(answer.has_file_read_response());
  EXPECT_EQ(answer.file_read_response().request_id(), 99u);
  EXPECT_EQ(answer.file_read_response().data(), "abc");
}

// A file's bytes count against the session's budget from before it is read until the stream
// reports its answer written, not only while the answer waits for room. A read that does not
// fit waits for room, in a bounded queue.
TEST(FileRead, AnAnswerCountsAgainstTheBudgetUntilTheStreamHasWrittenIt) {
  TempDir dir;
  write_file(dir / "ten.txt", "0123456789");
  rt::Runtime runtime;
  // The budget is 15 bytes, with room for one waiting read. One 10-byte answer fits, a second must
  // wait, and a third finds the queue full.
  rt::Admissions waiting(15, rt::AdmissionQueue{.capacity = 1, .patience = 120s});
  auto [tx, rx] = rt::make_channel<pb::ClientUpdate>(4);
  FileTurns turns;
  const auto start = [&](std::uint64_t id) {
    pb::FileReadRequest r;
    r.set_request_id(id);
    r.set_path((dir / "ten.txt").string());
    boost::asio::co_spawn(runtime.executor(), read_file_task(std::move(r), tx, {}, waiting, turns),
                          boost::asio::detached);
  };
  const auto next = [&] {
    auto got = runtime.block_on(rx.recv());
    EXPECT_TRUE(got && got->has_file_read_response());
    return got ? *got : pb::ClientUpdate{};
  };

  start(1);
  const pb::ClientUpdate first = next();
  EXPECT_EQ(first.file_read_response().data(), "0123456789");
  // Receiving the answer does not give its bytes back; only answer_written does.
  EXPECT_EQ(waiting.held(), 10u) << "taken from the channel, not yet written";
  start(2);
  // Polls for up to 60 s for the second read to enter the queue, since it runs on the runtime's
  // threads.
  for (int i = 0; i < 6000 && waiting.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(waiting.waiting(), 1u);
  start(3);  // the queue is full
  // The third read fails at once with the queue's refusal rather than waiting.
  EXPECT_EQ(next().file_read_response().error(),
            "Failed to read file: session busy sending: 1 file reads already wait for room");
  EXPECT_EQ(rx.try_recv().status, rt::TryRecvStatus::empty) << "the second waits for room";
  // Writing the first answer frees its 10 bytes, which lets the second read in; its own 10 bytes
  // are then held.
  answer_written(waiting, first);
  const pb::ClientUpdate second = next();
  EXPECT_EQ(second.file_read_response().request_id(), 2u);
  EXPECT_EQ(second.file_read_response().data(), "0123456789");
  EXPECT_EQ(waiting.held(), 10u);
}

TEST(FileRead, AListingWhoseTurnComesAfterTheSessionEndedRunsNoTool) {
  TempDir dir;
  write_file(dir / "a.tar", "");
  const char* const real[] = {"sh"};
  testing::FakeCommands tools(real);
  tools.add("tar");
  FileTurns turns;
  // Every slow turn is another listing's: this one waits for them.
  std::vector<rt::Semaphore::Permit> held;
  for (std::size_t i = 0; i < concurrent_slow_file_jobs; ++i) {
    auto permit = turns.slow.try_acquire();
    ASSERT_TRUE(permit);
    held.push_back(std::move(*permit));
  }
  rt::Runtime runtime;
  auto [tx, rx] = rt::make_channel<pb::ClientUpdate>(1);
  pb::FileReadRequest r;
  r.set_request_id(1);
  r.set_path((dir / "a.tar").string());
  r.set_listing(true);
  auto done = boost::asio::co_spawn(runtime.executor(),
                                    read_file_task(std::move(r), std::move(tx), {},
                                                   rt::Admissions(waiting_answers_budget), turns),
                                    boost::asio::use_future);
  // The receiver closes while the task still waits for a slow turn; the turns are released only
  // afterwards.
  rx.close();  // the session ends
  held.clear();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The task finished without ever starting tar, and the any-turn it took is counted free again.
  EXPECT_EQ(tools.calls(), std::vector<std::string>{});
  EXPECT_EQ(turns.any.available(), concurrent_file_jobs) << "the turn was given back";
}

TEST(FileRead, AListingStillRunningWhenTheSessionEndsDoesNotHoldItsEnd) {
  TempDir dir;
  write_file(dir / "a.tar", "");
  const char* const real[] = {"sh", "sleep", "touch"};
  testing::FakeCommands tools(real);
  // The fake tar marks that it has started, then sleeps 300 s; the 10-minute time-out does not end
  // it either.
  tools.add_script(
      "tar", fmt::format("touch {}; exec sleep 300", util::shell_quote((dir / "ran").string())));
  // The runtime lives on the heap, so another thread can destroy it while this one bounds the
  // wait.
  auto runtime = std::make_unique<rt::Runtime>();
  auto [tx, rx] = rt::make_channel<pb::ClientUpdate>(1);
  pb::FileReadRequest r;
  r.set_path((dir / "a.tar").string());
  r.set_listing(true);
  // Neither the tool nor the listing's time-out would end it while the test waits.
  const ReadSettings settings{.listing_timeout = std::chrono::minutes(10)};
  boost::asio::co_spawn(runtime->executor(),
                        read_file_task(std::move(r), std::move(tx), settings,
                                       rt::Admissions(waiting_answers_budget), FileTurns{}),
                        boost::asio::detached);
  // Teardown starts only once the tool is known to be running.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !fs::exists(dir / "ran") && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(dir / "ran"));
  auto ended = std::async(std::launch::async, [&runtime] { runtime.reset(); });
  // The runtime's end stops the tool instead of waiting for it.
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
}  // namespace velto::files
