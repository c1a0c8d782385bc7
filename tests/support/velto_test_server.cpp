// velto-test-server: the tests' fake session server as a program, for trying a session by hand.
// It listens on 127.0.0.1, answers Open and Close, and when a session attaches it opens one
// shell, prints that shell's output here and sends what is typed here as sealed keystrokes.
//
//   velto-test-server [--port N] [--link-file PATH] [--url-file PATH]
//
// It learns the session's secret the way a viewer does, from the session link: it reads the
// link from the desktop URL file that velto writes (the default one, or --link-file).
// ctrl-] ends the session; so does the shell's exit.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/presentation.hpp"
#include "support/fake_session_server.hpp"
#include "support/viewer.hpp"
#include "util/safe_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace pb = velto_core::proto;
using namespace std::chrono_literals;
using velto::testing::FakeSessionServer;
using velto::testing::StreamRecord;

constexpr std::uint32_t shell_id = 1;
constexpr char quit_key = 0x1d;  // ctrl-]

std::atomic<bool> stop_requested{false};

void on_stop_signal(int) { stop_requested = true; }

struct Args {
  int port = 0;
  std::optional<fs::path> link_file;
  std::optional<fs::path> url_file;
};

std::optional<Args> parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (flag == "--port") {
      args.port = std::stoi(value);
    } else if (flag == "--link-file") {
      args.link_file = value;
    } else if (flag == "--url-file") {
      args.url_file = value;
    } else {
      return std::nullopt;
    }
  }
  return args;
}

void say(const std::string& text) {
  std::cerr << "velto-test-server: " << text << "\r\n" << std::flush;
}

// Puts the terminal on standard input into raw mode for as long as it lives, so every key
// (ctrl-c included) goes to the shared shell.
class RawTerminal {
 public:
  RawTerminal() {
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// What is typed, handed from the reading thread to the main loop.
struct Keyboard {
  std::mutex mu;
  std::deque<std::string> chunks;
  bool quit = false;
};

void read_keyboard(Keyboard& keys) {
  char buf[4096];
  while (!stop_requested) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return;  // end of input: the session goes on until the shell ends
    std::string text(buf, static_cast<std::size_t>(n));
    std::lock_guard lock(keys.mu);
    if (const auto quit = text.find(quit_key); quit != std::string::npos) {
      text.resize(quit);
      keys.quit = true;
    }
    if (!text.empty()) keys.chunks.push_back(std::move(text));
    if (keys.quit) return;
  }
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> window_size() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) {
    return std::nullopt;
  }
  return std::pair<std::uint32_t, std::uint32_t>{ws.ws_row, ws.ws_col};
}

