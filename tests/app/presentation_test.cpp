#include "app/presentation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "support/fake_commands.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using velto::testing::read_all;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using velto::PresentationEnv;
using velto::SessionSummary;
using velto::testing::FakeCommands;

std::string banner(const SessionSummary& session, const PresentationEnv& env = {}) {
  std::ostringstream out;
  velto::print_session_banner(out, "/bin/zsh", session, env);
  return out.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The fixed head and tail of every banner.
const std::string head = "\n  \x1b[1;32mvelto\x1b[0m \x1b[32mv0.4.3\x1b[0m\n\n";
const std::string shell_line =
    "  \x1b[32m\u279c\x1b[0m  \x1b[38;5;8mShell:    \x1b[0m \x1b[38;5;8m/bin/zsh\x1b[0m\n\n";

TEST(Banner, PlainLinkOnly) {
  EXPECT_EQ(banner({.link = "https://velto.example/s/abc#k=1"}),
            head +
                "  \x1b[32m\u279c\x1b[0m  \x1b[38;5;8mLink:     \x1b[0m "
                "\x1b[4;36mhttps://velto.example/s/abc#k=1\x1b[0m\n" +
                shell_line);
}

TEST(Banner, WriterAdminTunnelsAndAccount) {
  const SessionSummary session{.link = "https://v.example/r",
                               .writer_link = "https://v.example/w",
                               .admin_link = "https://v.example/a",
                               .user_tier = "pro",
                               .user_email = "a@b.example",
                               .tunnel_ports = {3000, 8080}};
  EXPECT_EQ(
      banner(session),
      head +
          "  \x1b[32m\u279c\x1b[0m  \x1b[38;5;8mReader:   \x1b[0m "
          "\x1b[4;36mhttps://v.example/r\x1b[0m\n"
          "  \x1b[32m\u279c\x1b[0m  \x1b[38;5;8mWriter:   \x1b[0m "
          "\x1b[4;36mhttps://v.example/w\x1b[0m\n"
          "  \x1b[32m\u279c\x1b[0m  \x1b[38;5;8mAdmin:    \x1b[0m "
          "\x1b[4;36mhttps://v.example/a\x1b[0m\n"
          "  \x1b[32m\u279c\x1b[0m  \x1b[38;5;8mTunnels:  \x1b[0m \x1b[38;5;8m3000, 8080\x1b[0m\n"
          "  \x1b[32m\u279c\x1b[0m  \x1b[38;5;8mAccount:  \x1b[0m "
          "\x1b[38;5;8ma@b.example\x1b[0m (\x1b[38;5;8mpro\x1b[0m)\n" +
          shell_line);
}

TEST(Banner, AccountLineNeedsATier) {
  const std::string link_line =
      "  \x1b[32m\u279c\x1b[0m  \x1b[38;5;8mLink:     \x1b[0m "
      "\x1b[4;36mhttps://v.example/s\x1b[0m\n";
  EXPECT_EQ(banner({.link = "https://v.example/s", .user_tier = "free"}),
            head + link_line +
                "  \x1b[32m\u279c\x1b[0m  \x1b[38;5;8mAccount:  \x1b[0m "
                "\x1b[38;5;8munknown\x1b[0m (\x1b[38;5;8mfree\x1b[0m)\n" +
                shell_line);
  EXPECT_EQ(banner({.link = "https://v.example/s", .user_email = "a@b.example"}),
            head + link_line + shell_line);
}

TEST(Banner, ServerTextHasControlCharactersEscaped) {
  const SessionSummary session{.link = "https://v.example/s\x1b]0;x\x07",
                               .user_tier = "pro\r\n",
                               .user_email = "a\x1b[2J@b"};
  EXPECT_EQ(banner(session), head +
                                 "  \x1b[32m\u279c\x1b[0m  \x1b[38;5;8mLink:     \x1b[0m "
                                 "\x1b[4;36mhttps://v.example/s\\x1b]0;x\\x07\x1b[0m\n"
                                 "  \x1b[32m\u279c\x1b[0m  \x1b[38;5;8mAccount:  \x1b[0m "
                                 "\x1b[38;5;8ma\\x1b[2J@b\x1b[0m (\x1b[38;5;8mpro\\r\\n\x1b[0m)\n" +
                                 shell_line);
}

TEST(Banner, LocalLinksAreShownForTheRemoteHost) {
  const std::string local = "http://localhost:3000/s/abc#key=1";
  struct Case {
    std::string link;
    PresentationEnv env;
    std::string shown;
  } cases[] = {
      {local, {.vlx_ts_host = "box.tail.net"}, "https://box.tail.net/s/abc#key=1"},
      {local,
       {.vlx_port = "2", .vlx_ts_host = "box.tail.net"},
       "https://box.tail.net:445/s/abc#key=1"},
      {local, {.vlx_port = "0", .vlx_ts_host = "box.tail.net"}, "https://box.tail.net/s/abc#key=1"},
      {"http://127.0.0.1:8080/s/x", {.vlx_ts_host = "h"}, "https://h/s/x"},
      {local, {.vlx_ts_host = ""}, local},
      {local, {.vlx_port = "2"}, local},
      {"https://v.example/s/abc", {.vlx_ts_host = "box.tail.net"}, "https://v.example/s/abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(banner({.link = c.link}, c.env),
              head + "  \x1b[32m\u279c\x1b[0m  \x1b[38;5;8mLink:     \x1b[0m \x1b[4;36m" + c.shown +
                  "\x1b[0m\n" + shell_line)
        << c.link;
  }
}

TEST(Banner, QuietLineIsTheCopyLink) {
  std::ostringstream out;
  velto::print_quiet_link(out, {.link = "r", .writer_link = "w", .admin_link = "a"});
  velto::print_quiet_link(out, {.link = "http://localhost:3000/s"});
  EXPECT_EQ(out.str(), "w\nhttp://localhost:3000/s\n");
}

TEST(TailnetUrl, Rewrite) {
  struct Case {
    std::string url;
    std::optional<std::string> vlx_port;
    std::string expected;
  } cases[] = {
      {"http://localhost:3000/s/abc#k", std::nullopt, "https://H/s/abc#k"},
      {"http://localhost:3000/s/abc#k", "7", "https://H:450/s/abc#k"},
      {"http://localhost:3000/s/abc#k", "+7", "https://H:450/s/abc#k"},
      {"http://localhost:3000/s/abc#k", "65092", "https://H:65535/s/abc#k"},
      {"http://localhost:3000/s/abc#k", "65093", "https://H/s/abc#k"},
      {"http://localhost:3000/s/abc#k", "-1", "https://H/s/abc#k"},
      {"http://localhost:3000/s/abc#k", "x", "https://H/s/abc#k"},
      {"http://localhost:3000/s/abc#k", "", "https://H/s/abc#k"},
      {"http://localhost:3000/s/abc#k", "70000", "https://H/s/abc#k"},
      {"http://127.0.0.1:3000", std::nullopt, "https://H:3000"},
      {"https://v.example/s", std::nullopt, "https://Hhttps://v.example/s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velto::tailnet_url_for_host(c.url, "H", {.vlx_port = c.vlx_port}), c.expected)
        << c.url << " VLX_PORT=" << c.vlx_port.value_or("<unset>");
  }
}

TEST(TailnetUrl, OnlyALinkToThisMachineItselfIsRewritten) {
  const PresentationEnv env{.vlx_ts_host = "H"};
  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {"http://localhost:3000/s#k", "https://H/s#k"},
      {"http://127.0.0.1/s?x", "https://H/s?x"},
      {"http://localhost", "https://H"},
      // Other machines whose names merely begin like a local host.
      {"http://localhost.evil.example/s#k", "http://localhost.evil.example/s#k"},
      {"http://127.0.0.1.nip.io:3000/s#k", "http://127.0.0.1.nip.io:3000/s#k"},
      {"http://localhostx/s", "http://localhostx/s"},
      {"https://localhost:3000/s", "https://localhost:3000/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(velto::tailnet_url(c.url, env), c.expected) << c.url;
}

TEST(DesktopUrlFile, Path) {
  const velto::testing::TempDir tmp;
  const std::string u = (tmp / "u").string();
  fs::create_directory(u);
  const std::string missing = (tmp / "nonexistent").string();
  struct Case {
    PresentationEnv env;
    fs::path expected;
  } cases[] = {
      {{.home = u}, u + "/.velto-desktop-url"},
      {{}, "/tmp/.velto-desktop-url"},
      // An empty or relative HOME counts as none: never the working directory.
      {{.home = ""}, "/tmp/.velto-desktop-url"},
      {{.home = "home/u"}, "/tmp/.velto-desktop-url"},
      // So does one that is not there.
      {{.home = missing}, "/tmp/.velto-desktop-url"},
      {{.vlx_port = "7", .home = "."}, "/tmp/.velto-desktop-url-7"},
      {{.vlx_port = "7", .home = u}, u + "/.velto-desktop-url-7"},
      {{.vlx_port = "0", .home = u}, u + "/.velto-desktop-url"},
      {{.vlx_port = "", .home = u}, u + "/.velto-desktop-url"},
      {{.desktop_url_file = "/x/url file", .vlx_port = "7", .home = "/h"}, "/x/url file"},
      {{.desktop_url_file = " \t ", .home = u}, u + "/.velto-desktop-url"},
      {{.desktop_url_file = "", .home = u}, u + "/.velto-desktop-url"},
      {{.desktop_url_file = "\u3000\u00a0", .home = u}, u + "/.velto-desktop-url"},
      {{.desktop_url_file = " /x/f ", .home = u}, " /x/f "},
  };
  for (const auto& c : cases) EXPECT_EQ(velto::desktop_url_file_path(c.env), c.expected);
}

TEST(DesktopUrlFile, WrittenPrivatelyAndNeverThroughALink) {
  velto::testing::TempDir tmp;
  const fs::path victim = tmp / "victim";
  std::ofstream(victim) << "keep";
  const fs::path file = tmp / ".velto-desktop-url";
  fs::create_symlink(victim, file);
  EXPECT_TRUE(velto::write_desktop_url_file(file, "https://v.example/a#k"));
  EXPECT_EQ(read_all(victim), "keep");
  EXPECT_EQ(read_all(file), "https://v.example/a#k");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_TRUE(velto::write_desktop_url_file(file, ""));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_FALSE(velto::write_desktop_url_file(tmp / "missing" / "f", "x"));
}

// The link's fragment holds the session's secrets: it rides as the key-login URL's own
// fragment, which the browser keeps across the redirect and never sends to the server.
TEST(KeyLoginUrl, RedirectsToThePathAndKeepsTheSecretsInTheFragment) {
  EXPECT_EQ(velto::key_login_url("https://v.example", "k/+=y", "https://v.example/s/abc#a1,b2"),
            "https://v.example/api/auth/key-login?key=k%2F%2B%3Dy&redirect=%2Fs%2Fabc#a1,b2");
  // A link on another server is passed whole, but for its fragment.
  EXPECT_EQ(velto::key_login_url("https://v.example", "k", "https://w.example/s#m"),
            "https://v.example/api/auth/key-login?key=k&redirect=https%3A%2F%2Fw.example%2Fs#m");
  EXPECT_EQ(velto::key_login_url("https://v.example", "k", "https://v.example/s"),
            "https://v.example/api/auth/key-login?key=k&redirect=%2Fs");
}

#if !defined(__APPLE__)

class Presentation : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.add("xdg-open");
    fakes_.add("open");
    fakes_.add("wl-copy", 0, true);
    fakes_.use_as_path();
    env_.home = home_.path().string();
  }

  // Runs the presentation and returns the calls it made. The browser is started without being
  // waited for: with `browser_call` the test waits for that call; without, it opens a sentinel
  // of its own and waits for that one, by when a stray browser call has normally landed too.
  std::vector<std::string> present(const velto::PresentationOptions& options,
                                   const std::optional<std::string>& browser_call = std::nullopt) {
    const std::size_t before = fakes_.calls().size();
    out_.str("");
    err_.str("");
    const velto::Presented presented = velto::present_session(out_, err_, session_, options, env_);
    written_ = presented.url_file;
    page_ = presented.forwarding_page;
    const std::string sentinel = "xdg-open sentinel-" + std::to_string(++presentations_);
    if (!browser_call) velto::open_browser(sentinel.substr(9));
    // Only the calls of this presentation count: an earlier one may have made the same call.
    const std::string awaited = browser_call.value_or(sentinel);
    std::vector<std::string> calls;
    // A guard against a call that never comes, not a timing.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      calls = fakes_.calls();
      calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
      if (std::find(calls.begin(), calls.end(), awaited) != calls.end()) break;
      if (std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::erase(calls, sentinel);
    return calls;
  }

  // The desktop URL file was written at `path`, holding the open link, private.
  void expect_link_file(const fs::path& path) {
    EXPECT_EQ(written_, path);
    EXPECT_EQ(read_all(path), "https://v.example/s/a#k,1");
    EXPECT_EQ(mode_of(path), 0600u);
  }

  FakeCommands fakes_;
  velto::testing::TempDir home_;
  PresentationEnv env_;
  SessionSummary session_{.link = "https://v.example/s/r#k",
                          .writer_link = "https://v.example/s/w#k",
                          .admin_link = "https://v.example/s/a#k,1"};
  std::ostringstream out_;
  std::ostringstream err_;
  fs::path written_;
  std::optional<fs::path> page_;
  int presentations_ = 0;
};

// The browser's call for the key-login page: its file, never the key.
std::string page_call() { return "xdg-open " + velto::file_url(velto::key_login_page_path()); }

const std::string copied_line =
    "  \x1b[32m\u279c\x1b[0m  \x1b[38;5;8mURL copied to clipboard\x1b[0m\n\n";

// The key-login URL carries the API key: the browser is handed a private page that forwards to
// it, so no command line (which every local user can read) shows the key, and the browser,
// which outlives the session, gets none of velto's credentials in its environment.
TEST_F(Presentation, AppModeFallsBackToTheBrowserWithAKeyLoginPage) {
  velto::testing::ScopedEnv token("VELTO_TOKEN", "key/1");
  velto::testing::ScopedEnv other("OPENAI_API_KEY", "sk-other");
  velto::testing::ScopedEnv kept("VELTO_KEPT_FOR_TEST", "kept");
  const std::pair<const char*, const char*> credentials[] = {
      {"PGPASSWORD", "pg-secret"},
      {"MYSQL_PWD", "my-secret"},
      {"DATABASE_URL", "postgres://u:db-secret@db.example/app"},
      {"SSH_AUTH_SOCK", "/tmp/agent-secret/agent.1"}};
  std::vector<std::unique_ptr<velto::testing::ScopedEnv>> set;
  for (const auto& [name, value] : credentials) {
    set.push_back(std::make_unique<velto::testing::ScopedEnv>(name, value));
  }
  const fs::path seen = fakes_.bin() / "seen";
  // What the browser was given, kept by the stand-in (whose PATH holds the fakes alone).
  fakes_.add_script("xdg-open", "s='" + seen.string() +
                                    "'\n/usr/bin/env > \"$s.env\"\n/bin/cat \"${1#file://}\" > "
                                    "\"$s.part\" && /bin/mv \"$s.part\" \"$s.page\"");
  // The clipboard's keeper (wl-copy stays behind) gets none of them either.
  fakes_.add_script("wl-copy", "/usr/bin/env > '" + seen.string() + ".clip-env'\n/bin/cat > '" +
                                   (fakes_.bin() / "wl-copy.stdin").string() + "'");
  const auto calls = present({.server = "https://v.example", .api_key = "key/1"}, page_call());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(seen.string() + ".page") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(calls, ElementsAre("wl-copy", page_call()));
  EXPECT_EQ(fakes_.saved_stdin("wl-copy"), "https://v.example/s/w#k");
  EXPECT_EQ(out_.str(), copied_line);
  expect_link_file(home_ / ".velto-desktop-url");

  ASSERT_EQ(page_, velto::key_login_page_path());
  EXPECT_EQ(mode_of(*page_), 0600u);
  const std::string login =
      "https://v.example/api/auth/key-login?key=key%2F1&amp;redirect=%2Fs%2Fa#k,1";
  const std::string page = read_all(seen.string() + ".page");
  EXPECT_THAT(page, HasSubstr("<meta http-equiv=\"refresh\" content=\"0; url='" + login + "'\">"));
  EXPECT_THAT(page, HasSubstr("<a href=\"" + login + "\">"));
  const std::string env = read_all(seen.string() + ".env");
  EXPECT_THAT(env, Not(HasSubstr("key/1")));
  EXPECT_THAT(env, Not(HasSubstr("sk-other")));
  EXPECT_THAT(env, HasSubstr("VELTO_KEPT_FOR_TEST=kept"));
  const std::string clipboard_env = read_all(seen.string() + ".clip-env");
  EXPECT_THAT(clipboard_env, Not(HasSubstr("key/1")));
  EXPECT_THAT(clipboard_env, Not(HasSubstr("sk-other")));
  EXPECT_THAT(clipboard_env, HasSubstr("VELTO_KEPT_FOR_TEST=kept"));
  for (const auto& [name, value] : credentials) {
    EXPECT_THAT(env, Not(HasSubstr(value))) << name;
    EXPECT_THAT(clipboard_env, Not(HasSubstr(value))) << name;
  }
  fs::remove(*page_);
}

TEST(ForwardingPage, MarkupInTheUrlStaysInsideItsAttribute) {
  velto::testing::TempDir dir;
  const fs::path page = dir / "p.html";
  velto::write_forwarding_page(page, "https://v.example/a?x=1&y=\"<b>'");
  const std::string text = read_all(page);
  EXPECT_THAT(text, HasSubstr("url='https://v.example/a?x=1&amp;y=&quot;&lt;b&gt;%27'\">"));
  EXPECT_EQ(mode_of(page), 0600u);
  EXPECT_EQ(velto::file_url("/tmp/a b/k#1.html"), "file:///tmp/a%20b/k%231.html");
}

TEST_F(Presentation, AppModeWithoutBrowserOrClipboard) {
  EXPECT_TRUE(
      present({.server = "https://v.example", .api_key = "k", .no_browser = true, .no_copy = true})
          .empty());
  EXPECT_EQ(out_.str(), "");
  expect_link_file(home_ / ".velto-desktop-url");
}

TEST_F(Presentation, QuietPrintsNothing) {
  EXPECT_EQ(
      present({.server = "https://v.example", .api_key = "k", .quiet = true}, page_call()).size(),
      2u);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(present({.server = "https://v.example", .no_app = true, .quiet = true},
                    "xdg-open https://v.example/s/a#k,1")
                .size(),
            2u);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(Presentation, NoCopiedLineWhenNothingWasCopied) {
  fakes_.add("wl-copy", 1, true);
  present({.server = "https://v.example", .api_key = "k", .no_browser = true});
  EXPECT_EQ(out_.str(), "");
  present({.server = "https://v.example", .no_app = true, .no_browser = true});
  EXPECT_EQ(out_.str(), "");
}

TEST_F(Presentation, CliModeOpensTheLinkAndWritesTheFile) {
  env_.desktop_url_file = (home_ / "custom-url").string();
  const auto calls = present({.server = "http://localhost:8080", .no_app = true},
                             "xdg-open https://v.example/s/a#k,1");
  EXPECT_THAT(calls, UnorderedElementsAre("xdg-open https://v.example/s/a#k,1", "wl-copy"));
  EXPECT_EQ(fakes_.saved_stdin("wl-copy"), "https://v.example/s/w#k");
  EXPECT_EQ(out_.str(), copied_line);
  expect_link_file(home_ / "custom-url");
}

TEST_F(Presentation, CliModeWithARemoteServerWritesToHome) {
  env_.desktop_url_file = (home_ / "custom-url").string();
  env_.vlx_port = "3";
  env_.vlx_ts_host = "box";  // applies only with a local server
  const auto calls =
      present({.server = "https://v.example", .no_app = true, .no_browser = true, .no_copy = true});
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(out_.str(), "");
  expect_link_file(home_ / ".velto-desktop-url");
  EXPECT_FALSE(fs::exists(home_ / "custom-url"));
}

TEST_F(Presentation, CliModeCopiesTheMobileLinkForALocalServer) {
  session_ = {.link = "http://localhost:3000/s/r#k",
              .writer_link = "http://localhost:3000/s/w#k",
              .admin_link = "http://localhost:3000/s/a#k"};
  env_.vlx_ts_host = "box";
  env_.vlx_port = "2";
  const auto calls = present({.server = "http://localhost:3000", .no_app = true},
                             "xdg-open http://localhost:3000/s/a#k");
  EXPECT_THAT(calls, UnorderedElementsAre("xdg-open http://localhost:3000/s/a#k", "wl-copy"));
  EXPECT_EQ(fakes_.saved_stdin("wl-copy"), "https://box:445/s/w#k");
  // The banner already showed the admin link for this host, so no Mobile line.
  EXPECT_EQ(out_.str(),
            "  \x1b[32m\u279c\x1b[0m  \x1b[38;5;8mMobile URL copied to clipboard\x1b[0m\n\n");
  EXPECT_EQ(written_, home_ / ".velto-desktop-url-2");

  // An empty VLX_TS_HOST names no host: the local link is copied, as the banner showed it.
  env_.vlx_ts_host = "";
  present({.server = "http://localhost:3000", .no_app = true, .no_browser = true});
  EXPECT_EQ(fakes_.saved_stdin("wl-copy"), "http://localhost:3000/s/w#k");
  EXPECT_EQ(out_.str(), copied_line);
}

TEST_F(Presentation, OnlyWebLinksReachTheBrowserAndTheUrlFile) {
  struct Case {
    std::string link;
    bool opened;
  } cases[] = {
      {"https://v.example/s/a#k,1", true},
      {"HTTPS://v.example/s/a#k,1", true},
      {"http://localhost:3000/s/a#k,1", true},
      {"http://127.0.0.1/s/a#k,1", true},
      {"http://[::1]:3000/s/a#k,1", true},
      {"file:///etc/passwd#k,1", false},
      {"smb://files.example/share#k,1", false},
      {"javascript:alert(1)#k,1", false},
      {"https:v.example/s/a#k,1", false},
      {"http://v.example/s/a#k,1", false},
      {"http://localhost.evil.example/s/a#k,1", false},
      {"http://localhost@evil.example/s/a#k,1", false},
      {"http://[::1].evil.example/s/a#k,1", false},
  };
  const fs::path url_file = home_ / ".velto-desktop-url";
  for (const auto& c : cases) {
    for (const bool no_app : {false, true}) {
      SCOPED_TRACE(c.link + (no_app ? " without the app" : " with the app"));
      session_.admin_link = c.link;
      fs::remove(url_file);
      const std::string browser_call = no_app ? "xdg-open " + c.link : page_call();
      const auto calls = present({.server = "https://v.example", .api_key = "k", .no_app = no_app},
                                 c.opened ? std::optional(browser_call) : std::nullopt);
      if (c.opened) {
        EXPECT_THAT(calls, UnorderedElementsAre(browser_call, "wl-copy"));
        EXPECT_EQ(read_all(url_file), c.link);
        EXPECT_EQ(err_.str(), "");
      } else {
        // The clipboard still gets the copy link, which the user sees before using it.
        EXPECT_THAT(calls, ElementsAre("wl-copy"));
        EXPECT_FALSE(fs::exists(url_file));
        EXPECT_EQ(err_.str(),
                  "warning: the session link is neither https nor http to this machine, so it "
                  "is not opened\n");
      }
      EXPECT_EQ(out_.str(), copied_line);
      EXPECT_EQ(written_, url_file);
    }
  }
}

TEST_F(Presentation, AClipboardCommandThatNeverEndsIsGivenUp) {
  fakes_.remove("wl-copy");
  const fs::path pid_file = home_ / "xclip.pid";
  fakes_.add_script("xclip", "/bin/cat > '" + (fakes_.bin() / "xclip.stdin").string() +
                                 "'\necho $$ > '" + pid_file.string() + "'\nexec /bin/sleep 600");
  auto presented = std::async(std::launch::async, [&] {
    return present({.server = "https://v.example", .no_app = true, .no_browser = true});
  });
  if (presented.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // End the command so that the test itself ends.
    ::kill(std::stoi(read_all(pid_file)), SIGKILL);
    presented.wait();
    FAIL() << "the presentation waited for a clipboard command that does not end";
  }
  EXPECT_THAT(presented.get(), ElementsAre("xclip -selection clipboard"));
  EXPECT_EQ(fakes_.saved_stdin("xclip"), "https://v.example/s/w#k");
  // Given up on, so not counted as copied.
  EXPECT_EQ(out_.str(), "");
}

#endif

}  // namespace
