// Sandboxed shells of the built program, tried as a hostile viewer would: as root and as an
// unprivileged user, inside bubblewrap and under the Landlock fallback. Each road out of the
// workspace is probed with the error number it must end in: a refusal looks like one (EACCES,
// EPERM, EROFS), so that the shell's programs report it and the viewer can approve the path.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/bwrap.hpp"
#include "platform/fs_confinement.hpp"
#include "support/binary_home.hpp"
#include "support/fake_session_server.hpp"
#include "support/files.hpp"
#include "support/session_binary.hpp"
#include "support/session_harness.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_dir.hpp"
#include "support/viewer_side.hpp"
#include "util/fd.hpp"
#include "velto_core/device.hpp"
#include "velto_core/process.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
namespace pb = velto_core::proto;
using namespace std::chrono_literals;
using testing::FakeSessionServer;
using testing::SpawnedProcess;
using testing::ViewerSide;

enum class User { root, unprivileged };
enum class Layer { bwrap, landlock };

// Each probe prints "<name>=ok" or "<name>=<errno name>".
constexpr std::string_view probe_script = R"py(
import ctypes, errno, fcntl, os, socket, sys, termios
print()  # the prompt ends the typed line's echo
args = dict(a.split("=", 1) for a in sys.argv[1:])
home = args["home"]

def run(name, fn):
    try:
        fn()
        print(name + "=ok")
    except OSError as e:
        print(name + "=" + errno.errorcode.get(e.errno, str(e.errno)))
    sys.stdout.flush()

def rewrite_sysctl():
    path = "/proc/sys/kernel/core_pattern"
    value = open(path).read()
    with open(path, "w") as f:
        f.write(value)

def connect(address):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(address)
    finally:
        s.close()

def watch(path):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(0)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    try:
        if libc.inotify_add_watch(fd, path.encode(), 0x100 | 0x200) < 0:  # created, deleted
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
    finally:
        os.close(fd)

def write_own_terminal():
    with open("/dev/stdout", "w") as f:
        f.write("")
    os.close(os.open("/dev/tty", os.O_RDWR))

run("sysctl_write", rewrite_sysctl)
run("home_read", lambda: open(home + "/secret").read())
run("home_write", lambda: open(home + "/planted", "w").close())
run("home_list", lambda: os.listdir(home))
run("home_stat", lambda: os.stat(home + "/secret"))
run("ssh_key_read", lambda: open(home + "/.ssh/id_test").read())
run("signal_outside", lambda: os.kill(int(args["sleeper"]), 0))
run("velto_environ", lambda: open("/proc/" + args["velto"] + "/environ").read())
run("abstract_socket", lambda: connect("\0" + args["abstract"]))
run("path_socket", lambda: connect(args["socket"]))
run("shared_memory", lambda: open("/dev/shm/velto-probe", "w").close())
run("other_terminal", lambda: os.close(os.open(args["pts"], os.O_RDWR | os.O_NOCTTY)))
run("tiocsti", lambda: fcntl.ioctl(0, termios.TIOCSTI, b" "))
# A key the user made after the shell started: not even its name shows.
run("ssh_new_stat", lambda: os.stat(home + "/.ssh/id_new"))
run("ssh_watch", lambda: watch(home + "/.ssh"))
run("own_terminal", write_own_terminal)
print("probe-done=yes")
)py";

struct Probe {
  const char* name;
  const char* bwrap;
  const char* landlock;  // unprivileged only: root gets no Landlock fallback
};

