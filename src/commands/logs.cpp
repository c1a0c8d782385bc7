#include "commands/logs.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <system_error>
#include <type_traits>
#include <variant>

#include "diagnostic/store.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/json_depth.hpp"
#include "util/safe_file.hpp"
#include "velto_core/utf8.hpp"

namespace velto::commands {

namespace fs = std::filesystem;
using diagnostic::DiagnosticEvent;
using diagnostic::DiagnosticLog;
using diagnostic::max_events;
using diagnostic::now_millis;

namespace {

using console::paint;

void print_line(std::ostream& out, std::string_view mark, std::string_view mark_sgr,
                std::string_view text) {
  out << "  " << paint(mark_sgr, mark) << "  " << text << '\n';
}

void run_export(DiagnosticLog& log, const std::optional<fs::path>& output, std::ostream& out,
                const LogsOptions& options) {
  // What is read is what is exported and counted, even when a session writes meanwhile.
  const std::vector<DiagnosticEvent> events = log.recent(max_events);
  if (events.empty()) {
    out << '\n';
    print_line(out, console::mark_info, console::grey, "No diagnostic events to export.");
    out << '\n';
    return;
  }
  const diagnostic::DeviceInfo device = diagnostic::DeviceInfo::collect(options.device_id);
  const std::string file = diagnostic::encrypt_export(
      diagnostic::export_document(device, events, now_millis()), options.recipient_public_key_hex);
  const fs::path path = output ? *output : detail::default_export_path(now_millis());
  // A link or a device at the path (/dev/stdout) is refused: never replaced, never written
  // through.
  util::write_regular_file_atomic(path, file);

  out << '\n';
  print_line(
      out, console::mark_ok, console::green,
      fmt::format("Exported {} events to {}", events.size(), paint(console::cyan, path.string())));
  print_line(out, console::mark_info, console::grey,
             "File is encrypted and can only be read by the velto team.");
  out << '\n';
}

void run_clear(DiagnosticLog& log, std::ostream& out) {
  const std::uint64_t deleted = log.clear();
  out << '\n';
  print_line(out, console::mark_ok, console::green,
             fmt::format("Cleared {} diagnostic events.", deleted));
  out << '\n';
}

void run_status(DiagnosticLog& log, const fs::path& db_path, std::ostream& out) {
  const std::uint64_t count = log.count();
  std::error_code ec;
  std::uintmax_t size = fs::file_size(db_path, ec);
  if (ec) size = 0;

  out << '\n'
      << "  " << paint(console::bold_green, velto_core::program_name) << ' '
      << paint(console::green, "logs status") << "\n\n";
  const auto row = [&](std::string_view label, std::string_view value) {
    print_line(out, console::mark_arrow, console::green,
               fmt::format("{} {}", paint(console::grey, label), value));
  };
  row("Events:   ", fmt::format("{} / {}", count, max_events));
  row("Database: ", paint(console::grey, db_path.string()));
  row("Size:     ", paint(console::grey, detail::format_size(size)));
  out << '\n';
}

// Room for the 64 hex characters of a key and any blanks around them.
constexpr std::size_t max_key_line_bytes = 256;

// The key text given on the command line, or for "-" the first line of `in`, trimmed.
std::string read_key(const std::string& key, std::istream& in) {
  if (key != "-") return key;
  // Read a bounded line, never to the end: standard input may be /dev/zero.
  std::string line;
  line.reserve(max_key_line_bytes);  // no copies of the key left behind by growing
  char c = 0;
  while (in.get(c) && c != '\n') {
    if (line.size() == max_key_line_bytes) {
      OPENSSL_cleanse(line.data(), line.size());
      throw Error("reading private key from standard input",
                  Error(fmt::format("the first line is longer than {} bytes", max_key_line_bytes)));
    }
    line.push_back(c);
  }
  const auto first = line.find_first_not_of(" \t\r\n");
  const auto last = line.find_last_not_of(" \t\r\n");
  std::string trimmed = first == std::string::npos ? "" : line.substr(first, last - first + 1);
  OPENSSL_cleanse(line.data(), line.size());
  if (trimmed.empty()) throw Error("reading private key from standard input: no key given");
  return trimmed;
}

std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = velto_core::utf8_sequence_length(text.substr(i));
    if (n == 0) return i;
    i += n;
  }
  return i;
}

void run_decrypt(const cli::LogsCommand::Decrypt& command, std::istream& in, std::ostream& out) {
  std::string key = read_key(command.key, in);
  std::string plain;
  try {
    plain = diagnostic::decrypt_export(key, command.input);
  } catch (...) {
    OPENSSL_cleanse(key.data(), key.size());
    throw;
  }
  OPENSSL_cleanse(key.data(), key.size());

  if (!velto_core::is_valid_utf8(plain)) {
    throw Error(
        "decrypted payload is not valid UTF-8",
        Error(fmt::format("invalid utf-8 sequence from index {}", first_invalid_utf8(plain))));
  }
  // Anyone can make a file for the team's key: its text reaches the terminal escaped, line by
  // line.
  constexpr console::EscapeOptions as_lines{.keep_line_feeds = true};
  const nlohmann::json doc = util::parse_json_or_discard(plain);
  if (doc.is_discarded()) {
    out << console::escape_control(plain, as_lines) << '\n';
    return;
  }
  const std::string pretty =
      with_context("re-serialising the decrypted document", [&] { return doc.dump(2); });
  out << console::escape_control(pretty, as_lines) << '\n';
}

}  // namespace

void run_logs(const cli::LogsCommand& command, std::ostream& out, std::istream& in,
              const LogsOptions& options) {
  // This process's own events (its start, at least) are written before anything is read or
  // cleared.
  diagnostic::flush_log();
  const fs::path db_path = diagnostic::default_db_path();
  DiagnosticLog log = DiagnosticLog::open(db_path);
  std::visit(
      [&](const auto& sub) {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, cli::LogsCommand::Export>) {
          run_export(log, sub.output, out, options);
        } else if constexpr (std::is_same_v<T, cli::LogsCommand::Clear>) {
          run_clear(log, out);
        } else if constexpr (std::is_same_v<T, cli::LogsCommand::Status>) {
          run_status(log, db_path, out);
        } else {
          run_decrypt(sub, in, out);
        }
      },
      command.value);
}

namespace detail {

std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kib = 1024;
  constexpr std::uint64_t mib = 1024 * 1024;
  if (bytes < kib) return fmt::format("{} B", bytes);
  if (bytes < mib) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / kib);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / mib);
}

fs::path default_export_path(std::int64_t now_ms) {
  return fmt::format("velto-logs-{}.vxl", now_ms / 1000);
}

}  // namespace detail

}  // namespace velto::commands
