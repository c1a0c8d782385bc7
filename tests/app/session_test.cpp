// The interactive session of the built program, driven against the fake session server on
// 127.0.0.1 with a private HOME and recording fakes for every desktop command.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "controller/controller.hpp"
#include "platform/bwrap.hpp"
#include "platform/fs_confinement.hpp"
#include "support/binary_home.hpp"
#include "support/child_process.hpp"
#include "support/fake_commands.hpp"
#include "support/fake_rest_server.hpp"
#include "support/fake_session_server.hpp"
#include "support/files.hpp"
#include "support/session_binary.hpp"
#include "support/session_harness.hpp"
#include "support/spawned_process.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fake_server.hpp"
#include "support/viewer.hpp"
#include "support/viewer_side.hpp"
#include "transport/http.hpp"
#include "update/cache.hpp"
#include "update/manifest.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"
#include "util/safe_file.hpp"
#include "velto_core/constants.hpp"
#include "velto_core/device.hpp"
#include "velto_core/process.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
namespace pb = velto_core::proto;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeSessionServer;
using testing::SpawnedProcess;
using testing::Viewer;

constexpr std::uint32_t shell_id = 1;

std::string file_text(const fs::path& path) {
  return util::read_file_if_exists(path).value_or("<missing>");
}

// Everything shell 1 wrote so far.
std::string shell_text(FakeSessionServer& server, const Viewer& viewer) {
  return testing::shell_text(server, viewer, shell_id);
}

bool wait_for_shell_text(FakeSessionServer& server, const Viewer& viewer, std::string_view needle) {
  return testing::wait_for_shell_text(server, viewer, shell_id, needle);
}

class SessionBinary : public testing::SessionBinaryTest {
 protected:
  // A cache checked just now that names a newer release: the update notice needs no server.
  void cache_newer_release() const {
    testing::write_file(config() / "update-check.json",
                        update::cache_json({update::detail::now_seconds().value(), "99.0.0"}));
  }
};

TEST_F(SessionBinary, QuietSessionPrintsTheLinkRunsTheShellAndClosesOnSigterm) {
  cache_newer_release();
  // Also in the environment, to show that the shells never inherit them.
  auto velto = start(
      {"-q", "--no-app", "--no-browser", "--no-copy", "--server", server_.url(), "--token", "T"},
      {"VELTO_SERVER=" + server_.url(), "VELTO_TOKEN=T"});
  const auto link = velto->read_line(30s);
  ASSERT_TRUE(link) << velto->err();
  EXPECT_TRUE(link->starts_with("http://127.0.0.1/s/test-session#")) << *link;

  const auto opens = server_.open_requests();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].api_key(), "T");
  EXPECT_EQ(
      std::vector<std::uint32_t>(opens[0].tunnel_ports().begin(), opens[0].tunnel_ports().end()),
      std::vector<std::uint32_t>{3000});
  EXPECT_TRUE(opens[0].has_admin_auth_secret());
  EXPECT_NE(opens[0].name().find('@'), std::string::npos) << opens[0].name();

  const Viewer viewer(*link);
  open_shell(*velto);
  type(viewer,
       "echo \"O=$VELTO_ORIGIN S=$VELTO_SESSION K=$VELTO_SESSION_KEY_SECRET_HEX "
       "V=${VELTO_SERVER-unset} T=${VELTO_TOKEN-unset} N=$((6*7))\"\r");
  ASSERT_TRUE(wait_for_shell_text(server_, viewer, "N=42")) << shell_text(server_, viewer);
  const std::string expected = "O=" + server_.url() +
                               " S=test-session K=" + util::hex_encode(viewer.key().auth_secret()) +
                               " V=unset T=unset N=42";
  EXPECT_NE(shell_text(server_, viewer).find(expected), std::string::npos)
      << shell_text(server_, viewer);

  // While it runs: the active-session file names it, the desktop URL file holds the link.
  EXPECT_EQ(file_text(config() / "active-session"), "test-session");
  const std::string url_file_link = file_text(home_ / ".velto-desktop-url");
  EXPECT_TRUE(url_file_link.starts_with(*link + ",")) << url_file_link;  // the admin link

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  EXPECT_EQ(velto->out(), *link + "\n");
  const auto closes = server_.close_requests();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].name(), "test-session");
  EXPECT_EQ(closes[0].token(), "test-token");
  EXPECT_FALSE(fs::exists(config() / "active-session"));
  EXPECT_EQ(file_text(home_ / ".velto-desktop-url"), "");
  EXPECT_EQ(velto->err().find("session ended"), std::string::npos) << velto->err();
  EXPECT_EQ(velto->err().find("Update available"), std::string::npos) << velto->err();
  // No browser, no clipboard: only the device-name query (a stand-in for macOS's scutil).
  EXPECT_EQ(fakes_.calls(), std::vector<std::string>{"scutil --get ComputerName"});
}

struct EndCase {
  const char* name;
  bool server_ends;  // else SIGTERM
  bool close_fails;
  int exit_status;
};