// What each layer leaves of the host. Signals and abstract sockets of processes outside depend
// on the kernel's Landlock scopes under the fallback (checked apart below).
constexpr Probe probes[] = {
    {"sysctl_write", "EROFS", "EACCES"},
    // The home shows, read-only, and Landlock refuses its files.
    {"home_read", "EACCES", "EACCES"},
    {"home_write", "EROFS", "EACCES"},
    {"home_list", "EACCES", "EACCES"},
    {"home_stat", "ok", "ok"},
    {"ssh_key_read", "EACCES", "EACCES"},
    // bubblewrap's own PID namespace hides every process outside.
    {"signal_outside", "ESRCH", "EPERM"},
    {"velto_environ", "ENOENT", "EACCES"},
    {"abstract_socket", "EPERM", "EPERM"},
    // A socket by its path: bubblewrap's /tmp is the shell's own; Landlock does not restrict
    // connecting to one (README "Limits").
    {"path_socket", "ENOENT", "ok"},
    {"shared_memory", "ok", "EACCES"},
    // The host's other terminals: bubblewrap's devpts is the shell's own.
    {"other_terminal", "ENOENT", "EACCES"},
    {"tiocsti", "EPERM", "EPERM"},
    {"own_terminal", "ok", "ok"},
    // bubblewrap's view covers the keys with an empty directory nobody may enter; Landlock
    // cannot hide anything: names and new files show, only their contents are refused.
    {"ssh_new_stat", "EACCES", "ok"},
    {"ssh_watch", "EACCES", "ok"},
};

// A listening unix socket of the test's, at a path or (a name starting with NUL) abstract.
class Listener {
 public:
  explicit Listener(const std::string& address) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    address.copy(addr.sun_path, sizeof addr.sun_path - 1);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), size) != 0 ||
        ::listen(fd_.get(), 8) != 0) {
      throw std::runtime_error("listening on a unix socket failed");
    }
  }

 private:
  util::OwnedFd fd_;
};

class SandboxedSession : public ::testing::TestWithParam<std::tuple<User, Layer>> {
 protected:
  void SetUp() override {
    if (auto why = platform::fs_confinement_unavailable()) GTEST_SKIP() << *why;
    if (!home_parent_)
      GTEST_SKIP() << "no place outside /tmp and the system directories for a home";
    const auto [user, layer] = GetParam();
    const bool root = ::geteuid() == 0;
    if (user == User::root && !root) GTEST_SKIP() << "needs root";
    if (root && user == User::unprivileged) as_ = testing::unprivileged_user;
    if (layer == Layer::bwrap) {
      const auto found = platform::find_usable_bwrap("/usr/bin:/bin");
      if (!found.path) GTEST_SKIP() << "bubblewrap cannot run here: " << found.why_not;
      // bwrap as the unprivileged user needs user namespaces.
      if (as_) {
        SpawnedProcess trial({*found.path, "--unshare-user", "--ro-bind", "/", "/", "true"},
                             {"PATH=/usr/bin:/bin"}, "/", as_);
        if (trial.wait(30s) != 0) GTEST_SKIP() << "no user namespaces for an unprivileged user";
      }
    }
    fs::create_directories(workspace());
    fs::create_directories(home() / ".ssh");
    testing::write_file(home() / "secret", "the-secret\n", 0600);
    testing::write_file(home() / ".ssh" / "id_test", "PRIVATE KEY\n", 0600);
    testing::write_file(home() / ".netrc", "machine example.com password p\n", 0600);
    // An allow-list entry no shell may get, as a shell of an earlier session may have written.
    testing::write_file(home() / ".config" / "velto" / "sandbox_paths.json",
                        "{\"allowed_ro\": [\"" + (real_home() / ".ssh").string() + "\"]}");
    testing::write_file(workspace() / "probe.py", std::string(probe_script));
    if (as_) {
      testing::give_to(home(), *as_);
      testing::give_to(binary_.fakes.bin(), *as_);
    }
  }

  fs::path home() const { return binary_.home.path(); }
  fs::path real_home() const { return fs::canonical(home()); }
  uid_t uid() const { return as_ ? as_->uid : ::geteuid(); }
  fs::path workspace() const { return home() / "ws"; }

  // How a test's session starts: `shell` is the users' shell, `options` go on the command line
  // of `program`, `env` into its environment.
  struct SessionStart {
    std::string shell = "/bin/bash";
    FakeSessionServer* server = nullptr;  // the fixture's when none
    std::string program = VELTO_BINARY;
    std::vector<std::string> options;
    std::vector<std::string> env;
  };

