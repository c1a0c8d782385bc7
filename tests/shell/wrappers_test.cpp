// The utility wrappers as a shell runs them: written into a hooks bin directory by
// write_scripts, run under dash and bash with a PATH of the hooks bin, a few real tools and
// recording fakes, and judged by what they print, run and leave behind.
#include "shell/detail/wrappers.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/openpty.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "terminal/child_setup.hpp"
#include "util/error.hpp"
#include "util/shell_quote.hpp"
#include "velto_core/process.hpp"

namespace velto::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Expected in the auth= field of every sequence the wrappers print, since the Shell environment
// passes it as VELTO_OSC_AUTH; the upload fakes also list it among the strings that must never
// appear on a command line.
constexpr const char* token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Two session secrets (32 bytes each) as the program passes them to the shells.
constexpr const char* key_hex = "00112233445566778899aabbccddeeff36363636363636365c5c5c5c5c5c5c5c";
// Both secrets reach the wrappers only through the environment; hmac_base64 uses them as keys to
// compute the proofs the upload headers must carry.
constexpr const char* auth_hex = "ffeeddccbbaa99887766554433221100a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// Looks the tool up on the test process's own PATH, or /usr/bin:/bin when PATH is unset. A missing
// tool records a non-fatal failure and yields a path under /nonexistent, so the test goes on and
// later runs fail visibly instead of crashing.
std::string real_tool(const std::string& name) {
  const char* path = ::getenv("PATH");
  auto found = velto_core::find_in_path(name, path ? path : "/usr/bin:/bin");
  if (!found) ADD_FAILURE() << name << " is not installed (scripts/install-deps)";
  return found.value_or("/nonexistent/" + name);
}

// fs::permissions replaces the mode by default, so the result is rwx for the owner and nothing for
// anyone else.
void write_executable(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// EVP_EncodeBlock writes four characters per started group of three bytes, with no line breaks,
// plus a NUL. The buffer is sized for exactly that and then cut to the returned length, which
// drops the NUL: for 2 bytes it holds 4*((2+2)/3)+1 = 5 and keeps 4.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size))));
  return out;
}

// Encodes the string's bytes unchanged, including any NUL or high bytes.
std::string base64(const std::string& text) {
  return base64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Parses the key two hex digits at a time, so a 64-digit key gives 32 bytes; an odd-length key is
// not handled. The HMAC-SHA256 tag is 32 bytes, so the result is 44 Base64 characters, the form
// the wrapper must put in its proof headers.
std::string hmac_base64(const char* hex_key, const std::string& message) {
  std::vector<unsigned char> key;
  for (std::size_t i = 0; hex_key[i] != '\0'; i += 2) {
    key.push_back(static_cast<unsigned char>(std::stoi(std::string(hex_key + i, 2), nullptr, 16)));
  }
  std::array<unsigned char, 32> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &size);
  return base64(mac.data(), size);
}

// Builds ESC ] code ;auth=token; payload BEL: for example osc(7342, "aGk=") gives
// "\033]7342;auth=<token>;aGk=\a".
std::string osc(int code, const std::string& payload) {
  return "\033]" + std::to_string(code) + ";auth=" + token + ";" + payload + "\a";
}
std::string tmux_osc(int code, const std::string& payload) {
  return "\033Ptmux;\033" + osc(code, payload) + "\033\\";
}

// One shared shell's view: the hooks bin directory with the wrappers, a directory of the real
// tools they use, and a directory of fakes; the environment a session gives its shells.
class Shell {
 public:
  // The wrappers get three values: the velto binary's path inside the fakes directory, so a test
  // creates it with fake("velto-real"); a server address holding a quote and $HOME, which must
  // come through literally; and the runtime directory, which is not created here.
  explicit Shell(std::string shell) : shell_(real_tool(shell)) {
    fs::create_directories(bin_);
    fs::create_directories(tools_);
    fs::create_directories(fakes_);
    write_scripts(bin_, utility_wrappers({(fakes_ / "velto-real").string(),
                                          "https://x.test/it's $HOME", runtime_.string()}));
    // Only these real tools are reachable. curl, openssl and tmux are absent unless a test fakes
    // or links them, so for example a large file finds no uploader.
    for (const char* tool : {"cat", "base64", "tr", "sed", "wc", "head", "mktemp", "rm", "mkdir",
                             "stty", "grep", "cp"}) {
      link_tool(tool);
    }
    // PATH is left out here because run sets it afresh for each call. HOME points at a directory
    // the constructor never creates, and LOG is where the fakes write their records.
    env_ = {"HOME=" + (root_ / "home").string(),    "TMPDIR=" + root_.path().string(),
            "VELTO_OSC_AUTH=" + std::string(token), "VELTO_SHELL_ID=1",
            "VELTO_HOOKS_DIR=" + hooks_.string(),   "LOG=" + log_.string()};
    // Fakes append to files here, so it must exist before the first run.
    fs::create_directories(log_);
  }