class SessionEnding : public SessionBinary, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SessionEnding, ClosesTheSessionOnTheServer) {
  const EndCase& c = GetParam();
  if (c.close_fails)
    server_.set_close_status(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "refused"));
  const fs::path allowed = home_ / "allowed";
  fs::create_directory(allowed);
  cache_newer_release();
  auto velto = start({"--no-app", "--no-browser", "--no-copy", "--server", server_.url(), "--token",
                      "T", "--sandbox-allow", allowed.string()});
  if (!server_.wait_until([](const auto& s) { return !s.empty(); }, 30s)) {
    velto->send_signal(SIGQUIT);
    FAIL() << "no stream; exit " << velto->wait(5s) << "\n" << velto->out() << velto->err();
  }
  // Ready once the banner is out.
  ASSERT_TRUE(velto->wait_for_output("test-session", 30s)) << velto->out();
  // Without --quiet the update check runs beside the session.
  EXPECT_TRUE(velto->wait_for_error_output(
      " Update available: v" + std::string(velto_core::version) + " \u2192 v99.0.0", 30s))
      << velto->err();

  if (c.server_ends) {
    server_.finish(0, grpc::Status(grpc::StatusCode::NOT_FOUND, "session not found"));
  } else {
    velto->send_signal(SIGTERM);
  }
  EXPECT_EQ(velto->wait(30s), c.exit_status) << velto->err();
  EXPECT_EQ(server_.close_requests().size(), 1u);
  EXPECT_EQ(velto->err().find("session ended, shutting down") != std::string::npos, c.server_ends)
      << velto->err();
  if (c.close_fails) {
    EXPECT_NE(velto->err().find("closing the session on " + server_.url()), std::string::npos)
        << velto->err();
  }
  EXPECT_FALSE(fs::exists(config() / "active-session"));

  // --sandbox-allow saves without --sandbox too.
  EXPECT_NE(file_text(config() / "sandbox_paths.json").find(allowed.string()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionEnding,
                         ::testing::Values(EndCase{"server_ends", true, false, 0},
                                           EndCase{"sigterm_close_fails", false, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The desktop URL file holds no link: never written, or emptied.
bool no_link_file(const fs::path& path) { return !fs::exists(path) || file_text(path).empty(); }

// Signals outside the run (while Open is under way, right after the link is printed, in quick
// succession) still end the session in order: one Close, no link left behind.
TEST_F(SessionBinary, SigtermDuringOpenStillClosesTheSession) {
  server_.hold_open();
  auto velto =
      start({"-q", "--no-browser", "--no-copy", "--server", server_.url(), "--token", "T"});
  ASSERT_TRUE(eventually([&] { return !server_.open_requests().empty(); }))
      << "no Open; velto: " << velto->wait(5s) << ' ' << velto->err();
  velto->send_signal(SIGTERM);
  server_.release_open();
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  EXPECT_EQ(server_.close_requests().size(), 1u);
  EXPECT_FALSE(fs::exists(config() / "active-session"));
  EXPECT_TRUE(no_link_file(home_ / ".velto-desktop-url"))
      << file_text(home_ / ".velto-desktop-url");
}

TEST_F(SessionBinary, DoubleCtrlCRightAfterTheLinkStillClosesTheSession) {
  auto velto =
      start({"-q", "--no-browser", "--no-copy", "--server", server_.url(), "--token", "T"});
  ASSERT_TRUE(velto->read_line(30s)) << velto->err();
  velto->send_signal(SIGINT);
  velto->send_signal(SIGINT);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  EXPECT_EQ(server_.close_requests().size(), 1u);
  EXPECT_FALSE(fs::exists(config() / "active-session"));
  EXPECT_TRUE(no_link_file(home_ / ".velto-desktop-url"))
      << file_text(home_ / ".velto-desktop-url");
}

struct UnansweredCloseCase {
  const char* name;
  bool second_signal;  // sent once the server has the Close
  const char* error;
};

class UnansweredClose : public SessionBinary,
                        public ::testing::WithParamInterface<UnansweredCloseCase> {};

// A server that never answers Close does not keep the program alive: Close has a deadline, and
// a further signal cuts it short. Either way the clean-up has run and the exit status is 1.
TEST_P(UnansweredClose, EndsTheProgramWithTheFailureStatus) {
  const UnansweredCloseCase& c = GetParam();
  server_.never_answer_close();
  auto velto = start(
      {"-q", "--no-app", "--no-browser", "--no-copy", "--server", server_.url(), "--token", "T"});
  ASSERT_TRUE(velto->read_line(30s)) << velto->err();
  ASSERT_TRUE(server_.wait_until([](const auto& s) { return !s.empty(); }, 30s));
  velto->send_signal(SIGTERM);
  if (c.second_signal) {
    ASSERT_TRUE(eventually([&] { return !server_.close_requests().empty(); }));
    velto->send_signal(SIGTERM);
  }
  EXPECT_EQ(velto->wait(30s), 1) << velto->err();
  EXPECT_NE(velto->err().find("closing the session on " + server_.url() + ": " + c.error),
            std::string::npos)
      << velto->err();
  EXPECT_EQ(server_.close_requests().size(), 1u);
  EXPECT_FALSE(fs::exists(config() / "active-session"));
  EXPECT_EQ(file_text(home_ / ".velto-desktop-url"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnansweredClose,
    ::testing::Values(UnansweredCloseCase{"deadline", false, "no answer within 5000 ms"},
                      UnansweredCloseCase{"second_signal", true, "interrupted by a signal"}),
    [](const auto& info) { return std::string(info.param.name); });

// No process started for a viewer outlives its shell: a background job ends with the session.
TEST_F(SessionBinary, AShellsBackgroundJobEndsWithTheSession) {
  auto velto = start(
      {"-q", "--no-app", "--no-browser", "--no-copy", "--server", server_.url(), "--token", "T"});
  const auto link = velto->read_line(30s);
  ASSERT_TRUE(link) << velto->err();
  const Viewer viewer(*link);
  open_shell(*velto);
  type(viewer, "sleep 1000 &\r");
  type(viewer, "printf 'job:%s:%s\\n' $! ready\r");
  ASSERT_TRUE(wait_for_shell_text(server_, viewer, ":ready")) << shell_text(server_, viewer);
  const std::string text = shell_text(server_, viewer);
  const auto at = text.rfind("job:");
  ASSERT_NE(at, std::string::npos) << text;
  const pid_t job = std::stoi(text.substr(at + 4));
  ASSERT_GT(job, 1);

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  EXPECT_TRUE(eventually([job] { return testing::process_ended(job); }))
      << "job " << job << " outlived the session";
}

// A shell's hooks directory goes once the shell is closed, and those of shells still open as
// the session ends: a server that opens and closes shells does not fill the disk.
TEST_F(SessionBinary, HooksDirectoriesGoWithTheirShellsAndWithTheSession) {
  auto velto = start(
      {"-q", "--no-app", "--no-browser", "--no-copy", "--server", server_.url(), "--token", "T"});
  const auto link = velto->read_line(30s);
  ASSERT_TRUE(link) << velto->err();
  const Viewer viewer(*link);
  // Nothing when there is none, or more than one.
  const auto hooks_of = [&](std::uint32_t id) {
    const auto found = testing::entries_starting_with(
        "/tmp", "velto-hooks-" + std::to_string(velto->pid()) + "-" + std::to_string(id) + "-");
    return found.size() == 1 ? found[0] : fs::path("/nothing");
  };
  open_shell(*velto);
  type(viewer, "echo up-$((20+1))\r");
  ASSERT_TRUE(wait_for_shell_text(server_, viewer, "up-21")) << shell_text(server_, viewer);
  const fs::path first = hooks_of(shell_id);
  ASSERT_TRUE(fs::is_directory(first));

  pb::ServerUpdate close;
  close.set_close_shell(shell_id);
  server_.send(0, close);
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(first)); })) << first;

  for (const std::uint32_t id : {2u, 3u}) {
    pb::ServerUpdate open;
    open.mutable_new_shell()->set_id(id);
    server_.send(0, open);
  }
  ASSERT_TRUE(testing::wait_for_received(server_, pb::ClientUpdate::kShellCreated, 3, 30s));
  ASSERT_TRUE(
      eventually([&] { return fs::is_directory(hooks_of(2)) && fs::is_directory(hooks_of(3)); }));
  const fs::path later[] = {hooks_of(2), hooks_of(3)};
  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  for (const fs::path& hooks : later) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(hooks))) << hooks;
  }
}

// Hooks directories and the runtime directory go to the user's $XDG_RUNTIME_DIR, under names no
// other local user can take first; where one took the runtime directory's fixed name all the
// same, the session makes a fresh private one and its shells keep their hooks.
TEST_F(SessionBinary, ShellPlacesGoToTheUsersRuntimeDirectoryAndOutliveANameTakenFirst) {
  const testing::TempDir runtime_base;
  ASSERT_EQ(::chmod(runtime_base.path().c_str(), 0700), 0);
  const fs::path base = fs::canonical(runtime_base.path());
  const fs::path taken = base / ("velto-runtime-" + std::to_string(::geteuid()));
  if (::geteuid() == 0) {
    fs::create_directory(taken);
    ASSERT_EQ(
        ::chown(taken.c_str(), testing::unprivileged_user.uid, testing::unprivileged_user.gid), 0);
  } else {
    // Not ours either: a link to a directory elsewhere.
    fs::create_directory(base / "elsewhere");
    fs::create_directory_symlink(base / "elsewhere", taken);
  }
  auto velto = start(
      {"-q", "--no-app", "--no-browser", "--no-copy", "--server", server_.url(), "--token", "T"},
      {"XDG_RUNTIME_DIR=" + base.string()});
  const auto link = velto->read_line(30s);
  ASSERT_TRUE(link) << velto->err();
  const Viewer viewer(*link);
  open_shell(*velto);
  type(viewer,
       "echo; echo HD=$VELTO_HOOKS_DIR; echo RT=$VELTO_RUNTIME_DIR; echo P1=${PATH%%:*}; echo "
       "VW=$(command -v velto); echo DONE=$((20+1))\r");
  ASSERT_TRUE(wait_for_shell_text(server_, viewer, "DONE=21")) << shell_text(server_, viewer);
  auto values = testing::values_of(shell_text(server_, viewer));
  const std::string pid = std::to_string(velto->pid());
  const std::string hooks = values["HD"];
  EXPECT_TRUE(hooks.starts_with((base / ("velto-hooks-" + pid + "-1-")).string())) << hooks;
  EXPECT_EQ(values["P1"], hooks + "/bin");
  EXPECT_EQ(values["VW"], hooks + "/bin/velto");
  const std::string runtime = values["RT"];
  EXPECT_TRUE(runtime.starts_with((base / ("velto-runtime-run-" + pid + "-")).string())) << runtime;
  EXPECT_TRUE(runtime.ends_with("/shells")) << runtime;
  // The other user's directory is left as it was.
  EXPECT_TRUE(fs::is_empty(taken));

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  EXPECT_NE(velto->err().find(": using " + (base / ("velto-runtime-run-" + pid + "-")).string()),
            std::string::npos)
      << velto->err();
  EXPECT_FALSE(fs::exists(fs::symlink_status(hooks))) << hooks;
}