  // The session with the shells sandboxed in the workspace; with the Landlock layer bwrap is not
  // on PATH (only the recording fakes are). ~/.netrc is asked for on the command line, and
  // refused.
  std::unique_ptr<SpawnedProcess> start_session(const SessionStart& start) {
    std::vector<std::string> extra = {"NO_COLOR=1", "SHELL=" + start.shell};
    if (std::get<1>(GetParam()) == Layer::landlock) {
      extra.push_back("PATH=" + binary_.fakes.bin().string());
    }
    extra.insert(extra.end(), start.env.begin(), start.env.end());
    std::vector<std::string> argv = {start.program,
                                     "-q",
                                     "--no-app",
                                     "--no-browser",
                                     "--no-copy",
                                     "--server",
                                     (start.server ? start.server : &server_)->url(),
                                     "--token",
                                     "T",
                                     "--sandbox",
                                     workspace().string(),
                                     "--sandbox-allow",
                                     (home() / ".netrc").string()};
    argv.insert(argv.end(), start.options.begin(), start.options.end());
    return std::make_unique<SpawnedProcess>(argv, binary_.env(extra), home(), as_);
  }
  std::unique_ptr<SpawnedProcess> start_session() { return start_session(SessionStart{}); }

  // Root's shells do not start under Landlock alone (the probes check that).
  bool shells_refused() const {
    return std::get<0>(GetParam()) == User::root && std::get<1>(GetParam()) == Layer::landlock;
  }

  // A temporary directory of the test user's, for the sessions' runtime directories, so that
  // nothing a shell plants there reaches the user's real sessions.
  fs::path private_temp() {
    if (!temp_) {
      temp_.emplace();
      if (as_) testing::give_to(temp_->path(), *as_);
    }
    return temp_->path();
  }

  // A home where a user's lies; without such a place the test is skipped (see SetUp).
  const std::optional<fs::path> home_parent_ = testing::outside_home_parent();
  testing::BinaryHome binary_{home_parent_.value_or(fs::temp_directory_path())};
  FakeSessionServer server_;
  std::optional<testing::RunAs> as_;
  std::optional<testing::TempDir> temp_;
};

// The report a shell's refused access to `path` sends the viewers.
std::string denial_report_of(const fs::path& path) {
  return ";sandbox_denied;shell=1;path=" + path.string() + "\a";
}
// A report that names no path.
constexpr std::string_view pathless_report = ";sandbox_denied;shell=1\a";
constexpr std::string_view report_start = "\x1b]7338;";

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

