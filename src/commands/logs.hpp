#pragma once
// Runs one `velto logs` subcommand: export, clear, status or decrypt.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "cli/logs_grammar.hpp"
#include "diagnostic/export.hpp"
#include "velto_core/constants.hpp"

namespace velto::commands {

struct LogsOptions {
  // The key exports are encrypted to.
  std::string_view recipient_public_key_hex = velto_core::export_recipient_public_key_hex;
  // The account's device id for the export; empty: "unknown".
  diagnostic::DeviceIdSource device_id;
};

// Prints results on `out`; `in` is read only by `decrypt` with the key "-" (the key on the
// first line of standard input, so it stays out of the process list and shell history).
// Every subcommand opens its own connection to the database at default_db_path(). Throws
// velto::Error; nothing is printed on failure.
void run_logs(const cli::LogsCommand& command, std::ostream& out, std::istream& in,
              const LogsOptions& options = {});

namespace detail {

// "1023 B", "1.0 KB", "1.5 MB".
std::string format_size(std::uint64_t bytes);

// velto-logs-<seconds since the epoch>.vxl, in the current directory.
std::filesystem::path default_export_path(std::int64_t now_ms);

}  // namespace detail

}  // namespace velto::commands