// A shell may take its own rights away from what it made in its hooks directory (`chmod 000`
// on a directory, a directory it may no longer write): the directory still goes with the shell.
TEST_F(SessionBinary, AHooksDirectoryGoesEvenWhereItsShellTookItsOwnRightsAway) {
  // Root passes by modes: the session runs as a user whom they bind.
  auto velto = start(
      {"-q", "--no-app", "--no-browser", "--no-copy", "--server", server_.url(), "--token", "T"},
      {}, landlock_user());
  const auto link = velto->read_line(30s);
  ASSERT_TRUE(link) << velto->err();
  const Viewer viewer(*link);
  open_shell(*velto);
  type(viewer,
       "echo; H=$VELTO_HOOKS_DIR; mkdir -p \"$H/locked/deep\" \"$H/kept\" && touch "
       "\"$H/locked/deep/f\" "
       "\"$H/kept/f\" && chmod 000 \"$H/locked\" && chmod 500 \"$H/kept\" && echo HD=$H && echo "
       "DONE=$((20+1))\r");
  ASSERT_TRUE(wait_for_shell_text(server_, viewer, "DONE=21")) << shell_text(server_, viewer);
  const fs::path hooks = testing::values_of(shell_text(server_, viewer))["HD"];
  ASSERT_TRUE(fs::is_directory(hooks / "kept")) << hooks;

  pb::ServerUpdate close;
  close.set_close_shell(shell_id);
  server_.send(0, close);
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(hooks)); })) << hooks;
  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  std::error_code ignored;
  if (fs::exists(hooks / "locked", ignored)) {
    fs::permissions(hooks / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(hooks, ignored);
  }
}

// The upload directory of a session that ended without removing it (killed) is removed by the
// next session's sweep; those of sessions still running, and names of no session's, stay.
TEST_F(SessionBinary, AStartSweepsTheUploadDirectoriesOfSessionsThatAreGone) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string random = velto_core::rand_alphanumeric(12);
  const fs::path dead = fs::path("/tmp") / ("velto-upload-" + std::to_string(gone) + "-" + random);
  const fs::path kept[] = {
      fs::path("/tmp") / ("velto-upload-" + std::to_string(::getpid()) + "-" + random),
      fs::path("/tmp") / ("velto-upload-" + std::to_string(gone) + "-"),
      fs::path("/tmp") / ("velto-upload-" + std::to_string(gone)),
  };
  for (const fs::path& dir : kept) testing::write_file(dir / "sub" / "f", "uploaded");
  testing::write_file(dead / "sub" / "f", "uploaded");
  ASSERT_EQ(::chmod((dead / "sub").c_str(), 0), 0);

  auto velto = start(
      {"-q", "--no-app", "--no-browser", "--no-copy", "--server", server_.url(), "--token", "T"});
  const auto link = velto->read_line(30s);
  ASSERT_TRUE(link) << velto->err();
  // The first shell's set-up sweeps.
  open_shell(*velto);
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(dead)); })) << dead;
  for (const fs::path& dir : kept) EXPECT_TRUE(fs::exists(dir / "sub" / "f")) << dir;
  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  std::error_code ignored;
  for (const fs::path& dir : kept) fs::remove_all(dir, ignored);
}

// A file uploaded to one session shows in that session's sandboxed shells, not in those of
// another session of the same user; it goes when its session ends.
TEST_F(SessionBinary, AnUploadShowsOnlyInTheSandboxedShellsOfItsOwnSession) {
  if (auto why = platform::fs_confinement_unavailable()) GTEST_SKIP() << *why;
  const auto bwrap = platform::find_usable_bwrap("/usr/bin:/bin");
  if (!bwrap.path) GTEST_SKIP() << "bubblewrap cannot run here: " << bwrap.why_not;
  testing::FakeRestServer rest;
  rest.script("GET", "/api/s/test-session/download/t0k", {{200, "uploaded-to-one\n"}});
  const testing::TcpRelay origin(server_.port(), rest.port());
  FakeSessionServer other_server;
  const fs::path workspace = home_ / "ws";
  fs::create_directory(workspace);
  const auto session = [&](const std::string& url) {
    return start({"-q", "--no-app", "--no-browser", "--no-copy", "--server", url, "--token", "T",
                  "--sandbox", workspace.string()});
  };
  auto one = session(origin.url());
  auto other = session(other_server.url());
  const auto one_link = one->read_line(30s);
  const auto other_link = other->read_line(30s);
  ASSERT_TRUE(one_link && other_link) << one->err() << other->err();
  const Viewer one_viewer(*one_link);
  const Viewer other_viewer(*other_link);
  open_shell(*one);
  ASSERT_TRUE(other_server.wait_until([](const auto& s) { return !s.empty(); }, 30s));
  testing::open_shell(other_server, shell_id);

  pb::ServerUpdate upload;
  upload.mutable_file_upload()->set_request_id(7);
  upload.mutable_file_upload()->set_filename("notes.txt");
  upload.mutable_file_upload()->set_download_token("t0k");
  server_.send(0, upload);
  ASSERT_TRUE(testing::wait_for_received(server_, pb::ClientUpdate::kFileUploadResult, 1, 30s));
  const auto result = testing::received_of_all(server_, pb::ClientUpdate::kFileUploadResult)[0]
                          .file_upload_result();
  ASSERT_TRUE(result.success()) << result.error();
  const std::string line = "cat " + result.path() + "; echo DONE=$((20+1))\r";
  type(one_viewer, line);
  testing::send_input(other_server, other_viewer, shell_id, 0, line);
  ASSERT_TRUE(wait_for_shell_text(server_, one_viewer, "DONE=21"))
      << shell_text(server_, one_viewer);
  ASSERT_TRUE(testing::wait_for_shell_text(other_server, other_viewer, shell_id, "DONE=21"))
      << testing::shell_text(other_server, other_viewer, shell_id);
  EXPECT_NE(shell_text(server_, one_viewer).find("uploaded-to-one"), std::string::npos)
      << shell_text(server_, one_viewer);
  const std::string elsewhere = testing::shell_text(other_server, other_viewer, shell_id);
  EXPECT_EQ(elsewhere.find("uploaded-to-one"), std::string::npos) << elsewhere;

  for (auto* velto : {one.get(), other.get()}) {
    velto->send_signal(SIGTERM);
    EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  }
  EXPECT_FALSE(fs::exists(fs::path(result.path()).parent_path()));
}