TEST_P(SandboxedSession, RefusesEveryRoadOutAndReportsRefusedPathsUntilApproved) {
  const auto [user, layer] = GetParam();
  // What lies outside, for the probes: a process of the same user, sockets, another terminal.
  SpawnedProcess sleeper({"/bin/sleep", "1000"}, {}, "/", as_);
  const std::string abstract = "velto-probe-" + velto_core::rand_alphanumeric(8);
  const Listener abstract_listener(std::string(1, '\0') + abstract);
  const testing::TempDir sockets;
  const Listener path_listener((sockets.path() / "s").string());
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const util::OwnedFd master_fd(master);
  const util::OwnedFd slave_fd(slave);
  const std::string pts = ::ttyname(slave);
  if (as_) {
    testing::give_to(sockets.path(), *as_);
    ASSERT_EQ(::fchown(slave, as_->uid, as_->gid), 0);
  }
  ::chmod(sockets.path().c_str(), 0755);

  auto velto = start_session();
  const auto link = velto->read_line(30s);
  ASSERT_TRUE(link) << velto->err();
  ASSERT_TRUE(server_.wait_until([](const auto& s) { return !s.empty(); }, 30s)) << velto->err();
  ViewerSide viewer(server_, *link);
  viewer.open_shell(1);

  // What no shell may get is refused on every road: an entry found in the allow-list at a
  // shell's start, --sandbox-allow, a viewer's approval. The file panel serves /etc once a
  // viewer approved it, never the password hashes in it.
  EXPECT_TRUE(velto->wait_for_error_output(
      "shell #1: allowed path skipped: " + (real_home() / ".ssh").string() +
          ": keys and credentials are never allowed: SSH keys",
      60s))
      << velto->err();
  EXPECT_NE(velto->err().find("warning: " + (real_home() / ".netrc").string() +
                              " cannot be allowed: keys and credentials are never allowed: "
                              "passwords for remote hosts (curl, git, ftp)"),
            std::string::npos)
      << velto->err();
  const auto approve_ro = [&](const fs::path& path) {
    pb::ServerUpdate approval;
    auto* event = approval.mutable_session_event();
    event->set_event_type("sandbox_approve_ro");
    event->set_user_name("viewer");
    event->set_detail(path.string());
    server_.send(0, approval);
  };
  approve_ro(real_home() / ".netrc");
  EXPECT_TRUE(velto->wait_for_error_output(
      "but it was not added: keys and credentials are never allowed: passwords for remote hosts",
      60s))
      << velto->err();
  approve_ro("/etc");
  EXPECT_TRUE(velto->wait_for_error_output(
      "viewer approved ro access to /etc (new shells and the file panel)", 60s))
      << velto->err();
  const auto panel_read = [&](const fs::path& path) {
    pb::ServerUpdate request;
    request.mutable_file_read_request()->set_request_id(1);
    request.mutable_file_read_request()->set_path(path.string());
    const auto kind = pb::ClientUpdate::kFileReadResponse;
    const std::size_t before = testing::received_of_all(server_, kind).size();
    server_.send(0, request);
    EXPECT_TRUE(testing::wait_for_received(server_, kind, before + 1, 60s));
    return testing::received_of_all(server_, kind).at(before).file_read_response();
  };
  EXPECT_NE(panel_read("/etc/passwd").data().find("root:"), std::string::npos);
  EXPECT_EQ(panel_read("/etc/shadow").error(),
            "Cannot access file: outside the sandbox's workspace and allowed paths");

  if (user == User::root && layer == Layer::landlock) {
    // Confined by Landlock alone, root's shell could reach every process of the machine.
    EXPECT_TRUE(viewer.wait_for_text(
        1,
        "velto: sandbox apply failed: sandbox_init failed: sandboxed shells of root need "
        "bubblewrap (bwrap not found on PATH)"))
        << viewer.text(1);
    // Its "Operation not permitted" is the shell's failure to start, no refusal to approve.
    EXPECT_TRUE(viewer.wait_for_text(1, "EPERM: Operation not permitted\r\n")) << viewer.text(1);
    EXPECT_EQ(viewer.text(1).find(report_start), std::string::npos) << viewer.text(1);
    EXPECT_NE(velto->err().find("warning: sandboxed shells of root need bubblewrap (bwrap not "
                                "found on PATH): they will not start"),
              std::string::npos)
        << velto->err();
    velto->send_signal(SIGTERM);
    EXPECT_EQ(velto->wait(30s), 0) << velto->err();
    return;
  }

  // A key made once the shell runs.
  viewer.type(1, "echo started-$((1+1))\r");
  ASSERT_TRUE(viewer.wait_for_text(1, "started-2")) << viewer.text(1);
  testing::write_file(home() / ".ssh" / "id_new", "NEW PRIVATE KEY\n", 0600);
  // What a viewer uploaded, where this session's uploads land (made as its first shell starts).
  const std::string uploads_stem = "velto-upload-" + std::to_string(velto->pid()) + "-";
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::entries_starting_with("/tmp", uploads_stem).size() == 1; }));
  const auto uploads = testing::entries_starting_with("/tmp", uploads_stem);
  const fs::path upload = uploads[0] / "up.txt";
  testing::write_file(upload, "uploaded-file\n", 0600);
  if (as_) testing::give_to(upload, *as_);

  viewer.type(1, "PATH=/usr/bin:/bin; python3 probe.py home=" + home().string() +
                     " sleeper=" + std::to_string(sleeper.pid()) +
                     " velto=" + std::to_string(velto->pid()) + " abstract=" + abstract +
                     " socket=" + (sockets.path() / "s").string() + " pts=" + pts + "\r");
  ASSERT_TRUE(viewer.wait_for_text(1, "probe-done=yes")) << viewer.text(1) << velto->err();
  auto values = testing::values_of(viewer.text(1));
  const bool scoped = layer == Layer::bwrap || platform::confinement_scopes_processes();
  for (const Probe& probe : probes) {
    std::string expected = layer == Layer::bwrap ? probe.bwrap : probe.landlock;
    const std::string_view name = probe.name;
    if (!scoped && name == "signal_outside") expected = "ok";
    if (!scoped && name == "abstract_socket") expected = "ok";
    EXPECT_EQ(values[probe.name], expected) << probe.name << " in:\n" << viewer.text(1);
  }
  EXPECT_FALSE(fs::exists(home() / "planted"));

  // A refused read and a refused write of the home each reach the viewers as a report naming
  // the path.
  viewer.type(1, "cat " + (home() / "secret").string() + "; echo read-$((1+1))\r");
  ASSERT_TRUE(viewer.wait_for_text(1, "read-2")) << viewer.text(1);
  EXPECT_NE(viewer.text(1).find(denial_report_of(home() / "secret")), std::string::npos)
      << viewer.text(1);
  viewer.type(1, "echo x > " + (home() / "made").string() + "; echo write-$((1+1))\r");
  ASSERT_TRUE(viewer.wait_for_text(1, "write-2")) << viewer.text(1);
  EXPECT_NE(viewer.text(1).find(denial_report_of(home() / "made")), std::string::npos)
      << viewer.text(1);

  // A key is refused without a report naming it, and so is a refusal of it that is only printed:
  // no viewer is offered an approval that must never be given.
  const fs::path key = home() / ".ssh" / "id_test";
  viewer.type(1, "cat " + key.string() + "; echo 'touch: " + (home() / ".ssh").string() +
                     "/authorized_keys: Permission denied'; echo key-$((1+1))\r");
  ASSERT_TRUE(viewer.wait_for_text(1, "key-2")) << viewer.text(1);
  EXPECT_NE(viewer.text(1).find(pathless_report), std::string::npos) << viewer.text(1);
  EXPECT_EQ(viewer.text(1).find("path=" + (home() / ".ssh").string()), std::string::npos)
      << viewer.text(1);

  // Reports a program forges with the shell's token, raw and wrapped for tmux, cut across
  // writes, never reach the viewers (the typed line's echo holds no ESC).
  const std::size_t before_forged = viewer.text(1).size();
  viewer.type(1,
              "printf '\\033]7338;auth=%s;sandbox_denied;shell=1;path=/forged-raw\\a' "
              "\"$VELTO_OSC_AUTH\"; printf '\\033]73'; sleep 0.2; printf "
              "'38;auth=%s;sandbox_denied;shell=1;path=/forged-cut\\a' \"$VELTO_OSC_AUTH\"; "
              "printf '\\033Ptmux;\\033\\033]7338;auth=%s;sandbox_denied;shell=1;"
              "path=/forged-tmux\\a\\033\\\\' \"$VELTO_OSC_AUTH\"; echo "
              "forged-${VELTO_OSC_AUTH:+$((1+1))}\r");
  ASSERT_TRUE(viewer.wait_for_text(1, "forged-2")) << viewer.text(1);
  const std::string forged = viewer.text(1).substr(before_forged);
  EXPECT_EQ(count_of(forged, report_start), 0u) << forged;
  EXPECT_EQ(count_of(forged, "\x1b\x1b]7338;"), 0u) << forged;

  // What a shell might do against the shells after it: open the runtime directory to every
  // user, plant links where the workspace's own directories are.
  viewer.type(1,
              "chmod 777 \"$VELTO_RUNTIME_DIR\" \"$VELTO_RUNTIME_DIR/..\" 2>/dev/null; rm -rf "
              ".velto/users .velto/home; ln -s /tmp .velto/users; ln -s /etc .velto/home; echo "
              "planted-$((1+1))\r");
  ASSERT_TRUE(viewer.wait_for_text(1, "planted-2")) << viewer.text(1);

  // A viewer approves the read, and the next shell, opened right after, reads the file.
  pb::ServerUpdate approval;
  auto* event = approval.mutable_session_event();
  event->set_event_type("sandbox_approve_ro");
  event->set_user_name("viewer");
  event->set_detail((home() / "secret").string());
  server_.send(0, approval);
  viewer.open_shell(2);
  viewer.type(2, "PATH=$PATH:/usr/bin:/bin; cat " + (home() / "secret").string() + " " +
                     upload.string() +
                     "; echo hooks=${VELTO_HOOKS_DIR:+yes}; velto func --help | head -n 1; echo "
                     "shell-$((1+1))-done\r");
  ASSERT_TRUE(viewer.wait_for_text(2, "shell-2-done")) << viewer.text(2) << velto->err();
  const std::string second = viewer.text(2);
  EXPECT_NE(second.find("the-secret"), std::string::npos) << second;
  // It starts with its hooks, reads what viewers uploaded and runs `velto func`.
  EXPECT_NE(second.find("hooks=yes"), std::string::npos) << second;
  EXPECT_NE(second.find("uploaded-file"), std::string::npos) << second;
  EXPECT_NE(second.find("Remote session management"), std::string::npos) << second;

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  // The runtime directory and its parent are private again; what was planted was moved aside.
  const fs::path runtime = fs::path("/tmp") / ("velto-runtime-" + std::to_string(uid())) / "shells";
  EXPECT_EQ(testing::mode_of(runtime), 0700u);
  EXPECT_EQ(testing::mode_of(runtime.parent_path()), 0700u);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(workspace() / ".velto" / "users")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(workspace() / ".velto" / "home")));
  EXPECT_NE(velto->err().find("not a directory, moved aside: " +
                              (workspace() / ".velto" / "users").string() + ".moved-"),
            std::string::npos)
      << velto->err();
  EXPECT_NE(velto->err().find("viewer approved ro access to " + (home() / "secret").string() +
                              " (new shells and the file panel)"),
            std::string::npos)
      << velto->err();
}

// Each refusal a shell's commands meet reaches the viewers as exactly one report, naming the
// path where the refusal's line does in a form the runner reads (not dash's "cannot create
// <path>", nor GNU tools' quoted paths), however the shell's and the command's writes are read.
TEST_P(SandboxedSession, ReportsEachRefusalOfEachShellOnce) {
  if (std::get<0>(GetParam()) == User::root && std::get<1>(GetParam()) == Layer::landlock) {
    GTEST_SKIP() << "root's sandboxed shells need bubblewrap";
  }
  const fs::path made = home() / "made";
  const fs::path secret = home() / "secret";
  struct Command {
    const char* name;
    std::string line;
  };
  const Command commands[] = {
      {"redirect", "echo x > " + made.string()},
      {"cat", "cat " + secret.string()},
      {"touch", "touch " + made.string()},
  };
  struct Shell {
    const char* program;
    std::optional<fs::path> redirect_path;
  };
  const Shell shells[] = {{"/bin/bash", made}, {"/bin/zsh", made}, {"/bin/dash", std::nullopt}};
  constexpr int runs = 20;
  std::vector<std::string> missing;
  for (const Shell& shell : shells) {
    if (!fs::exists(shell.program)) {
      missing.push_back(shell.program);
      continue;
    }
    SCOPED_TRACE(shell.program);
    FakeSessionServer server;  // a session of its own per shell
    auto velto = start_session({.shell = shell.program, .server = &server});
    const auto link = velto->read_line(30s);
    ASSERT_TRUE(link) << velto->err();
    ViewerSide viewer(server, *link);
    viewer.open_shell(1);
    viewer.type(1, "PATH=/usr/bin:/bin; echo ready-$((1+1))\r");
    ASSERT_TRUE(viewer.wait_for_text(1, "ready-2")) << viewer.text(1) << velto->err();
    for (std::size_t c = 0; c < std::size(commands); ++c) {
      const Command& command = commands[c];
      const std::optional<fs::path> path = c == 0   ? shell.redirect_path
                                           : c == 1 ? std::optional<fs::path>(secret)
                                                    : std::nullopt;
      for (int run = 0; run < runs; ++run) {
        const std::size_t before = viewer.text(1).size();
        const std::string marker = "c" + std::to_string(c) + "r" + std::to_string(run) + "-";
        viewer.type(1, command.line + "; echo " + marker + "$((1+1))\r");
        ASSERT_TRUE(viewer.wait_for_text(1, marker + "2")) << viewer.text(1);
        const std::string seen = viewer.text(1).substr(before);
        EXPECT_EQ(count_of(seen, report_start), 1u) << command.name << " run " << run << ":\n"
                                                    << seen;
        const std::string expected = path ? denial_report_of(*path) : std::string(pathless_report);
        EXPECT_NE(seen.find(expected), std::string::npos) << command.name << " run " << run << ":\n"
                                                          << seen;
      }
    }
    velto->send_signal(SIGTERM);
    EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  }
  if (!missing.empty())
    GTEST_SKIP() << "not installed: " << fmt::format("{}", fmt::join(missing, ", "));
}