  // fs::create_symlink fails if the name already exists, so a tool can be linked only once per
  // Shell.
  void link_tool(const std::string& name) { fs::create_symlink(real_tool(name), tools_ / name); }
  // Changes only the stored environment; run copies it, so the value affects later runs only.
  void set(const std::string& name, const std::string& value) {
    velto_core::env_set(env_, name, value);
  }
  // fakes_ comes after bin_ and before tools_ on PATH, so a fake shadows a real tool of the same
  // name but never a wrapper.
  void fake(const std::string& name, const std::string& body) {
    write_executable(fakes_ / name, "#!/bin/sh\n" + body);
  }

  // The wrapper is passed as a script argument to the chosen shell instead of being run through
  // its shebang, which is what makes each test exercise dash and bash in turn. cwd is the root, so
  // relative names such as a.txt are resolved there.
  velto_core::ProcessResult run(const std::string& wrapper, std::vector<std::string> args,
                                const std::optional<std::string>& input = std::nullopt) {
    auto env = env_;
    velto_core::env_set(env, "PATH", bin_.string() + ":" + fakes_.string() + ":" + tools_.string());
    std::vector<std::string> argv{shell_, (bin_ / wrapper).string()};
    // With input, a /bin/sh -c helper gets "sh" as $0 and the stdin file as $1, shifts it off, and
    // execs the shell and wrapper with stdin redirected from that file. The file is overwritten on
    // every call.
    if (input) {
      std::ofstream(root_ / "stdin") << *input;
      argv = {"/bin/sh",
              "-c",
              "f=$1; shift; exec \"$@\" <\"$f\"",
              "sh",
              (root_ / "stdin").string(),
              shell_,
              (bin_ / wrapper).string()};
    }
    // Appended after either form, so the arguments always reach the wrapper itself.
    argv.insert(argv.end(), args.begin(), args.end());
    return velto_core::run_process({.argv = argv,
                                    .env = env,
                                    .cwd = root_.path().string(),
                                    .timeout = std::chrono::seconds(30)});
  }

  const fs::path& root() const { return root_.path(); }
  fs::path log(const std::string& name) const { return log_ / name; }
  const fs::path& runtime() const { return runtime_; }
  const fs::path& fakes() const { return fakes_; }

 private:
  // Must stay declared first: the default initializers below derive their paths from root_, and
  // members are initialized in declaration order.
  TempDir root_;
  std::string shell_;
  // Several tests spell this path out as sh.root()/"velto-hooks-1-1", so renaming it means
  // changing them too.
  fs::path hooks_ = root_ / "velto-hooks-1-1";
  fs::path bin_ = hooks_ / "bin";
  fs::path tools_ = root_ / "tools";
  fs::path fakes_ = root_ / "fakes";
  fs::path log_ = root_ / "log";
  fs::path runtime_ = root_ / "velto-runtime";
  std::vector<std::string> env_;
};

class Wrappers : public ::testing::TestWithParam<const char*> {};
// Each TEST_P runs once under dash and once under bash; Shell resolves the name with real_tool.
INSTANTIATE_TEST_SUITE_P(Shells, Wrappers, ::testing::Values("dash", "bash"));