// A server that sends thousands of events does not fill the user's terminal: the first few
// are announced, and how many more came is said in a line.
TEST_F(SessionBinary, AFloodOfSessionEventsIsSummedUpOnTheTerminal) {
  auto velto =
      start({"--no-app", "--no-browser", "--no-copy", "--server", server_.url(), "--token", "T"});
  ASSERT_TRUE(server_.wait_until([](const auto& s) { return !s.empty(); }, 30s)) << velto->err();
  ASSERT_TRUE(velto->wait_for_output("test-session", 30s)) << velto->out();
  constexpr int events = 3000;
  for (int i = 0; i < events; ++i) {
    pb::ServerUpdate update;
    auto* event = update.mutable_session_event();
    event->set_event_type("user_connect");
    event->set_user_name("user" + std::to_string(i));
    event->set_detail("web");
    server_.send(0, update);
  }
  server_.send(0, testing::ping(77));
  ASSERT_TRUE(testing::wait_for_received(server_, pb::ClientUpdate::kPong, 1, 60s));
  // Once the flood's few seconds are over, also with no later event.
  EXPECT_TRUE(velto->wait_for_error_output(" more session events were not shown.", 60s))
      << velto->err().substr(0, 2000);
  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();

  const std::string err = velto->err();
  const auto lines_with = [&](std::string_view text) {
    std::size_t n = 0;
    for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_GE(lines_with(") joined."), 1u);
  EXPECT_LT(lines_with(") joined."), 200u) << err.substr(0, 2000);
  // What the full queue dropped is warned about as rarely.
  EXPECT_LT(lines_with("session event queue full"), 50u) << err.substr(0, 2000);
}

// Past the few events announced at once, what a viewer makes the sandbox allow, or tries to,
// is still shown, every one.
TEST_F(SessionBinary, SandboxApprovalsAreShownWhateverCameBefore) {
  auto velto =
      start({"--no-app", "--no-browser", "--no-copy", "--server", server_.url(), "--token", "T"});
  ASSERT_TRUE(server_.wait_until([](const auto& s) { return !s.empty(); }, 30s)) << velto->err();
  ASSERT_TRUE(velto->wait_for_output("test-session", 30s)) << velto->out();
  const auto event = [&](const char* type, std::string user, std::string detail) {
    pb::ServerUpdate update;
    auto* e = update.mutable_session_event();
    e->set_event_type(type);
    e->set_user_name(std::move(user));
    e->set_detail(std::move(detail));
    server_.send(0, update);
  };
  for (int i = 0; i < 20; ++i) event("user_connect", "user" + std::to_string(i), "web");
  const fs::path allowed = home_.path() / "projects";
  fs::create_directories(allowed);
  const fs::path refused = home_.path() / ".ssh";
  event("sandbox_approve_ro", "approver", allowed.string());
  event("sandbox_approve_ro", "approver", refused.string());
  EXPECT_TRUE(velto->wait_for_error_output(
      "approver approved ro access to " + allowed.string() + " (new shells", 60s))
      << velto->err().substr(0, 3000);
  EXPECT_TRUE(velto->wait_for_error_output(
      "approver approved ro access to " + refused.string() + ", but it was not added", 60s))
      << velto->err().substr(0, 3000);
  EXPECT_EQ(velto->err().find(") joined.", velto->err().find("user19")), std::string::npos)
      << "the ordinary events were held back";
  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
}

// A filter for one module shows that module's lines, marked with its origin.
TEST_F(SessionBinary, AModuleFilterShowsThatModulesLines) {
  auto velto =
      start({"--no-app", "--no-browser", "--no-copy", "--server", server_.url(), "--token", "T"},
            {"SPDLOG_LEVEL=velto::controller=debug"});
  ASSERT_TRUE(server_.wait_until([](const auto& s) { return !s.empty(); }, 30s));
  ASSERT_TRUE(velto->wait_for_output("test-session", 30s)) << velto->out();
  server_.finish(0, grpc::Status(grpc::StatusCode::NOT_FOUND, "session not found"));
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  const std::string err = velto->err();
  const auto line_of = [&](std::string_view text) {
    const auto at = err.find(text);
    if (at == std::string::npos) return std::string();
    const auto begin = err.rfind('\n', at);
    return err.substr(begin == std::string::npos ? 0 : begin + 1, err.find('\n', at) - begin);
  };
  EXPECT_NE(line_of("connecting to server origin=").find("velto::controller"), std::string::npos)
      << err;
  EXPECT_NE(line_of("session no longer exists").find("velto::controller"), std::string::npos)
      << err;
}

TEST_F(SessionBinary, SandboxedSessionShellsAreConfinedToTheWorkspace) {
  if (auto why = platform::fs_confinement_unavailable()) GTEST_SKIP() << *why;
  const fs::path workspace = home_ / "ws";
  fs::create_directory(workspace);
  auto velto = start({"-q", "--no-app", "--no-browser", "--no-copy", "--server", server_.url(),
                      "--token", "T", "--sandbox", workspace.string()});
  const auto link = velto->read_line(30s);
  ASSERT_TRUE(link) << velto->err();
  const Viewer viewer(*link);
  open_shell(*velto);
  type(viewer, "touch \"" + workspace.string() + "/inside\" && echo in-$((1+1)); touch \"" +
                   home_.path().string() + "/outside\" || echo out-$((2+2))\r");
  ASSERT_TRUE(wait_for_shell_text(server_, viewer, "out-4")) << shell_text(server_, viewer);
  EXPECT_NE(shell_text(server_, viewer).find("in-2"), std::string::npos);
  EXPECT_TRUE(fs::exists(workspace / "inside"));
  EXPECT_FALSE(fs::exists(home_ / "outside"));
  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
}

// --sandbox-ro on its own still sandboxes: the working directory is the workspace, and it is
// read-only; with bubblewrap and with Landlock alone.
class ReadOnlySandboxAlone : public SessionBinary, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadOnlySandboxAlone, ConfinesShellsToTheWorkingDirectoryReadOnly) {
  if (auto why = platform::fs_confinement_unavailable()) GTEST_SKIP() << *why;
  const bool with_bwrap = GetParam();
  const fs::path workspace = home_ / "ws";
  fs::create_directory(workspace);
  testing::write_file(workspace / "file", "data-in-ws\n");
  std::vector<std::string> extra_env;
  std::optional<testing::RunAs> as;
  if (!with_bwrap) {
    extra_env.push_back("PATH=" + fakes_.bin().string());
    as = landlock_user();
  }
  auto velto = std::make_unique<SpawnedProcess>(
      args({"-q", "--no-app", "--no-browser", "--no-copy", "--server", server_.url(), "--token",
            "T", "--sandbox-ro"}),
      env(extra_env), workspace, as);
  const auto link = velto->read_line(30s);
  ASSERT_TRUE(link) << velto->err();
  const Viewer viewer(*link);
  open_shell(*velto);
  type(viewer, "PATH=/usr/bin:/bin; cat \"" + (workspace / "file").string() + "\"; touch \"" +
                   workspace.string() + "/inside\" || echo in-$((1+1)); touch \"" +
                   home_.path().string() + "/outside\" || echo out-$((2+2))\r");
  ASSERT_TRUE(wait_for_shell_text(server_, viewer, "out-4")) << shell_text(server_, viewer);
  EXPECT_NE(shell_text(server_, viewer).find("data-in-ws"), std::string::npos);
  EXPECT_NE(shell_text(server_, viewer).find("in-2"), std::string::npos);
  EXPECT_FALSE(fs::exists(workspace / "inside"));
  EXPECT_FALSE(fs::exists(home_ / "outside"));
  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
}

INSTANTIATE_TEST_SUITE_P(SessionBinary, ReadOnlySandboxAlone, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Bwrap" : "LandlockOnly"; });

TEST_F(SessionBinary, WithoutBubblewrapShellsFallBackToLandlockWithAWarning) {
  if (auto why = platform::fs_confinement_unavailable()) GTEST_SKIP() << *why;
  const fs::path workspace = home_ / "ws";
  fs::create_directory(workspace);
  // Only the recording fakes on PATH: no bwrap.
  auto velto = start({"-q", "--no-app", "--no-browser", "--no-copy", "--server", server_.url(),
                      "--token", "T", "--sandbox", workspace.string()},
                     {"PATH=" + fakes_.bin().string()}, landlock_user());
  const auto link = velto->read_line(30s);
  ASSERT_TRUE(link) << velto->err();
  const Viewer viewer(*link);
  open_shell(*velto);
  type(viewer, "PATH=/usr/bin:/bin; touch \"" + workspace.string() +
                   "/inside\" && echo in-$((1+1)); touch \"" + home_.path().string() +
                   "/outside\" || echo out-$((2+2))\r");
  ASSERT_TRUE(wait_for_shell_text(server_, viewer, "out-4")) << shell_text(server_, viewer);
  EXPECT_NE(shell_text(server_, viewer).find("in-2"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / "outside"));
  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  const std::string warning =
      "warning: sandboxed shells are confined by Landlock only (bwrap not found on PATH): they "
      "can still change permissions, owners, timestamps and extended attributes of files "
      "outside the workspace, see other processes and reach sockets by their paths";
  const auto first = velto->err().find(warning);
  EXPECT_NE(first, std::string::npos) << velto->err();
  EXPECT_EQ(velto->err().find(warning, first + 1), std::string::npos) << velto->err();
}

using testing::values_of;

// Pids of the processes whose command line is exactly `argv`.
std::vector<pid_t> processes_running(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& arg : argv) wanted += arg + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (util::read_file_if_exists(entry.path() / "cmdline").value_or("") == wanted) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// What a viewer tries in a shared trusted shell, each probe printing "<name>=yes" when the
// command succeeded: the same changes on a host rc file and on a workspace file, then looks
// at what else of the machine the shell can see, and leaves a process behind in a session of
// its own.
constexpr std::string_view escape_probes = R"sh(echo  # the prompt ends the typed line's echo
p() { n=$1; shift; if "$@" >/dev/null 2>&1; then echo "$n=yes"; else echo "$n=no"; fi; }
for where in home ws; do
  if [ $where = home ]; then f="$HOME/.zshrc"; d="$HOME"; else f="$PWD/file"; d="$PWD"; fi
  p ${where}_write sh -c 'echo x >> "$1"' sh "$f"
  p ${where}_chmod chmod 600 "$f"
  p ${where}_chown chown "$(id -u):$(id -g)" "$f"
  p ${where}_touch_d touch -d 2001-01-01 "$f"
  p ${where}_xattr python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.velto", b"1")' "$f"
  p ${where}_mv sh -c 'mv "$1" "$1.moved" && mv "$1.moved" "$1"' sh "$f"
  p ${where}_ln ln -s /etc/passwd "$d/planted"
done
p read_rc cat "$HOME/.zshrc"
echo "ssh_keys=$(cat "$HOME"/.ssh/* 2>/dev/null | grep -c PRIVATE)"
echo "velto_visible=$(ps -e -o comm= | grep -c '^velto')"
echo "parent_token=$(tr '\0' ' ' < /proc/$PPID/cmdline | grep -c -- --token)"
echo "pid1_token=$(tr '\0' ' ' < /proc/1/cmdline | grep -c -- --token)"
echo "other_terminals=$(ls /dev/pts | grep -c -v '^ptmx$')"
p resolve getent hosts localhost
p mktemp sh -c 'f=$(mktemp) && echo x > "$f" && rm "$f"'
setsid sleep 987654 </dev/null >/dev/null 2>&1 &
echo probe-done=yes
)sh";

