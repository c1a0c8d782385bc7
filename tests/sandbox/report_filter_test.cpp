// Denial reports printed by programs in a sandboxed shell are removed from its output, however
// its reads cut them.
#include "sandbox/report_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::sandbox {
namespace {

// What the viewers get of `pieces`, each the text of one read, filtered as the shell task does:
// held bytes in front of each piece, and a final call once the shell's output ended.
std::string filtered(const std::vector<std::string>& pieces) {
  ReportFilter filter;
  std::string out;
  const auto feed = [&](const std::string& piece, bool final) {
    // Each read's text starts with the bytes the filter held back from earlier reads, so a report
    // cut between reads is seen whole; held() gives their count and copy_held() writes them into
    // the buffer.
    std::string text(filter.held(), '\0');
    filter.copy_held(text.data());
    // The held tail stays within the bound even for "a long run of leading zeros", where 100 zeros
    // follow the introducer.
    EXPECT_LE(text.size(), ReportFilter::max_held);
    text += piece;
    // filter() returns how many leading bytes of text go out; since a report in the middle yields
    // "ab", the kept bytes must sit at the front of text after the call.
    out.append(text.data(), filter.filter(text, final));
  };
  for (const auto& piece : pieces) feed(piece, false);
  // The final call releases what was held: "a\x1b]73" comes out unchanged, while an unterminated
  // report is still dropped.
  feed("", true);
  return out;
}

// Splits on character boundaries only, as decoded reads are cut.
bool char_boundary(const std::string& text, std::size_t at) {
  // A byte of the form 10xxxxxx continues a UTF-8 character, so "\xc3\xa9" cannot be cut after its
  // first byte; the end of the text always counts as a boundary.
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

TEST(ReportFilter, RemovesEveryDenialReportWhereverTheReadsCutIt) {
  const std::string zeros(100, '0');
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain output", "ls\r\n\x1b[31mred\x1b[0m \xc3\xa9t\xc3\xa9\r\n",
       "ls\r\n\x1b[31mred\x1b[0m \xc3\xa9t\xc3\xa9\r\n"},
      {"a forged report", "a\x1b]7338;auth=t;sandbox_denied;shell=1;path=/x\ab", "ab"},
      {"ended by ST", "a\x1b]7338;auth=t;sandbox_denied\x1b\\b", "ab"},
      {"8-bit introducer and ST", "a\u009d7338;auth=t\u009cb", "ab"},
      {"leading zeros", "a\x1b]007338;auth=t\ab", "ab"},
      {"a long run of leading zeros", "a\x1b]" + zeros + "7338;auth=t\ab", "ab"},
      {"no number after the zeros", "\x1b]0;title\a", "\x1b]0;title\a"},
      {"ended by CAN",
       "\x1b]7338;x\x18"
       "b",
       "b"},
      {"ended by SUB",
       "\x1b]7338;x\x1a"
       "b",
       "b"},
      {"another ESC ends it and stays", "\x1b]7338;x\x1b[31mred", "\x1b[31mred"},
      {"a report right after a report", "\x1b]7338;x\x1b]7338;y\ab", "b"},
      {"text of every kind inside", "\x1b]7338;\xc3\xa9\xe2\x94\x80\r\n\u0085z\ab", "b"},
      {"other sequences stay",
       "\x1b]7337;auth=t;open=/x\a\x1b]7342;auth=t;x\a\x1b]7;file://h/p\a\x1b]733;x\a"
       "\x1b]73380;x\a\x1b]7339;x\a\x1bP1$r0m\x1b\\",
       "\x1b]7337;auth=t;open=/x\a\x1b]7342;auth=t;x\a\x1b]7;file://h/p\a\x1b]733;x\a"
       "\x1b]73380;x\a\x1b]7339;x\a\x1bP1$r0m\x1b\\"},
      {"wrapped for tmux", "a\x1bPtmux;\x1b\x1b]7338;auth=t;path=/x\a\x1b\\b",
       "a\x1bPtmux;\x1b\\b"},
      {"wrapped, with the wrapped ST", "\x1bPtmux;\x1b\x1b]7338;x\x1b\x1b\\\x1b\\b",
       "\x1bPtmux;\x1b\\b"},
      {"wrapped after another wrapped sequence", "\x1bPtmux;\x1b\x1b]0;t\a\x1b\x1b]7338;x\a\x1b\\b",
       "\x1bPtmux;\x1b\x1b]0;t\a\x1b\\b"},
      {"wrapped with 8-bit introducers",
       "\u0090tmux;\u009d7338;x\a\u009c"
       "b",
       "\u0090tmux;\u009c"
       "b"},
      {"wrapped, the passthrough ending inside it", "\x1bPtmux;\x1b\x1b]7338;x\x1b\\b",
       "\x1bPtmux;\x1b\\b"},
      {"other wrapped sequences stay", "\x1bPtmux;\x1b\x1b]7337;auth=t\a\x1b\\",
       "\x1bPtmux;\x1b\x1b]7337;auth=t\a\x1b\\"},
      {"a passthrough left by a plain ESC", "\x1bPtmux;x\x1b]7338;y\ab", "\x1bPtmux;xb"},
      {"unterminated at the end", "a\x1b]7338;auth=t;sandbox_denied", "a"},
      {"the start of a sequence at the end", "a\x1b]73", "a\x1b]73"},
      {"a lone ESC at the end", "a\x1b", "a\x1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filtered({c.in}), c.out);
    // Each single cut is tried, at every boundary from 1 to size-1; cuts inside a multibyte
    // character are skipped as no decoded read makes them.
    for (std::size_t at = 1; at < c.in.size(); ++at) {
      if (!char_boundary(c.in, at)) continue;
      EXPECT_EQ(filtered({c.in.substr(0, at), c.in.substr(at)}), c.out) << "cut at " << at;
    }
    std::vector<std::string> characters;
    for (std::size_t at = 0; at < c.in.size();) {
      // A character runs from its lead byte up to the next boundary; the end-of-text check in
      // char_boundary stops the scan at the last character.
      std::size_t end = at + 1;
      while (!char_boundary(c.in, end)) ++end;
      characters.push_back(c.in.substr(at, end - at));
      at = end;
    }
    // Feeding one character per read makes every report span the most reads, so the held state is
    // carried the longest.
    EXPECT_EQ(filtered(characters), c.out) << "a character per read";
  }
}

}  // namespace
}  // namespace velto::sandbox