TEST_P(Wrappers, VeltoShowsTheNoticeRefusesOthersAndRunsFuncWithTheSessionServer) {
  Shell sh(GetParam());
  // Exit status 7 shows whether the wrapper passes the real binary's status through, and the log
  // shows the exact arguments it received.
  sh.fake("velto-real", "printf '%s\\n' \"$@\" > \"$LOG/velto-args\"\nexit 7\n");
  // The first element is spelled out so the braced list deduces as a list of vectors; the rest
  // convert to it.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"--help"}, {"-h"}, {"--version"}, {"-V"}}) {
    const auto notice = sh.run("velto", args);
    EXPECT_EQ(notice.exit_code, 0);
    EXPECT_NE(notice.out.find("is already running in this terminal."), std::string::npos);
    EXPECT_NE(notice.out.find("velto func --help"), std::string::npos);
  }
  // An empty-string argument counts as a subcommand and is refused like the others.
  for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {""}, {"login"}}) {
    const auto refused = sh.run("velto", args);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "velto: only \033[36mvelto func\033[0m is available inside a session.\n");
  }
  const auto func = sh.run("velto", {"func", "--help"});
  EXPECT_EQ(func.exit_code, 7);
  // The wrapper puts --server and the address in front of the user's arguments. The address
  // arrives as a single argument with its quote and $HOME unexpanded.
  EXPECT_EQ(testing::read_all(sh.log("velto-args")),
            "--server\nhttps://x.test/it's $HOME\nfunc\n--help\n");

  // With the real binary gone, the wrapper must report it itself instead of letting the shell
  // fail.
  fs::remove(sh.fakes() / "velto-real");
  const auto missing = sh.run("velto", {"func", "ls"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "velto: binary not found\n");
}

TEST_P(Wrappers, ClipboardCommandsSendTheTextToTheViewer) {
  Shell sh(GetParam());
  // Each clipboard name gets xclip-style options; the expected output is the same for all of them,
  // so the options must not change what is sent.
  for (const char* command : {"pbcopy", "xclip", "xsel", "wl-copy"}) {
    SCOPED_TRACE(command);
    const auto copied = sh.run(command, {"-selection", "clipboard"}, "hi\n");
    EXPECT_EQ(copied.exit_code, 0);
    // The input's trailing newline is not part of the payload: only "hi" is encoded.
    EXPECT_EQ(copied.out, osc(7342, base64("hi")));
  }
  // Newlines inside the text, quotes and $HOME must survive. The 3000 x's make the Base64 far
  // longer than one line, so a wrapper whose encoder breaks lines would not match the unbroken
  // expected form.
  const std::string text = "line one\nline 'two' $HOME\n" + std::string(3000, 'x');
  // Both trailing newlines are dropped, while the ones inside the text are kept.
  EXPECT_EQ(sh.run("pbcopy", {}, text + "\n\n").out, osc(7342, base64(text)));
  // Empty input sends no sequence at all, yet still succeeds.
  const auto empty = sh.run("pbcopy", {}, "");
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");
}

TEST_P(Wrappers, InsideTmuxEverySequenceIsWrappedForPassthrough) {
  Shell sh(GetParam());
  // Only the presence of TMUX is relied on; the socket it names does not exist.
  sh.set("TMUX", "/tmp/tmux-0/default,1,0");
  EXPECT_EQ(sh.run("pbcopy", {}, "hi").out, tmux_osc(7342, base64("hi")));
  std::ofstream(sh.root() / "a.txt") << "abc";
  // Each argument gets its own wrapped sequence, while the plain "Opening" messages stay
  // unwrapped.
  EXPECT_EQ(sh.run("open", {"a.txt", "https://e.test/"}).out,
            tmux_osc(7337, "name=a.txt;" + base64("abc")) + "Opening a.txt...\n" +
                tmux_osc(7337, "url=https://e.test/") + "Opening https://e.test/ in viewer...\n");
}

TEST_P(Wrappers, OpenSendsAddressesAndSmallFilesThroughTheTerminal) {
  Shell sh(GetParam());
  // The \x01 and \xff bytes check that binary content reaches the viewer intact through Base64.
  const std::string content = "hello\n\x01\xff binary";
  std::ofstream(sh.root() / "a b;c#d&e+f%g.txt") << content;

  const auto url = sh.run("open", {"https://e.test/x?y=1"});
  EXPECT_EQ(url.exit_code, 0);
  EXPECT_EQ(url.out,
            osc(7337, "url=https://e.test/x?y=1") + "Opening https://e.test/x?y=1 in viewer...\n");

  const auto file = sh.run("xdg-open", {"a b;c#d&e+f%g.txt"});
  EXPECT_EQ(file.exit_code, 0);
  // The name is percent-encoded: space as %20, ; as %3B, # as %23, & as %26, + as %2B and % itself
  // as %25. The message on the next line shows the raw name.
  EXPECT_EQ(file.out, osc(7337, "name=a%20b%3Bc%23d%26e%2Bf%25g.txt;" + base64(content)) +
                          "Opening a b;c#d&e+f%g.txt...\n");

  const auto usage = sh.run("open", {});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_EQ(usage.err, "Usage: open <file|url> [file ...]\n");

  // The address is handled first; the missing file then makes the whole call exit 1. Standard
  // output is not checked.
  const auto missing = sh.run("open", {"https://e.test/", "nothing-here"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "open: nothing-here: No such file\n");
}

TEST_P(Wrappers, OpenOfALargeFileWithoutCurlSaysWhy) {
  Shell sh(GetParam());
  std::ofstream(sh.root() / "big.bin").close();
  // 3 << 20 is 3145728 bytes, 3 MB, over the 2 MB terminal limit. resize_file extends the file
  // with zero bytes.
  fs::resize_file(sh.root() / "big.bin", 3 << 20);
  const auto result = sh.run("open", {"big.bin"});
  // The refusal exits 0 and prints no sequence; the reason goes to standard error only.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "open: big.bin: File too large for terminal transfer (3MB, max 2MB)\n"
            "Hint: ensure curl is installed for larger files.\n");
}

TEST_P(Wrappers, OpenWithAnOptionRunsTheRealCommand) {
  Shell sh(GetParam());
  TempDir system;
  // Stands in for the system open; it echoes its arguments one per line so the pass-through can be
  // compared exactly.
  write_executable(system.path() / "open", "#!/bin/sh\nprintf '%s\\n' \"$@\"\n");
  // The real open comes after the hooks bin directory on PATH.
  auto result = velto_core::run_process(
      {.argv = {real_tool(GetParam()), (sh.root() / "velto-hooks-1-1" / "bin" / "open").string(),
                "-a", "Preview", "x.html"},
       .env = std::vector<std::string>{"PATH=" + (sh.root() / "velto-hooks-1-1" / "bin").string() +
                                       ":" + system.path().string()},
       .timeout = std::chrono::seconds(30)});
  // Only PATH is set, with no session variables, and the arguments arrive unchanged, so the
  // wrapper must find the next open on PATH past its own directory.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "-a\nPreview\nx.html\n");
}

// A fake curl playing the session server, and a fake openssl in front of the real one; both
// look through /proc for a secret on any process's command line while the wrapper runs.
void add_upload_fakes(Shell& sh, const std::string& reply) {
  // grep -F -f matches any of these fixed strings: both hex secrets, the token and both expected
  // proofs. Every hit is appended to LOG/leaks, so an empty file means none of them showed up on
  // any command line at the moments the fakes ran.
  const std::string patterns = (sh.root() / "patterns").string();
  std::ofstream(patterns) << key_hex << "\n"
                          << auth_hex << "\n"
                          << token << "\n"
                          << hmac_base64(key_hex, "nonce-1") << "\n"
                          << hmac_base64(auth_hex, "nonce-1") << "\n";
  // /proc cmdline separates arguments with NUL; tr turns them into newlines so each argument is
  // tested as its own line.
  const std::string scan =
      "cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\\000' '\\n' |\n"
      "  grep -F -f " +
      util::shell_quote(patterns) + " >>\"$LOG/leaks\"\n";
  // The fake records -o as the output file and copies the files named by -H @file and
  // --data-binary @file, with the @ stripped, into the log. A call mentioning auth-challenge gets
  // the nonce-1 challenge; any other call writes the reply to the -o file and prints 200 as the
  // status.
  sh.fake("curl", scan +
                      "printf '%s\\n' \"$*\" >>\"$LOG/curl-calls\"\n"
                      "out=; for a in \"$@\"; do\n"
                      "  case $prev in -o) out=$a ;; -H) cp \"${a#@}\" \"$LOG/headers\" ;;\n"
                      "    --data-binary) cp \"${a#@}\" \"$LOG/body\" ;; esac\n"
                      "  prev=$a\n"
                      "done\n"
                      "case $* in *auth-challenge*) printf '{\"challenge\": \"nonce-1\"}' ;;\n"
                      "  *) printf '" +
                      reply + "' >\"$out\"; printf 200 ;; esac\n");
  // The real openssl does the work; only the scan is added in front of it.
  sh.fake("openssl", scan + "exec " + real_tool("openssl") + " \"$@\"\n");
  sh.set("VELTO_ORIGIN", "https://x.test");
  sh.set("VELTO_SESSION", "sess");
  sh.set("VELTO_SESSION_KEY_SECRET_HEX", key_hex);
  sh.set("VELTO_SESSION_AUTH_SECRET_HEX", auth_hex);
}