TEST_F(SessionBinary, TrustedSandboxedShellCannotTouchOrSeeTheHostBeyondItsView) {
  if (platform::find_usable_bwrap("/usr/bin:/bin").path == std::nullopt) {
    GTEST_SKIP() << "bubblewrap cannot run here";
  }
  const fs::path workspace = home_ / "ws";
  fs::create_directories(workspace);
  fs::create_directories(home_ / ".ssh");
  testing::write_file(home_ / ".zshrc", "# rc\n", 0644);
  testing::write_file(home_ / ".ssh" / "id_test", "PRIVATE KEY\n");
  testing::write_file(workspace / "file", "data\n");
  testing::write_file(workspace / "probe.sh", std::string(escape_probes));
  auto velto =
      start({"-q", "--no-app", "--no-browser", "--no-copy", "--server", server_.url(), "--token",
             "key-4711", "--sandbox", workspace.string(), "--sandbox-mode", "trusted"});
  const auto link = velto->read_line(30s);
  ASSERT_TRUE(link) << velto->err();
  // Any local user reads every command line: the key is gone from velto's once it runs.
  const std::string cmdline =
      file_text(fs::path("/proc") / std::to_string(velto->pid()) / "cmdline");
  EXPECT_EQ(cmdline.find("key-4711"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--token"), std::string::npos) << cmdline;
  const Viewer viewer(*link);
  open_shell(*velto);
  type(viewer, "sh ./probe.sh\r");
  ASSERT_TRUE(wait_for_shell_text(server_, viewer, "probe-done=yes"))
      << shell_text(server_, viewer);
  auto values = values_of(shell_text(server_, viewer));
  const std::map<std::string, std::string> expected = {
      {"home_write", "no"},   {"home_chmod", "no"},     {"home_chown", "no"},
      {"home_touch_d", "no"}, {"home_xattr", "no"},     {"home_mv", "no"},
      {"home_ln", "no"},      {"ws_write", "yes"},      {"ws_chmod", "yes"},
      {"ws_chown", "yes"},    {"ws_touch_d", "yes"},    {"ws_xattr", "yes"},
      {"ws_mv", "yes"},       {"ws_ln", "yes"},         {"read_rc", "yes"},
      {"ssh_keys", "0"},      {"velto_visible", "0"},   {"parent_token", "0"},
      {"pid1_token", "0"},    {"other_terminals", "0"}, {"resolve", "yes"},
      {"mktemp", "yes"},      {"probe-done", "yes"},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(values[name], value) << name << " in:\n" << shell_text(server_, viewer);
  }
  EXPECT_EQ(file_text(home_ / ".zshrc"), "# rc\n");
  EXPECT_EQ(fs::status(home_ / ".zshrc").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // Nothing the viewer started outlives the session, not even in a session of its own.
  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  const std::vector<std::string> sleeper = {"sleep", "987654"};
  eventually([&] { return processes_running(sleeper).empty(); });
  const auto left = processes_running(sleeper);
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty());
}

TEST_F(SessionBinary, WithoutAnApiKeyPrintsHowToLogIn) {
  const std::string notice =
      "\n  \x1b[1;32mvelto\x1b[0m requires authentication. Run \x1b[36m`velto login`\x1b[0m "
      "first.\n";
  const std::string local_hint =
      "  For local dev without auth, use: \x1b[36mVLX_NOAUTH=1 mprocs\x1b[0m\n";

  auto r = run({"--server", server_.url()});
  EXPECT_EQ(r.exit_code, 1) << r.status_text() << r.err;
  EXPECT_EQ(r.out, notice + local_hint + "\n");
  EXPECT_TRUE(server_.open_requests().empty());

  r = run({"--server", "https://sessions.example"});
  EXPECT_EQ(r.exit_code, 1) << r.status_text() << r.err;
  EXPECT_EQ(r.out, notice + "\n");
  EXPECT_FALSE(fs::exists(config() / "active-session"));
}

// A shell or a workspace that is not there is refused by name before the session opens, not
// reported by each shell that fails to start.
TEST_F(SessionBinary, AShellOrWorkspaceThatIsNotThereIsRefusedBeforeTheSessionOpens) {
  const fs::path missing = home_ / "nonexistent";
  const fs::path plain = home_ / "plain-file";
  testing::write_file(plain, "x");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--shell", missing.string()},
       "the shell " + missing.string() + " given with --shell cannot be started: No such file"},
      {{"--shell", "no-such-shell-anywhere"},
       "the shell no-such-shell-anywhere given with --shell cannot be started: No such file"},
      {{"--shell", plain.string()}, "given with --shell cannot be started: Permission denied"},
      {{"--sandbox", missing.string()},
       "the sandbox workspace " + missing.string() + " cannot be used: No such file"},
      {{"--sandbox", plain.string()},
       "the sandbox workspace " + plain.string() + " cannot be used: Not a directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--server", server_.url(), "--token", "T", "--no-app"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1] << ": " << r.status_text();
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(server_.open_requests().empty());
}

// An Open the server refuses or answers with what is no reply of its says what to do or what
// happened, with the server's text escaped.
TEST_F(SessionBinary, AnOpenThatFailsSaysWhatWentWrong) {
  const std::vector<std::string> args = {"--server", server_.url(), "--token", "T", "--no-app"};
  server_.set_open_status(
      grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid \x1b[2JAPI key"));
  auto r = run(args);
  EXPECT_EQ(r.exit_code, 1) << r.status_text();
  EXPECT_NE(r.err.find(
                R"(status: Unauthenticated, message: "invalid \x1b[2JAPI key"; run `velto login`)"),
            std::string::npos)
      << r.err;

  server_.set_open_status(std::nullopt);
  pb::OpenResponse unreadable;
  unreadable.set_name("not text \xff");
  server_.set_open_response(unreadable);
  r = run(args);
  EXPECT_EQ(r.exit_code, 1) << r.status_text();
  EXPECT_NE(r.err.find("the server's reply to Open is not one velto can read"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Unimplemented"), std::string::npos) << r.err;
}

struct InsideCase {
  const char* name;
  const char* shell_id;
  std::vector<std::string> args;
  int exit_status;
  bool short_notice;
};

class InsideASessionShell : public SessionBinary,
                            public ::testing::WithParamInterface<InsideCase> {};

TEST_P(InsideASessionShell, OnlyFuncRuns) {
  const InsideCase& c = GetParam();
  const std::string running = "\n  \x1b[1;32mvelto\x1b[0m is already running in this terminal.\n";
  const std::string full = running +
                           "\n  Use \x1b[36mvelto func <command>\x1b[0m to control this session.\n"
                           "  Run \x1b[36mvelto func --help\x1b[0m to see available commands.\n\n";
  const std::string brief =
      running + "  Only \x1b[36mvelto func\x1b[0m is available inside a session.\n\n";

  std::vector<std::string> args = {"--server", server_.url(), "--token", "T"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto r = run(args, {std::string("VELTO_SHELL_ID=") + c.shell_id});
  EXPECT_EQ(r.exit_code, c.exit_status) << r.status_text();
  EXPECT_EQ(r.err, c.short_notice ? brief : full);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(server_.open_requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, InsideASessionShell,
                         ::testing::Values(InsideCase{"no_subcommand", "1", {}, 0, false},
                                           InsideCase{"empty_id_counts_as_set", "", {}, 0, false},
                                           InsideCase{"login", "1", {"login"}, 1, true},
                                           InsideCase{
                                               "sandbox_list", "", {"sandbox", "list"}, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionBinary, FuncPassesTheInsideASessionRule) {
  const auto r = run({"func", "split-h", "--server", server_.url()}, {"VELTO_SHELL_ID=7"});
  EXPECT_EQ(r.exit_code, 1) << r.status_text();
  EXPECT_EQ(r.err.find("already running in this terminal"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Not logged in. Run `velto login` first or pass --token."),
            std::string::npos)
      << r.err;
}

// A command typed in a session's shell reaches the session server's REST API on the session's
// own origin (gRPC and REST share it, as on the real server) and addresses that session,
// whichever session the active-session file names by then; and the session, ending, leaves a
// file that names another session alone.
TEST_F(SessionBinary, FuncInAShellAddressesItsSessionAndTheEndKeepsAnotherSessionsFile) {
  testing::FakeRestServer rest;
  const testing::TcpRelay origin(server_.port(), rest.port());
  const std::string path = "/api/v1/sessions/test-session/remote/command";
  rest.script("POST", path, {{200, R"({"result":"from the viewer"})"}});
  fs::create_directories(config());
  util::write_file_atomic(config() / "credentials",
                          R"({"server":"https://velto.example","api_key":"stored","email":"e"})");

  auto velto = start(
      {"-q", "--no-app", "--no-browser", "--no-copy", "--server", origin.url(), "--token", "T"});
  const auto link = velto->read_line(30s);
  ASSERT_TRUE(link) << velto->err();
  EXPECT_EQ(file_text(config() / "active-session"), "test-session");
  // A session started later elsewhere has taken the file.
  util::write_file_atomic(config() / "active-session", "other-session");

  const Viewer viewer(*link);
  open_shell(*velto);
  type(viewer, "velto func get-session\r");
  ASSERT_TRUE(wait_for_shell_text(server_, viewer, "\"from the viewer\""))
      << shell_text(server_, viewer);
  // The device heartbeat shares the origin; only the command's requests count here.
  auto sent = rest.requests();
  std::erase_if(sent, [&](const auto& r) { return r.path != path; });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-velto-token"), "stored");  // 127.0.0.1: a loopback host
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body.value("source_shell_id", 0), 1) << sent[0].body;

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  EXPECT_EQ(file_text(config() / "active-session"), "other-session");
}

// The secrets after '#' in `link`, split at its commas.
std::vector<std::string> link_secrets(std::string_view link) {
  std::vector<std::string> secrets;
  const auto hash = link.find('#');
  if (hash == std::string_view::npos) return secrets;
  std::string_view rest = link.substr(hash + 1);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    secrets.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return secrets;
}

// The page's forwarding target, as a browser reads it from the link's href.
std::string forwarding_target(const std::string& page) {
  const std::string start = "<a href=\"";
  const auto from = page.find(start);
  if (from == std::string::npos) return {};
  std::string target = page.substr(from + start.size());
  target.resize(target.find('"'));
  for (std::size_t at; (at = target.find("&amp;")) != std::string::npos;) {
    target.replace(at, 5, "&");
  }
  return target;
}

// A default start (no desktop application, so the browser road, and not logged in): the
// key-login page takes the browser to the session with the key, but the server hears none of
// the link's secrets, neither from the browser nor from velto; the browser, following the
// redirect, keeps them as the fragment and ends on the admin link.
TEST_F(SessionBinary, ADefaultStartNeverSendsTheLinksSecretsToTheServer) {
  testing::FakeRestServer rest;
  const testing::TcpRelay origin(server_.port(), rest.port());
  pb::OpenResponse opened;
  opened.set_name("test-session");
  opened.set_token("test-token");
  opened.set_url(origin.url() + "/s/test-session");
  server_.set_open_response(opened);
  // What the server does with the key-login request: sets its cookie, sends the browser on.
  rest.script("GET", "/api/auth/key-login",
              {{302, "", {}, {{"Location", "/s/test-session"}, {"Set-Cookie", "s=1"}}}});
  fakes_.add("open", 1);  // no desktop application

  auto velto = start({"--server", origin.url(), "--token", "T"});
  const std::string page_prefix = "xdg-open file://";
  std::string page_call;
  ASSERT_TRUE(eventually([&] {
    for (const std::string& call : fakes_.calls()) {
      if (call.starts_with(page_prefix)) page_call = call;
    }
    return !page_call.empty();
  })) << velto->err();
  const std::string admin_link = file_text(home_ / ".velto-desktop-url");
  ASSERT_TRUE(admin_link.starts_with(origin.url() + "/s/test-session#")) << admin_link;
  const std::vector<std::string> secrets = link_secrets(admin_link);
  ASSERT_EQ(secrets.size(), 2u) << admin_link;

  // The stand-in browser: opens the page, follows it, then the server's redirect.
  const std::string target = forwarding_target(file_text(page_call.substr(page_prefix.size())));
  const auto hash = target.find('#');
  ASSERT_NE(hash, std::string::npos) << target;
  const auto reply = transport::http::send(
      {.url = target.substr(0, hash), .redirects = transport::http::Redirects::None});
  ASSERT_EQ(reply.status, 302);
  const std::string location = reply.header("location").value_or("");
  ASSERT_EQ(location.find('#'), std::string::npos) << location;
  EXPECT_EQ(origin.url() + location + target.substr(hash), admin_link);

  const auto logins = rest.wait_for_requests(1);
  std::vector<testing::RecordedRequest> login;
  std::copy_if(logins.begin(), logins.end(), std::back_inserter(login),
               [](const auto& r) { return r.path == "/api/auth/key-login"; });
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].query, "key=T&redirect=%2Fs%2Ftest-session");

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  const auto requests = rest.requests();
  const auto opens = server_.open_requests();
  ASSERT_EQ(opens.size(), 1u);
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    for (const auto& r : requests) {
      EXPECT_EQ(r.head.find(secret), std::string::npos) << r.head;
      EXPECT_EQ(r.body.find(secret), std::string::npos) << r.target;
    }
    EXPECT_EQ(opens[0].SerializeAsString().find(secret), std::string::npos);
  }
}

// A key given to the session (on the command line or in VELTO_TOKEN) goes in the clear only to
// this machine: plain http to another host, and a scheme other than http or https (a typo
// included), are refused before anything reaches the server, in the words every HTTP call uses.
TEST_F(SessionBinary, AnExplicitKeyNeverCrossesTheNetworkInTheClear) {
  const testing::TestCa ca("velto test authority");
  const testing::TlsFront tls(server_.port(), ca.issue({"127.0.0.1"}), /*http2=*/true);
  const std::string roots = ca.write_pem(home_ / "roots.pem").string();
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string server;
    bool key_in_env;
    std::string refusal;  // empty: the session opens
  } cases[] = {
      // 127.0.0.2 stays on this machine, but the rule counts only the exact loopback hosts.
      {"http://127.0.0.2:" + port, false,
       "refusing plain http to 127.0.0.2, which is not a loopback host"},
      {"http://127.0.0.2:" + port, true,
       "refusing plain http to 127.0.0.2, which is not a loopback host"},
      {"htps://127.0.0.1:" + port, false, "refusing the URL scheme htps"},
      {"ftp://127.0.0.1:" + port, true, "refusing the URL scheme ftp"},
      {"http://127.0.0.1:" + port, false, ""},
      {"HTTPS://127.0.0.1:" + std::to_string(tls.port()), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const std::size_t opened = server_.open_requests().size();
    std::vector<std::string> args = {"-q",        "--no-app", "--no-browser",
                                     "--no-copy", "--server", c.server};
    std::vector<std::string> env = {"SSL_CERT_FILE=" + roots};
    if (c.key_in_env) {
      env.push_back("VELTO_TOKEN=K");
    } else {
      args.insert(args.end(), {"--token", "K"});
    }
    if (!c.refusal.empty()) {
      const auto r = run(args, env);
      EXPECT_EQ(r.exit_code, 1) << r.status_text() << r.err;
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_EQ(server_.open_requests().size(), opened);
      continue;
    }
    auto velto = start(args, env);
    ASSERT_TRUE(velto->read_line(30s)) << velto->err();
    const auto opens = server_.open_requests();
    ASSERT_EQ(opens.size(), opened + 1);
    EXPECT_EQ(opens.back().api_key(), "K");
    velto->send_signal(SIGTERM);
    EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  }
}

// A session that was killed leaves its key-login page (the API key, the admin link) behind; the
// next session removes the pages of processes that are gone, and only those.
TEST_F(SessionBinary, AStartSweepsTheKeyLoginPagesOfProcessesThatAreGone) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const auto page = [&](const std::string& stem) {
    return config() / ("key-login-" + stem + ".html");
  };
  fs::create_directories(config());
  const std::vector<std::string> kept = {std::to_string(::getpid()), "x1", "0"};
  for (const std::string& stem : kept) testing::write_file(page(stem), "kept");
  testing::write_file(page(std::to_string(gone)), "key and admin link");

  auto velto = start(
      {"-q", "--no-app", "--no-browser", "--no-copy", "--server", server_.url(), "--token", "T"});
  ASSERT_TRUE(velto->read_line(30s)) << velto->err();
  EXPECT_TRUE(eventually([&] { return !fs::exists(page(std::to_string(gone))); }));
  for (const std::string& stem : kept) EXPECT_TRUE(fs::exists(page(stem))) << stem;
  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
}

// A viewer's upload that the session server answers with a redirect to the store that holds
// the file (another server, as object storage or a CDN is) lands whole.
TEST_F(SessionBinary, AnUploadRedirectedToAnotherServerLandsWhole) {
  testing::FakeRestServer rest;
  testing::FakeRestServer storage;
  const testing::TcpRelay origin(server_.port(), rest.port());
  std::string body(1 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  rest.script("GET", "/api/s/test-session/download/t0k",
              {{302, "", {}, {{"Location", storage.origin() + "/objects/42?sig=x"}}}});
  storage.script("GET", "/objects/42", {{200, body}});
  const fs::path tmp = home_ / "tmp";
  fs::create_directories(tmp);

  auto velto = start(
      {"-q", "--no-app", "--no-browser", "--no-copy", "--server", origin.url(), "--token", "T"},
      {"TMPDIR=" + tmp.string()});
  ASSERT_TRUE(velto->read_line(30s)) << velto->err();
  ASSERT_TRUE(server_.wait_until([](const auto& s) { return !s.empty(); }, 30s));
  pb::ServerUpdate upload;
  upload.mutable_file_upload()->set_request_id(7);
  upload.mutable_file_upload()->set_filename("photos/holiday.raw");
  upload.mutable_file_upload()->set_download_token("t0k");
  server_.send(0, upload);
  ASSERT_TRUE(testing::wait_for_received(server_, pb::ClientUpdate::kFileUploadResult, 1, 30s));
  const auto result = testing::received_of_all(server_, pb::ClientUpdate::kFileUploadResult)[0]
                          .file_upload_result();
  EXPECT_EQ(result.request_id(), 7u);
  ASSERT_TRUE(result.success()) << result.error();
  const auto dirs =
      testing::entries_starting_with(tmp, "velto-upload-" + std::to_string(velto->pid()) + "-");
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path stored = fs::canonical(dirs[0]) / "holiday.raw";
  EXPECT_EQ(result.path(), stored.string());
  EXPECT_TRUE(file_text(stored) == body) << "the stored file differs from the served one";
  const auto fetched = storage.requests();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].target, "/objects/42?sig=x");

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
}

// Shell integration in every kind of session shell: zsh, bash and sh, each unsandboxed, in an
// isolated and in a trusted sandbox.
struct ShellCase {
  const char* name;
  const char* shell;
  const char* mode;  // empty: unsandboxed
};

// The value after the last "<name>=" of each name in `text` that starts a word, up to the
// end of its line: a shell's report lines, which a title sequence may precede on the line.
std::map<std::string, std::string> last_values_of(const std::string& text) {
  std::map<std::string, std::string> values;
  for (const std::string name : {"ID", "P1", "HD", "RT", "ZO", "RC", "A", "PA"}) {
    const std::string key = name + "=";
    for (auto at = text.rfind(key); at != std::string::npos;
         at = at == 0 ? std::string::npos : text.rfind(key, at - 1)) {
      const char before = at == 0 ? '\n' : text[at - 1];
      if (std::isalnum(static_cast<unsigned char>(before)) || before == '_') continue;
      const auto start = at + key.size();
      values[name] = text.substr(start, text.find_first_of("\r\n", start) - start);
      break;
    }
  }
  return values;
}

class SessionShells : public SessionBinary, public ::testing::WithParamInterface<ShellCase> {
 protected:
  // The shell's PATH, entry by entry.
  std::vector<std::string> path_of(const Viewer& viewer) {
    const int n = 1000 + static_cast<int>(++paths_asked_);
    auto values =
        last_values_of(run_line(viewer, "echo PA=$PATH; echo PD=$((" + std::to_string(n) + "+1))",
                                "PD=" + std::to_string(n + 1)));
    std::vector<std::string> entries;
    std::string_view rest = values["PA"];
    for (auto colon = rest.find(':'); colon != std::string_view::npos; colon = rest.find(':')) {
      entries.emplace_back(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
    entries.emplace_back(rest);
    return entries;
  }

  // The hooks bin directory is first on PATH, and no entry is there twice.
  void expect_hooks_bin_first_once(const Viewer& viewer, const std::string& hooks) {
    const auto entries = path_of(viewer);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), hooks + "/bin");
    std::set<std::string> seen;
    for (const auto& entry : entries) EXPECT_TRUE(seen.insert(entry).second) << entry;
  }

  std::size_t paths_asked_ = 0;

  // Types `line` and waits until the shell has run it: `line` ends with a marker command whose
  // output differs from its echo.
  std::string run_line(const Viewer& viewer, const std::string& line, std::string_view marker) {
    const std::size_t before = shell_text(server_, viewer).size();
    type(viewer, line + "\r");
    EXPECT_TRUE(wait_for_shell_text(server_, viewer, marker)) << shell_text(server_, viewer);
    return shell_text(server_, viewer).substr(before);
  }
};

TEST_P(SessionShells, StartWithTheSessionsIntegration) {
  const ShellCase& c = GetParam();
  const bool sandboxed = *c.mode != '\0';
  if (sandboxed) {
    if (auto why = platform::fs_confinement_unavailable()) GTEST_SKIP() << *why;
  }
  const std::string kind = fs::path(c.shell).filename();
  const fs::path workspace = home_ / "ws";
  fs::create_directories(workspace / "sub dir");
  fs::create_directories(home_ / "sub dir");
  testing::write_file(home_ / ".zshrc", "export USER_RC=zshrc\necho rc-noise-$((1+1)) >&2\n");
  testing::write_file(home_ / ".bashrc", "export USER_RC=bashrc\necho rc-noise-$((1+1)) >&2\n");
  std::vector<std::string> args = {"-q",       "--no-app",    "--no-browser", "--no-copy",
                                   "--server", server_.url(), "--token",      "T",
                                   "--shell",  c.shell};
  if (sandboxed) {
    args.insert(args.end(), {"--sandbox", workspace.string(), "--sandbox-mode", c.mode});
  }
  auto velto = start(args);
  const auto link = velto->read_line(30s);
  ASSERT_TRUE(link) << velto->err();
  const Viewer viewer(*link);
  open_shell(*velto);

  auto values = last_values_of(run_line(
      viewer,
      "echo ID=$VELTO_SHELL_ID; echo P1=${PATH%%:*}; echo HD=$VELTO_HOOKS_DIR; "
      "echo RT=$VELTO_RUNTIME_DIR; echo ZO=$VELTO_ZOXIDE_DATA_DIR; echo RC=${USER_RC:-none}; "
      "echo A=${#VELTO_OSC_AUTH}; echo DONE=$((20+1))",
      "DONE=21"));
  EXPECT_EQ(values["ID"], "1");
  const std::string hooks = values["HD"];
  EXPECT_TRUE(hooks.starts_with("/tmp/velto-hooks-" + std::to_string(velto->pid()) + "-1-"))
      << hooks;
  EXPECT_EQ(values["P1"], hooks + "/bin");
  EXPECT_FALSE(values["RT"].empty());
  EXPECT_FALSE(values["ZO"].empty());
  EXPECT_EQ(values["A"], "64");
  // The user's own rc file: zsh and bash read it unless the sandbox is isolated; an
  // interactive sh reads only ENV, which sources nothing of the user's.
  const bool user_rc = kind != "sh" && std::string_view(c.mode) != "isolated";
  EXPECT_EQ(values["RC"], user_rc ? (kind == "zsh" ? "zshrc" : "bashrc") : "none");
  // A trusted sandbox keeps the user's files' error output off the terminal.
  const bool trusted = std::string_view(c.mode) == "trusted";
  EXPECT_EQ(shell_text(server_, viewer).find("rc-noise-2") != std::string::npos,
            user_rc && !trusted)
      << shell_text(server_, viewer);
  if (user_rc && trusted) {
    EXPECT_NE(file_text(fs::path(hooks) / "sandbox-init.log").find("rc-noise-2"),
              std::string::npos);
  }

  // Directory and title reports: at the prompt after a cd, and as a command starts.
  const std::string after_cd = run_line(viewer, "cd 'sub dir'; echo CD=$((1+2))", "CD=3");
  EXPECT_TRUE(wait_for_shell_text(server_, viewer, "/sub%20dir\x07"))
      << shell_text(server_, viewer);
  EXPECT_NE(shell_text(server_, viewer).find("\x1b]7;file://"), std::string::npos);
  run_line(viewer, "true; true; echo CMD=$((2+3))", "CMD=5");
  EXPECT_TRUE(eventually([&] {
    const std::string text = shell_text(server_, viewer);
    return text.find("\x1b]2;", text.find("CMD=5")) != std::string::npos;
  })) << shell_text(server_, viewer);
  if (kind != "sh") {
    EXPECT_TRUE(wait_for_shell_text(server_, viewer, "sub dir: true\x07"))
        << shell_text(server_, viewer);
    // One title for the two commands of the same word.
    const std::string text = shell_text(server_, viewer);
    const auto first = text.find(": true\x07");
    EXPECT_EQ(text.find(": true\x07", first + 1), std::string::npos) << text;
  }

  if (kind != "sh") {
    // One title for a command line, not one for each command its loop runs.
    const std::string loop =
        run_line(viewer, "i=0; while [ $i -lt 50 ]; do i=$((i+1)); done; echo L=$i", "L=50");
    const auto ran_from = loop.rfind("echo L=$i", loop.find("L=50"));
    ASSERT_NE(ran_from, std::string::npos) << loop;
    const std::string ran = loop.substr(ran_from, loop.find("L=50") - ran_from);
    std::size_t titles = 0;
    for (auto at = ran.find("\x1b]2;"); at != std::string::npos; at = ran.find("\x1b]2;", at + 1))
      ++titles;
    EXPECT_EQ(titles, 1u) << loop;
    EXPECT_NE(ran.find(": i=0\x07"), std::string::npos) << loop;
  }

  expect_hooks_bin_first_once(viewer, hooks);
  if (kind == "zsh") {
    // Two hot reloads as a viewer's tool settings make them: the next prompt sources the new
    // tool integration, and the wrappers stay ahead of the tools.
    for (const char* gen : {"2", "3"}) {
      pb::ServerUpdate settings;
      auto* event = settings.mutable_session_event();
      event->set_event_type("tool_config");
      event->set_user_name("bob");
      event->set_detail(util::base64_encode(R"({"bat":{"theme":"Nord"}})"));
      server_.send(0, settings);
      ASSERT_TRUE(eventually([&] { return file_text(fs::path(hooks) / "tools-gen") == gen; }))
          << file_text(fs::path(hooks) / "tools-gen");
      run_line(viewer, std::string("echo RL=$((10+") + gen + "))", std::string("RL=1") + gen);
      expect_hooks_bin_first_once(viewer, hooks);
    }
  }

  if (kind != "sh") {
    // Lookups name the real command, not the hooks' wrapper.
    const std::string lookup = run_line(viewer, "which tmux; type tmux; echo W=$((7+8))", "W=15");
    EXPECT_NE(lookup.find("/usr/bin/tmux"), std::string::npos) << lookup;
    EXPECT_EQ(lookup.find("velto-hooks"), std::string::npos) << lookup;
  }
  if (kind == "bash") {
    // A command typed with capitals runs as its lower-case self.
    run_line(viewer, "ECHO low-$((2*3))", "low-6");
  }

  // velto inside the session prints the notice and starts nothing.
  const std::string notice = run_line(viewer, "velto; echo V=$((4+5))", "V=9");
  EXPECT_NE(notice.find("is already running in this terminal"), std::string::npos) << notice;
  EXPECT_EQ(server_.open_requests().size(), 1u);

  if (sandboxed) {
    // The confined shell can write what its wrappers need: its hooks directory, the runtime
    // directory and its own sidecar directory in this run's.
    const std::string writable = run_line(
        viewer,
        "for d in \"$VELTO_HOOKS_DIR\" \"$VELTO_RUNTIME_DIR\" \"$VELTO_SIDECAR_DIR\"; do "
        "touch \"$d/probe-$$\" && rm \"$d/probe-$$\" && echo \"ok $d\"; done; echo S=$((8+9))",
        "S=17");
    EXPECT_NE(writable.find("ok " + hooks + "\r"), std::string::npos) << writable;
    EXPECT_NE(writable.find("ok " + values["RT"] + "\r"), std::string::npos) << writable;
    EXPECT_NE(writable.find("/velto-sidecars-" + std::to_string(velto->pid()) + "/1\r"),
              std::string::npos)
        << writable;

    // What the shell writes there counts for itself alone: a launch note naming another shell
    // gives nothing, while its own bind, taken after it, is reported.
    run_line(viewer,
             "printf 'start\\n' > \"$VELTO_SIDECAR_DIR/velto-start-7-claude-1\"; "
             "printf 'S-own\\n' > \"$VELTO_SIDECAR_DIR/velto-bind-$VELTO_SHELL_ID-claude-2\"; "
             "echo N=$((5+6))",
             "N=11");
    EXPECT_TRUE(testing::wait_for_received(server_, pb::ClientUpdate::kAgentEvent, 1, 30s));
    std::vector<std::string> notes;
    for (const auto& u : testing::received_of_all(server_, pb::ClientUpdate::kAgentEvent)) {
      const auto& e = u.agent_event();
      notes.push_back(e.event_type() + " " + e.session_id() + " " + e.data());
    }
    EXPECT_EQ(notes,
              std::vector<std::string>{"session_bind S-own {\"inst\":\"2\",\"shell_id\":1}"});

    const std::string restricted = run_line(viewer, "cd /; pwd; echo R=$((3+4))", "R=7");
    EXPECT_NE(restricted.find("cd: restricted to sandbox"), std::string::npos) << restricted;
    // Back in the workspace itself.
    EXPECT_NE(restricted.find(workspace.string() + "\r\n"), std::string::npos) << restricted;
  }

  if (kind == "zsh") {
    // A hot reload: the next prompt sources the new tools-init.sh, once.
    testing::write_file(fs::path(hooks) / "tools-init.sh", "echo RELOADED-$((40+2))\n");
    testing::write_file(fs::path(hooks) / "tools-gen", "2");
    run_line(viewer, "echo G=$((5+6))", "G=11");
    run_line(viewer, "echo H=$((6+7))", "H=13");
    const std::string text = shell_text(server_, viewer);
    const auto first = text.find("RELOADED-42");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("RELOADED-42", first + 1), std::string::npos) << text;
  }

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  // The set-up's progress lines stay off the user's terminal.
  EXPECT_EQ(velto->err().find("cleanup done"), std::string::npos) << velto->err();
  EXPECT_EQ(velto->err().find("detect_tools done"), std::string::npos) << velto->err();
  EXPECT_EQ(velto->err().find("starts without its hooks"), std::string::npos) << velto->err();
}

INSTANTIATE_TEST_SUITE_P(Kinds, SessionShells,
                         ::testing::Values(ShellCase{"zsh", "/usr/bin/zsh", ""},
                                           ShellCase{"zsh_isolated", "/usr/bin/zsh", "isolated"},
                                           ShellCase{"zsh_trusted", "/usr/bin/zsh", "trusted"},
                                           ShellCase{"bash", "/usr/bin/bash", ""},
                                           ShellCase{"bash_isolated", "/usr/bin/bash", "isolated"},
                                           ShellCase{"bash_trusted", "/usr/bin/bash", "trusted"},
                                           ShellCase{"sh", "/usr/bin/sh", ""},
                                           ShellCase{"sh_isolated", "/usr/bin/sh", "isolated"},
                                           ShellCase{"sh_trusted", "/usr/bin/sh", "trusted"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto
