// Recognising sandbox refusals in a shell's output.
#include "sandbox/denial.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velto::sandbox {
namespace {

using Path = std::optional<std::string>;

// Builds the expected report: an escape sequence starting with ESC ] and ending with BEL, with the
// token, the shell number and, only when a path was extracted, a path field.
std::string report(std::uint32_t shell, const Path& path) {
  std::string out = "\x1b]7338;auth=tok;sandbox_denied;shell=" + std::to_string(shell);
  if (path) out += ";path=" + *path;
  return out + "\a";
}

// Each line goes to extract_denied_path alone. Only absolute paths ever come back, with
// surrounding white space and quotes trimmed.
TEST(ExtractDeniedPath, Forms) {
  struct Case {
    const char* line;
    Path path;
  };
  const Case cases[] = {
      {"zsh: operation not permitted: /usr/local/bin/tool", "/usr/local/bin/tool"},
      {"zsh: operation not permitted: /x \t", "/x"},
      {"zsh: operation not permitted: /x\u00a0\u3000", "/x"},  // Unicode white space
      {"ls: cannot access '/private/data': Permission denied", "/private/data"},
      {"ls: cannot access  \"/p q\" : Permission denied", "/p q"},
      {"touch: /etc/hosts: Permission denied", "/etc/hosts"},
      {"mkdir: /Volumes/disk/x: Read-only file system", "/Volumes/disk/x"},
      {"cp: cannot create regular file: Permission denied", std::nullopt},
      // Linux: bash and unquoting GNU tools name the path; quoting GNU tools do not.
      {"bash: /etc/x: Permission denied", "/etc/x"},
      {"cat: /root/x: Permission denied", "/root/x"},
      // zsh on Linux: the refusal in lower case, then the path.
      {"zsh: permission denied: /home/u/x", "/home/u/x"},
      {"zsh: read-only file system: /home/u/x ", "/home/u/x"},
      {"zsh:1: permission denied: /x", "/x"},
      {"zsh: permission denied: ./x", std::nullopt},
      {"touch: cannot touch '/etc/x': Permission denied", std::nullopt},
      // Relative paths are never reported.
      {"ls: cannot access 'rel': Permission denied", std::nullopt},
      // The last ": /" before the phrase starts the path.
      {"x: /a: /b/c: Operation not permitted", "/b/c"},
      // An earlier phrase without a path does not hide a later one.
      {"cp: Operation not permitted; rm: /q: Permission denied", "/q"},
      {"nothing to see", std::nullopt},
  };
  // The line is streamed on failure so the failing case shows directly.
  for (const auto& c : cases) EXPECT_EQ(extract_denied_path(c.line), c.path) << c.line;
}

// Shell 7 and token "tok" go into every report, so the expected values are built by report(7,
// ...).
TEST(DetectSandboxDenial, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // "table order wins": "Operation not permitted" is preferred over "Permission denied" even
  // though it comes later. Paths holding ';' or control characters are dropped, so printed text
  // cannot add fields to the report or end its escape early.
  const Case cases[] = {
      {"no phrase", "ls: /x: No such file or directory\n", std::nullopt},
      {"one denial", "touch: /etc/hosts: Permission denied\n", report(7, "/etc/hosts")},
      {"table order wins over position",
       "cat: /a: Permission denied\nrm: /b: Operation not permitted\n", report(7, "/b")},
      {"only lines with the chosen phrase are examined",
       "cat: /a: Permission denied\nOperation not permitted\n", report(7, std::nullopt)},
      {"first extractable path among two denials",
       "rm: cannot remove: Operation not permitted\nrm: /c: Operation not permitted\n"
       "rm: /d: Operation not permitted\n",
       report(7, "/c")},
      {"CRLF lines", "bash: /w: Read-only file system\r\n", report(7, "/w")},
      {"zsh's lower case", "zsh: read-only file system: /w\r\n", report(7, "/w")},
      {"last piece without a line end", "prompt$ \nzsh: operation not permitted: /bin/x",
       report(7, "/bin/x")},
      {"a line without a path", "cp: cannot create regular file: Permission denied\n",
       report(7, std::nullopt)},
      {"GNU quoting", "touch: cannot touch '/etc/x': Permission denied\n", report(7, std::nullopt)},
      {"a path with ';' is left out", "touch: /a;path=/etc/shadow: Permission denied\n",
       report(7, std::nullopt)},
      {"a path with control characters is left out",
       "zsh: operation not permitted: /x\x07\x1b]7338;auth=forged\n", report(7, std::nullopt)},
      {"a path with a C1 control is left out", "zsh: operation not permitted: /x\u009c\n",
       report(7, std::nullopt)},
  };
  for (const auto& c : cases) {
    // The name is streamed on failure to identify the case.
    EXPECT_EQ(detect_sandbox_denial(c.text, 7, "tok"), c.expected) << c.name;
  }
}

// detect_sandbox_denial keeps nothing between calls, so a phrase cut across two reads is found in
// neither. DenialDetector below carries the unfinished line instead.
TEST(DetectSandboxDenial, PhraseSplitAcrossReadsIsMissed) {
  EXPECT_EQ(detect_sandbox_denial("touch: /x: Permission de", 1, "t"), std::nullopt);
  EXPECT_EQ(detect_sandbox_denial("nied\n", 1, "t"), std::nullopt);
}

// A shell's output as its reads cut it: the report names the path however the error line was
// split, and comes once per refused line.
TEST(DenialDetector, AnErrorLineSplitAcrossReadsIsReportedOnceWithItsPath) {
  // The same report with and without the path field, for shell 1 and token "t" as passed to the
  // detector.
  const std::string with_path = "\x1b]7338;auth=t;sandbox_denied;shell=1;path=/x\a";
  const std::string without_path = "\x1b]7338;auth=t;sandbox_denied;shell=1\a";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::optional<std::string>> reports;  // after each read
  };
  // One byte over the carry limit, so the unfinished line is dropped and the phrase arriving next
  // has lost its path.
  const std::string long_line(DenialDetector::max_carried + 1, 'a');
  // A report comes once the refused line is complete, as "newline later" shows: nothing comes
  // until "\n" arrives. In "each refused line once", the first read reports its complete line and
  // carries "cat: /x: Permis", and the second read completes it for one more report.
  const Case cases[] = {
      {"whole", {"cat: /x: Permission denied\n"}, {with_path}},
      {"program apart", {"cat: ", "/x: Permission denied\n"}, {std::nullopt, with_path}},
      {"path apart", {"cat: /x: ", "Permission denied\n"}, {std::nullopt, with_path}},
      {"phrase split", {"cat: /x: Permission de", "nied\n"}, {std::nullopt, with_path}},
      {"newline later", {"cat: /x: Permission denied", "\n$ "}, {std::nullopt, with_path}},
      {"zsh's path apart", {"zsh: permission denied: ", "/x\r\n"}, {std::nullopt, with_path}},
      {"zsh's path cut", {"zsh: permission denied: /", "x\r\n"}, {std::nullopt, with_path}},
      {"each refused line once",
       {"cat: /x: Permission denied\r\ncat: /x: Permis", "sion denied\r\n$ ", "ls\r\n"},
       {with_path, with_path, std::nullopt}},
      {"after other lines",
       {"ok\nline\ncat: /x", ": Permission denied\r\n"},
       {std::nullopt, with_path}},
      {"no carry past a reported line",
       {"cat: /x: Permission denied\n", "more\n"},
       {with_path, std::nullopt}},
      // A line longer than any error message is not carried: the refusal comes without a path.
      {"too long to carry",
       {long_line + "cat: /x", ": Permission denied\n"},
       {std::nullopt, without_path}},
  };
  for (const auto& c : cases) {
    // A fresh detector for each case, so carried text never leaks from one case into the next.
    DenialDetector detector(1, "t");
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_EQ(detector.feed(c.reads[i]), c.reports[i]) << c.name << ", read " << i;
    }
  }
}