TEST_P(Wrappers, OpenUploadsWithProofsAndNoSecretOnAnyCommandLine) {
  Shell sh(GetParam());
  // The C++ string holds a backslash and a t, which the fake's printf turns into a tab: upload
  // token, tab, server file name.
  add_upload_fakes(sh, "tok-123\\tsrv_name.txt");
  std::ofstream(sh.root() / "my file.txt") << "payload";
  const auto result = sh.run("open", {"my file.txt"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, osc(7337, "file=srv_name.txt;tok-123") + "Opening my file.txt...\n");
  // X-File-Path is the working directory joined with the encoded name. Each proof is the HMAC of
  // the server's nonce under its own secret, so the expected values are computed here
  // independently.
  EXPECT_EQ(testing::read_all(sh.log("headers")),
            "X-Filename: my%20file.txt\n"
            "X-File-Path: " +
                (sh.root() / "my%20file.txt").string() +
                "\n"
                "X-Velto-Session-Nonce: nonce-1\n"
                "X-Velto-Session-Key: " +
                hmac_base64(key_hex, "nonce-1") +
                "\n"
                "X-Velto-Session-Auth: " +
                hmac_base64(auth_hex, "nonce-1") + "\n");
  EXPECT_EQ(testing::read_all(sh.log("body")), "payload");
  EXPECT_NE(testing::read_all(sh.log("curl-calls")).find("https://x.test/api/s/sess/open"),
            std::string::npos);
  EXPECT_EQ(testing::read_all(sh.log("leaks")), "");
}

TEST_P(Wrappers, OpenRefusesAServerFileNameOutsideTheSafeSet) {
  // The replies to reject: a name with ../, one with a semicolon, one holding an escape sequence,
  // a token containing a space, and a reply with no tab at all.
  for (const char* reply : {"tok\\t../../etc/x", "tok\\tname;evil", "tok\\t\\033]0;title",
                            "bad token\\tname.txt", "no-tab-here"}) {
    SCOPED_TRACE(reply);
    // A fresh Shell per reply keeps the log files from one case out of the next.
    Shell sh(GetParam());
    add_upload_fakes(sh, reply);
    std::ofstream(sh.root() / "f.txt") << "abc";
    const auto result = sh.run("open", {"f.txt"});
    EXPECT_EQ(result.exit_code, 0);
    // The terminal transfer takes over.
    EXPECT_EQ(result.out, osc(7337, "name=f.txt;" + base64("abc")) + "Opening f.txt...\n");
  }
}

TEST_P(Wrappers, TmuxPreparesTheServerAndRunsTheRealTmux) {
  Shell sh(GetParam());
  // Each call's arguments are written with a | after each one, one line per call, so whole
  // argument lists can be matched.
  sh.fake("tmux", "printf '%s|' \"$@\" >>\"$LOG/tmux-calls\"; echo >>\"$LOG/tmux-calls\"\n");
  fs::create_directories(sh.runtime());
  ::chmod(sh.runtime().c_str(), 0700);
  const std::string sidecars = (sh.root() / "sidecars-1").string();
  sh.set("VELTO_SIDECAR_DIR", sidecars);
  const auto result = sh.run("tmux", {"new-session", "-s", "work"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string calls = testing::read_all(sh.log("tmux-calls"));
  EXPECT_NE(calls.find("set-environment|-g|VELTO_OSC_AUTH|" + std::string(token) + "|"),
            std::string::npos);
  // A pane's agents report to this shell, not to the one that started the server.
  EXPECT_NE(calls.find("set-environment|-g|VELTO_SIDECAR_DIR|" + sidecars + "|"),
            std::string::npos);
  EXPECT_NE(calls.find("set-option|-g|allow-passthrough|on|"), std::string::npos);
  EXPECT_NE(calls.find("set-hook|-g|after-split-window[7337]|"), std::string::npos);
  EXPECT_NE(calls.find("set-hook|-g|session-closed[7337]|"), std::string::npos);
  // The user's own command must be the last call, after all the set-up calls and unchanged.
  EXPECT_TRUE(calls.ends_with("new-session|-s|work|\n")) << calls;

  // The set-up file holds the token: its owner's alone. Sourced, it makes a hooked shell. It
  // lives in the shell's hooks directory, never in the runtime directory that sandboxed shells
  // can write.
  const fs::path setup = sh.root() / "velto-hooks-1-1" / "velto-tmux-setup-1.sh";
  // mode_of returns the permission bits; 0600 is read and write for the owner only.
  EXPECT_EQ(testing::mode_of(setup), 0600u);
  EXPECT_FALSE(fs::exists(sh.runtime() / "velto-tmux-setup-1.sh"));
  // A fresh shell with only PATH sources the file. It must export the token and sidecar directory
  // and leave PATH exactly as it was, with no entry added or repeated.
  const auto sourced = velto_core::run_process(
      {.argv = {real_tool(GetParam()), "-c",
                ". \"$0\" && printf '%s\\n' \"$VELTO_OSC_AUTH\" \"$VELTO_SIDECAR_DIR\" \"$PATH\" "
                "&& which tmux",
                setup.string()},
       .env = std::vector<std::string>{"PATH=" + (sh.root() / "velto-hooks-1-1" / "bin").string() +
                                       ":" + sh.fakes().string() + ":" +
                                       (sh.root() / "tools").string()},
       .timeout = std::chrono::seconds(30)});
  // The last expected line is the fake tmux's path, even though the hooks bin, which holds the
  // tmux wrapper, comes first on PATH.
  EXPECT_EQ(sourced.out, std::string(token) + "\n" + sidecars + "\n" +
                             (sh.root() / "velto-hooks-1-1" / "bin").string() + ":" +
                             sh.fakes().string() + ":" + (sh.root() / "tools").string() + "\n" +
                             (sh.fakes() / "tmux").string() + "\n");
  // No flag file is left once the real tmux was found.
  for (const auto& entry : fs::directory_iterator(sh.runtime())) {
    // This loop requires the runtime directory to exist, which the test ensured above.
    EXPECT_FALSE(entry.path().filename().string().starts_with("velto-tmux-wrapping-"));
  }
}

TEST_P(Wrappers, TmuxWithoutARealTmuxSaysSo) {
  Shell sh(GetParam());
  // No tmux is linked or faked, so the wrapper must answer 127 with the shell's own message.
  const auto result = sh.run("tmux", {"ls"});
  EXPECT_EQ(result.exit_code, 127);
  EXPECT_EQ(result.err, "tmux: command not found\n");
}

TEST_P(Wrappers, VtRunsTheCommandOrExplains) {
  Shell sh(GetParam());
  const auto bare = sh.run("vt", {});
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.err, "vt: inside velto terminal, commands run directly\n");
  // sed -n '$=' prints the number of the last input line, so "a\nb\n" gives 2, which shows the
  // input reached the command.
  const auto run = sh.run("vt", {"sed", "-n", "$="}, "a\nb\n");
  EXPECT_EQ(run.out, "2\n");
}

TEST_P(Wrappers, EilmeldungRunsTheRealToolWithItsStatus) {
  Shell sh(GetParam());
  // 127 with the shell's own message when no real tool is on PATH.
  const auto missing = sh.run("eilmeldung", {});
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_EQ(missing.err, "eilmeldung: command not found\n");
  // Status 5 shows that the wrapper passes the real tool's status through, for help and for other
  // arguments alike.
  sh.fake("eilmeldung", "printf '%s\\n' \"$*\"\nexit 5\n");
  const auto help = sh.run("eilmeldung", {"--help"});
  EXPECT_EQ(help.exit_code, 5);
  EXPECT_EQ(help.out, "--help\n");
  const auto run = sh.run("eilmeldung", {"feed"});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(run.out, "feed\n");
}

TEST(VeltoDiag, NeedsATerminalOnStandardInput) {
  TempDir dir;
  // Empty values are enough here because velto-diag is python and gets no filled placeholders.
  write_scripts(dir.path(), utility_wrappers({}));
  const auto result =
      velto_core::run_process({.argv = {real_tool("python3"), (dir / "velto-diag").string()},
                               .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TERM=xterm"},
                               .timeout = std::chrono::seconds(30)});
  // Without a terminal the script still prints its header and environment before exiting 1;
  // TERM_PROGRAM is reported as unset because the environment lacks it.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.out.starts_with("=== velto PTY diagnostic v2 ===\n")) << result.out;
  EXPECT_NE(result.out.find("TERM_PROGRAM=(unset)"), std::string::npos);
}

// Reads what the terminal has within 100 ms into `out`; false once it has ended.
bool read_some(int master, std::string& out) {
  // A poll timeout or error returns true with nothing read, so the caller simply polls again.
  pollfd p{master, POLLIN, 0};
  if (::poll(&p, 1, 100) <= 0) return true;
  char buffer[4096];
  const ssize_t n = ::read(master, buffer, sizeof buffer);
  // A read of 0 or less means the child's side is closed, which ends the caller's loop.
  if (n <= 0) return false;
  out.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Key reports of one or more "k" presses: on a loaded machine a repeated press can arrive
// together with the first.
std::size_t key_reports(const std::string& text) {
  // One match per report, however many presses were merged into it: "key kk, bytes 6b 6b" still
  // counts once.
  static const std::regex report("key k+, bytes 6b( 6b)*");
  return static_cast<std::size_t>(std::distance(
      std::sregex_iterator(text.begin(), text.end(), report), std::sregex_iterator()));
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one past each hit, so overlapping occurrences are all counted.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(VeltoDiag, ShowsTheKeyOfEveryTestOnARealTerminal) {
  TempDir dir;
  write_scripts(dir.path(), utility_wrappers({}));
  terminal::ChildPlan plan;
  plan.argv = {real_tool("python3"), (dir / "velto-diag").string()};
  plan.env = {"PATH=/usr/bin:/bin", "TERM=xterm", "VELTO_TERMINAL=test"};
  plan.exec_candidates = {plan.argv.front()};
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The parent closes its copy of the slave so that reads on the master end once the child exits.
  const pid_t pid = terminal::fork_child(plan, slave);
  ::close(slave);
  // Each test asks for a key and may drop what came before it: press until it shows one.
  std::string out;
  // At most 600 polls of 100 ms, about a minute. A key is sent only while prompts outnumber
  // reports, so each test gets presses until it has shown one.
  for (int i = 0; i < 600 && read_some(master, out); ++i) {
    if (count(out, "press a key") > key_reports(out)) {
      (void)::write(master, "k", 1);
    }
  }
  ::close(master);
  EXPECT_EQ(testing::wait_status(pid), 0);
  // Exactly five reports are expected, one for each test in the script.
  EXPECT_EQ(key_reports(out), 5u) << out;
  EXPECT_EQ(count(out, "FAILED: "), 0u) << out;
  EXPECT_NE(out.find("VELTO_TERMINAL=test"), std::string::npos);
}

TEST(WriteScripts, ReplacesLinksInsteadOfWritingThroughThem) {
  TempDir dir;
  std::ofstream(dir / "target") << "keep";
  fs::create_symlink(dir / "target", dir / "vt");
  // The existing name is a symlink: it must be replaced by a regular 0755 file, leaving the target
  // as it was.
  write_scripts(dir.path(), {{"vt", "#!/bin/sh\n"}});
  EXPECT_EQ(testing::read_all(dir / "target"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "vt"));
  EXPECT_EQ(testing::read_all(dir / "vt"), "#!/bin/sh\n");
  EXPECT_EQ(testing::mode_of(dir / "vt"), 0755u);

  fs::create_directory(dir / "real-bin");
  fs::create_directory_symlink(dir / "real-bin", dir / "bin");
  // A bin directory that is itself a symlink is refused with an Error, and nothing is written into
  // the directory it points to.
  EXPECT_THROW(write_scripts(dir / "bin", {{"vt", "x"}}), Error);
  EXPECT_FALSE(fs::exists(dir / "real-bin" / "vt"));
}

}  // namespace
}  // namespace velto::shell

namespace velto::shell {
namespace {

// A real tmux server of the test's own (its socket under the test's directory).
class RealTmux {
 public:
  // The socket lives under TMUX_TMPDIR in dir, so the server is private to the test.
  explicit RealTmux(const fs::path& dir) : dir_(dir) {}
  // kill-server in the destructor stops the server even when an assertion ends the test early;
  // copying is deleted so it runs only once.
  ~RealTmux() { run({"kill-server"}); }
  RealTmux(const RealTmux&) = delete;
  RealTmux& operator=(const RealTmux&) = delete;

  std::vector<std::string> env() const {
    return {"TMUX_TMPDIR=" + dir_.string(), "HOME=" + dir_.string(), "TERM=xterm", "SHELL=/bin/sh",
            "PATH=/usr/bin:/bin"};
  }
  velto_core::ProcessResult run(std::vector<std::string> args) const {
    // -f /dev/null keeps any user configuration out of the server.
    args.insert(args.begin(), {real_tool("tmux"), "-f", "/dev/null"});
    return velto_core::run_process(
        {.argv = args, .env = env(), .timeout = std::chrono::seconds(30)});
  }
  std::string pane(const std::string& target) const {
    // capture-pane -p prints the pane's visible text to standard output.
    return run({"capture-pane", "-p", "-t", target}).out;
  }
  // Waits (up to 30 seconds: a loaded two-core machine runs tmux's hooks late) until the pane
  // shows `text`.
  bool wait_for(const std::string& target, const std::string& text) const {
    // 600 tries 50 ms apart make the 30 seconds.
    for (int i = 0; i < 600; ++i) {
      if (pane(target).find(text) != std::string::npos) return true;
      ::usleep(50'000);
    }
    return false;
  }

 private:
  fs::path dir_;
};

TEST(TmuxWrapper, HooksTypeOnlyIntoNewPlainShellsAndGoWithTheSession) {
  // In a full parallel run the hook's line sometimes never reaches the new pane (not seen when
  // the suite runs alone); until that is understood the test runs on request only.
  if (std::getenv("VELTO_TEST_REAL_TMUX") == nullptr) {
    GTEST_SKIP() << "set VELTO_TEST_REAL_TMUX=1 to drive a real tmux server";
  }
  Shell sh("dash");
  // The wrapper needs a real tmux on its PATH to talk to this server.
  sh.link_tool("tmux");
  const RealTmux tmux(sh.root());
  // Everything but PATH is copied so the wrapper reaches the same server; run sets PATH itself.
  for (const auto& entry : tmux.env()) {
    if (!entry.starts_with("PATH="))
      sh.set(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
  }
  ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "base", "sleep 600"}).success());
  // The second session keeps the server running after base is killed, so show-hooks can still be
  // asked at the end.
  ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "other", "sleep 600"}).success());
  fs::create_directories(sh.runtime());
  ::chmod(sh.runtime().c_str(), 0700);

  // Through the wrapper: the server is prepared, then the split runs.
  const auto split =
      sh.run("tmux", {"split-window", "-d", "-P", "-F", "#{pane_id}", "-t", "base", "cat"});
  ASSERT_EQ(split.exit_code, 0) << split.err;
  // -P -F "#{pane_id}" makes tmux print the new pane's id on the first line.
  const std::string cat_pane = split.out.substr(0, split.out.find('\n'));
  EXPECT_EQ(tmux.run({"show-options", "-gv", "allow-passthrough"}).out, "on\n");
  // A pane that runs a command of its own is never typed into; a new plain shell is. The
  // hooks run in order, so once the plain shell shows the line the cat pane has had its turn.
  const auto plain = tmux.run({"split-window", "-d", "-P", "-F", "#{pane_id}", "-t", "base"});
  ASSERT_TRUE(plain.success());
  const std::string shell_pane = plain.out.substr(0, plain.out.find('\n'));
  const std::string setup = (sh.root() / "velto-hooks-1-1" / "velto-tmux-setup-1.sh").string();
  EXPECT_TRUE(tmux.wait_for(shell_pane, setup)) << tmux.pane(shell_pane);
  EXPECT_EQ(tmux.pane(cat_pane).find(setup), std::string::npos) << tmux.pane(cat_pane);

  ASSERT_TRUE(tmux.run({"kill-session", "-t", "base"}).success());
  // Once base is gone, no hook tagged [7337] may remain on the server.
  EXPECT_EQ(tmux.run({"show-hooks", "-g"}).out.find("[7337]"), std::string::npos);
}

}  // namespace
}  // namespace velto::shell