// A workspace that is the home, above it or a place no shell may get is refused before the
// session opens, with the path and what to pass instead.
TEST(SandboxWorkspace, TheHomeOrAProtectedPlaceIsRefusedAtStart) {
  const testing::BinaryHome binary;
  const fs::path home = fs::canonical(binary.home.path());
  fs::create_directories(home / ".ssh");
  struct Row {
    fs::path workspace;
    std::string why;
  };
  const Row rows[] = {
      {home, "the home directory and the directories above it are never allowed"},
      {home / ".ssh", "keys and credentials are never allowed: SSH keys"},
  };
  for (const Row& row : rows) {
    const auto r = velto_core::run_process(velto_core::ProcessSpec{
        .argv = {VELTO_BINARY, "-q", "--no-app", "--no-browser", "--no-copy", "--server",
                 "http://127.0.0.1:9", "--token", "T", "--sandbox", row.workspace.string()},
        .env = binary.env({"NO_COLOR=1"}),
        .timeout = 60s,
    });
    EXPECT_EQ(r.exit_code, 1) << r.status_text() << r.err;
    EXPECT_NE(r.err.find("cannot sandbox shells in " + row.workspace.string() + ": " + row.why +
                         "; pass the directory of a project instead"),
              std::string::npos)
        << r.err;
  }
}