// The lines of a shell that failed before its program ran are no refusal to report, and a report
// never names a path no approval could open: printed text cannot stage such an offer.
TEST(DenialDetector, ReportsNoStartFailureAndNoPathThatCouldNeverBeApproved) {
  // /home/u is a home, .ssh is a secret and .bashrc is never writable. These decide which refused
  // paths may appear in a report.
  ProtectedPlaces places;
  places.homes = {"/home/u"};
  places.secrets = {{"/home/u/.ssh", "SSH keys"}};
  places.never_writable = {{"/home/u/.bashrc", "shell start-up file"}};
  const auto with_path = [](const std::string& path) {
    return "\x1b]7338;auth=t;sandbox_denied;shell=1;path=" + path + "\a";
  };
  const std::string without_path = "\x1b]7338;auth=t;sandbox_denied;shell=1\a";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::optional<std::string>> reports;  // after each read
  };
  // Lines from velto or bwrap before anything else is printed are start failures and give no
  // report. The same velto line after "$ ls" comes from a running command and is reported.
  // Secrets, the home itself, /proc and a write to .bashrc are reported without their path, while
  // a read of .bashrc or a file in the home keeps it.
  const Case cases[] = {
      {"the sandbox cannot be applied",
       {"velto: sandbox apply failed: sandbox_init failed: x\r\n",
        "velto: child process failed: EPERM: Operation not permitted\r\n"},
       {std::nullopt, std::nullopt}},
      {"the program cannot be run",
       {"velto: child process failed: EACCES: Permission denied\r\n"},
       {std::nullopt}},
      {"bubblewrap fails",
       {"bwrap: Creating new namespace failed: Operation not permitted\r\n"},
       {std::nullopt}},
      {"printed by a command once the shell runs",
       {"$ ls\r\n", "velto: child process failed: EPERM: Operation not permitted\r\n"},
       {std::nullopt, without_path}},
      {"a key", {"cat: /home/u/.ssh/id_ed25519: Permission denied\r\n"}, {without_path}},
      {"the home", {"ls: cannot access '/home/u': Permission denied\r\n"}, {without_path}},
      {"/proc", {"cat: /proc/1/environ: Permission denied\r\n"}, {without_path}},
      {"a start-up file written",
       {"bash: /home/u/.bashrc: Read-only file system\r\n"},
       {without_path}},
      {"a start-up file read",
       {"cat: /home/u/.bashrc: Permission denied\r\n"},
       {with_path("/home/u/.bashrc")}},
      {"a file of the home",
       {"zsh: read-only file system: /home/u/notes\r\n"},
       {with_path("/home/u/notes")}},
  };
  for (const auto& c : cases) {
    // The places are passed so the detector can leave out paths that no approval could open.
    DenialDetector detector(1, "t", places);
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_EQ(detector.feed(c.reads[i]), c.reports[i]) << c.name << ", read " << i;
    }
  }
}

}  // namespace
}  // namespace velto::sandbox
