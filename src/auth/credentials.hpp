#pragma once
// The account record of this device (server, API key, e-mail, device identity), kept as JSON
// in <user config dir>/velto/credentials, and the rule for which API key a command uses.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto::auth {

struct Credentials {
  std::string server;        // the server address the key belongs to, as given to login
  std::string api_key;       // sent as "X-Velto-Token"
  std::string email;         // "token-auth" for a key stored with `login --token`
  std::string device_id;     // "dev_" + 16 alphanumerics
  std::string device_token;  // 32 alphanumerics, sent as "X-Velto-Device-Token"

  // <user config dir>/velto/credentials; throws velto::Error "Could not determine config
  // directory" when the platform has none.
  static std::filesystem::path path();

  // Nothing when the file is absent (or its presence cannot be determined). A record without a
  // device id or token gets fresh ones, written back before it is returned. Throws
  // velto::Error when the file cannot be read or is not the record's JSON (a missing field, a
  // field given twice, a value that is not text).
  static std::optional<Credentials> load();

  // Writes the record to path() / `file`: the directory is made private (0700), the file is
  // replaced whole and is 0600 from the start. Empty device fields are stored with fresh
  // values; this object is not changed.
  void save() const;
  void save_to(const std::filesystem::path& file) const;

  // Removes the file, and when it is a link the file it leads to as well (where save() wrote
  // the record); succeeds when there is none. Throws velto::Error "removing <path>: <cause>".
  static void remove();

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

std::string new_device_id();
std::string new_device_token();

// The API key for an interactive session on `server`: the explicit key (even empty), else a
// non-empty VELTO_TOKEN, else the stored key when `server` is a loopback address or the
// server the key was stored for (never over plain http to another host); else nothing.
std::optional<std::string> resolve_token(const std::optional<std::string>& explicit_key,
                                         std::string_view server);

// Whether the key stored for `stored_server` may be sent to `server`: to a loopback host
// (exactly localhost, 127.0.0.1 or ::1), or to the very address it was stored for (compared
// byte for byte) unless that is plain http.
bool stored_key_allowed(std::string_view server, std::string_view stored_server);

namespace detail {

// The record in its file form: two-space indent, keys in field order, no final newline.
std::string to_json(const Credentials& record);
// Throws velto::Error naming what is wrong with `text`.
Credentials from_json(std::string_view text);

std::optional<std::string> resolve_token(const std::optional<std::string>& explicit_key,
                                         std::string_view server,
                                         const std::optional<std::string>& velto_token_env,
                                         const std::function<std::optional<Credentials>()>& load);

}  // namespace detail

}  // namespace velto::auth