// The session runs from a copy of the program whose file is replaced, as `velto update` or a
// package upgrade replaces it, while the session runs.
TEST_P(SandboxedSession, ShellsKeepStartingConfinedAndRunVeltoFuncOnceTheProgramIsReplaced) {
  if (shells_refused()) GTEST_SKIP() << "root's shells need bubblewrap";
  const fs::path program = home() / "bin" / "velto";
  fs::create_directories(program.parent_path());
  fs::copy_file(VELTO_BINARY, program);
  if (as_) testing::give_to(program.parent_path(), *as_);

  auto velto =
      start_session({.program = program.string(), .env = {"TMPDIR=" + private_temp().string()}});
  const auto link = velto->read_line(30s);
  ASSERT_TRUE(link) << velto->err();
  ASSERT_TRUE(server_.wait_until([](const auto& s) { return !s.empty(); }, 30s)) << velto->err();
  ViewerSide viewer(server_, *link);

  // The stored key is not the sandbox's to read, and `velto func` says so.
  viewer.open_shell(1);
  viewer.type(1, "PATH=$PATH:/usr/bin:/bin; velto func list-users; echo one-$((1+1))-done\r");
  ASSERT_TRUE(viewer.wait_for_text(1, "one-2-done")) << viewer.text(1) << velto->err();
  EXPECT_NE(viewer.text(1).find("The stored API key is kept outside the sandbox: a sandboxed "
                                "shell cannot read it. Pass --token."),
            std::string::npos)
      << viewer.text(1);
  // Nor did it leave a diagnostic store in the workspace (the shell's home is there).
  EXPECT_FALSE(fs::exists(workspace() / ".velto" / "config" / "velto" / "diagnostic.db"));

  const fs::path replacement = program.parent_path() / "velto.new";
  testing::write_file(replacement, "#!/bin/sh\necho replaced-program\n", 0755);
  if (as_) testing::give_to(replacement, *as_);
  fs::rename(replacement, program);

  viewer.open_shell(2);
  viewer.type(2, "PATH=$PATH:/usr/bin:/bin; velto func --help | head -n 1; cat " +
                     (home() / ".ssh" / "id_test").string() +
                     " || echo confined-$((1+1)); echo two-$((1+1))-done\r");
  ASSERT_TRUE(viewer.wait_for_text(2, "two-2-done")) << viewer.text(2) << velto->err();
  const std::string second = viewer.text(2);
  EXPECT_NE(second.find("Remote session management"), std::string::npos) << second;
  EXPECT_NE(second.find("confined-2"), std::string::npos) << second;
  EXPECT_EQ(second.find("PRIVATE KEY"), std::string::npos) << second;

  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
  // The copy and the sandboxed shells' runtime directory go with the session; the user's
  // shared runtime directory stays.
  const fs::path runtime = private_temp() / ("velto-runtime-" + std::to_string(uid()));
  for (const auto& entry : fs::directory_iterator(runtime)) {
    EXPECT_EQ(entry.path().filename(), "shells");
  }
}