// The session link velto wrote: waits until the file holds one.
std::optional<std::string> wait_for_link(const fs::path& file) {
  for (int tries = 0; tries < 200 && !stop_requested; ++tries) {
    try {
      if (auto text = velto::util::read_file_if_exists(file)) {
        if (text->find('#') != std::string::npos) return *text;
      }
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Follows the streams of one session: new client messages and the stream that is open now.
class Streams {
 public:
  explicit Streams(FakeSessionServer& server) : server_(server) {}

  // Waits up to `limit` for messages not seen yet; returns them in arrival order per stream.
  std::vector<pb::ClientUpdate> next(std::chrono::milliseconds limit) {
    std::vector<pb::ClientUpdate> fresh;
    server_.wait_until(
        [&](const std::vector<StreamRecord>& streams) {
          seen_.resize(streams.size(), 0);
          live_.reset();
          for (std::size_t i = 0; i < streams.size(); ++i) {
            for (; seen_[i] < streams[i].received.size(); ++seen_[i]) {
              fresh.push_back(streams[i].received[seen_[i]].update);
            }
            if (!streams[i].ended) live_ = i;
          }
          return !fresh.empty();
        },
        limit);
    return fresh;
  }

  std::optional<std::size_t> live() const { return live_; }

 private:
  FakeSessionServer& server_;
  std::vector<std::size_t> seen_;
  std::optional<std::size_t> live_;
};

// Writes each chunk of the shell's output once, in offset order, whatever is sent again.
class OutputPrinter {
 public:
  explicit OutputPrinter(const velto::testing::Viewer& viewer) : viewer_(viewer) {}

  void take(const pb::TerminalOutput& out) {
    std::string text;
    try {
      text = viewer_.open_output(out.id(), out.offset(), out.data());
    } catch (const std::exception&) {
      say("output that does not open with the link's key; dropped");
      return;
    }
    const std::uint64_t end = out.offset() + text.size();
    if (end <= shown_) return;
    if (out.offset() < shown_) text.erase(0, shown_ - out.offset());
    shown_ = end;
    std::cout << text << std::flush;
  }

 private:
  const velto::testing::Viewer& viewer_;
  std::uint64_t shown_ = 0;
};

pb::ServerUpdate resize(std::uint32_t rows, std::uint32_t cols) {
  pb::ServerUpdate update;
  auto* size = update.mutable_terminal_size();
  size->set_id(shell_id);
  size->set_rows(rows);
  size->set_cols(cols);
  return update;
}

int run(const Args& args) {
  FakeSessionServer server(args.port);
  if (args.url_file) velto::util::write_file_atomic(*args.url_file, server.url(), 0644);
  say("listening on " + server.url());
  say("start a session with: velto --server " + server.url() + " --token dev");

  Streams streams(server);
  while (!stop_requested && !streams.live()) streams.next(200ms);
  if (stop_requested) return 0;
  const fs::path link_file = args.link_file.value_or(velto::desktop_url_file_path());
  const auto link = wait_for_link(link_file);
  if (!link) {
    say("no session link in " + link_file.string());
    return 1;
  }
  const velto::testing::Viewer viewer(*link);
  say("session attached; opening a shell (ctrl-] ends the session)");

  pb::ServerUpdate open;
  open.mutable_new_shell()->set_id(shell_id);
  server.send(*streams.live(), open);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size_sent;

  const RawTerminal raw;
  Keyboard keys;
  std::thread reader([&keys] { read_keyboard(keys); });
  OutputPrinter printer(viewer);
  std::uint64_t input_offset = 0;
  bool shell_gone = false;
  bool client_closed = false;
  bool quit = false;
  while (!stop_requested && !shell_gone && !client_closed && !quit) {
    for (const auto& update : streams.next(50ms)) {
      if (update.has_terminal_output() && update.terminal_output().id() == shell_id) {
        printer.take(update.terminal_output());
      } else if (update.has_shell_closed() && update.shell_closed() == shell_id) {
        shell_gone = true;
      } else if (update.has_shell_error()) {
        say("shell error: " + update.shell_error());
      }
    }
    client_closed = !server.close_requests().empty();
    const auto stream = streams.live();
    if (!stream) continue;  // between two streams: keys wait for the next one
    const auto now = window_size().value_or(std::pair<std::uint32_t, std::uint32_t>{24, 80});
    if (size_sent != now) {
      server.send(*stream, resize(now.first, now.second));
      size_sent = now;
    }
    std::deque<std::string> typed;
    {
      std::lock_guard lock(keys.mu);
      typed.swap(keys.chunks);
      quit = keys.quit;
    }
    for (const auto& text : typed) {
      pb::ServerUpdate input;
      input.mutable_terminal_input()->set_id(shell_id);
      input.mutable_terminal_input()->set_data(viewer.seal_input(input_offset, text));
      input.mutable_terminal_input()->set_offset(input_offset);
      input_offset += text.size();
      server.send(*stream, std::move(input));
    }
  }
  stop_requested = true;
  reader.join();

  if (client_closed) {
    say("the session was closed by velto");
    return 0;
  }
  // End the session the way a real server does; velto then closes it and exits.
  say(shell_gone ? "the shell ended; ending the session" : "ending the session");
  if (const auto stream = streams.live()) {
    server.finish(*stream, grpc::Status(grpc::StatusCode::NOT_FOUND, "session not found"));
  }
  for (int tries = 0; tries < 100 && server.close_requests().empty(); ++tries) {
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
  std::signal(SIGHUP, on_stop_signal);
  try {
    const auto args = parse_args(argc, argv);
    if (!args) {
      std::cerr << "usage: velto-test-server [--port N] [--link-file PATH] [--url-file PATH]\n";
      return 2;
    }
    return run(*args);
  } catch (const std::exception& e) {
    std::cerr << "velto-test-server: " << e.what() << '\n';
    return 1;
  }
}
