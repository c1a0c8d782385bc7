#pragma once
// The diagnostic export file (.vxl): the log's events and a short device description in one
// JSON document, encrypted to the support team's P-256 public key.
//
// Layout: "VXL" 0x01 | ephemeral public key (65, SEC1 uncompressed) | nonce (12) |
// AES-256-GCM ciphertext + tag. The AES key is HKDF-SHA256 over the X coordinate of the
// ECDH shared point, with a fixed salt and info.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostic/store.hpp"
#include "velto_core/constants.hpp"

namespace velto::diagnostic {

// Where the account's device id comes from; nothing when there is no usable account.
using DeviceIdSource = std::function<std::optional<std::string>()>;

struct DeviceInfo {
  std::string os;
  std::string arch;
  std::string version;
  std::string hostname;
  std::string device_name;
  std::string device_id;
  std::string shell;

  // Never fails: a missing device id or SHELL becomes "unknown". An empty source, or one
  // that throws, counts as no device id.
  static DeviceInfo collect(const DeviceIdSource& device_id = {});
};

// The export document: compact JSON with keys sorted at every level, events as given (newest
// first). Text that is not UTF-8 is replaced, never an error.
std::string export_document(const DeviceInfo& device, const std::vector<DiagnosticEvent>& events,
                            std::int64_t exported_at);

// The complete file contents for `payload`, encrypted to `recipient_public_key_hex` (130 hex
// digits, an uncompressed P-256 point). Throws velto::Error.
std::string encrypt_export(
    std::string_view payload,
    std::string_view recipient_public_key_hex = velto_core::export_recipient_public_key_hex);

// The document in the export file `input`, opened with the private scalar `private_key_hex`
// (64 hex digits). Throws velto::Error with the reader's texts ("not a valid vlxlog file
// (bad magic or too short)", "decryption failed (wrong key or corrupted file)", ...).
std::string decrypt_export(std::string_view private_key_hex, const std::filesystem::path& input);

}  // namespace velto::diagnostic