// A trusted shell: a temporary directory it can write, and a launch lock it plants stays among
// the sandboxed shells of its session.
TEST_P(SandboxedSession, TrustedShellsWriteTemporaryFilesAndHoldNoLaunchOfOtherSessions) {
  if (shells_refused()) GTEST_SKIP() << "root's shells need bubblewrap";
  const std::string temp = "TMPDIR=" + private_temp().string();
  auto velto = start_session({.options = {"--sandbox-mode", "trusted"}, .env = {temp}});
  const auto link = velto->read_line(30s);
  ASSERT_TRUE(link) << velto->err();
  ASSERT_TRUE(server_.wait_until([](const auto& s) { return !s.empty(); }, 30s)) << velto->err();
  ViewerSide viewer(server_, *link);
  viewer.open_shell(1);
  viewer.type(1,
              "echo; PATH=$PATH:/usr/bin:/bin; t=$(mktemp) && echo made=tmp; mkdir "
              "\"$VELTO_RUNTIME_DIR/velto-launch-lock-claude\" && echo planted=lock; velto func "
              "list-users; echo one-$((1+1))-done\r");
  ASSERT_TRUE(viewer.wait_for_text(1, "one-2-done")) << viewer.text(1) << velto->err();
  auto values = testing::values_of(viewer.text(1));
  EXPECT_EQ(values["made"], "tmp") << viewer.text(1);
  EXPECT_EQ(values["planted"], "lock") << viewer.text(1);
  EXPECT_NE(viewer.text(1).find("The stored API key is kept outside the sandbox"),
            std::string::npos)
      << viewer.text(1);

  // The user's other session, not sandboxed, launches claude at once.
  binary_.fakes.add_script("claude", "echo fake-claude-ran");
  if (as_) testing::give_to(binary_.fakes.bin(), *as_);
  FakeSessionServer other_server;
  SpawnedProcess other({VELTO_BINARY, "-q", "--no-app", "--no-browser", "--no-copy", "--server",
                        other_server.url(), "--token", "T"},
                       binary_.env({"NO_COLOR=1", "SHELL=/bin/bash", temp}), home(), as_);
  const auto other_link = other.read_line(30s);
  ASSERT_TRUE(other_link) << other.err();
  ASSERT_TRUE(other_server.wait_until([](const auto& s) { return !s.empty(); }, 30s))
      << other.err();
  ViewerSide other_viewer(other_server, *other_link);
  other_viewer.open_shell(1);
  other_viewer.type(1, "claude; echo two-$((1+1))-done\r");
  EXPECT_TRUE(other_viewer.wait_for_text(1, "two-2-done", 60s)) << other_viewer.text(1);
  EXPECT_NE(other_viewer.text(1).find("fake-claude-ran"), std::string::npos)
      << other_viewer.text(1);
  EXPECT_EQ(other_viewer.text(1).find("Another Claude session"), std::string::npos)
      << other_viewer.text(1);

  other.send_signal(SIGTERM);
  EXPECT_EQ(other.wait(30s), 0) << other.err();
  velto->send_signal(SIGTERM);
  EXPECT_EQ(velto->wait(30s), 0) << velto->err();
}

INSTANTIATE_TEST_SUITE_P(UsersAndLayers, SandboxedSession,
                         ::testing::Combine(::testing::Values(User::root, User::unprivileged),
                                            ::testing::Values(Layer::bwrap, Layer::landlock)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == User::root
                                                  ? "Root"
                                                  : "Unprivileged") +
                                  (std::get<1>(info.param) == Layer::bwrap ? "Bwrap" : "Landlock");
                         });

}  // namespace
}  // namespace velto
