#include "auth/credentials.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "auth/detail/logger.hpp"
#include "log/logging.hpp"
#include "platform/env.hpp"
#include "platform/user_dirs.hpp"
#include "transport/http.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/json_depth.hpp"
#include "util/safe_file.hpp"
#include "velto_core/device.hpp"
#include "velto_core/utf8.hpp"

namespace velto::auth {

namespace fs = std::filesystem;
using util::ascii_lower;

namespace {

// The record is a few hundred bytes; anything this large is not one.
constexpr std::size_t max_file_bytes = 1 << 20;

struct Field {
  const char* key;
  std::string Credentials::*member;
  bool required;
};

// File order of the keys.
constexpr std::array<Field, 5> fields{{
    {"server", &Credentials::server, true},
    {"api_key", &Credentials::api_key, true},
    {"email", &Credentials::email, true},
    {"device_id", &Credentials::device_id, false},
    {"device_token", &Credentials::device_token, false},
}};

// Fills empty device fields; true when something was filled.
bool fill_device_identity(Credentials& record) {
  bool filled = false;
  if (record.device_id.empty()) {
    record.device_id = new_device_id();
    filled = true;
  }
  if (record.device_token.empty()) {
    record.device_token = new_device_token();
    filled = true;
  }
  return filled;
}

[[noreturn]] void fail_errno(const std::string& what, int err) {
  throw Error(what, Error(std::strerror(err)));
}

void remove_file(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    fail_errno(fmt::format("removing {}", file.string()), err);
  }
}

}  // namespace

std::string new_device_id() { return "dev_" + velto_core::rand_alphanumeric(16); }

std::string new_device_token() { return velto_core::rand_alphanumeric(32); }

bool stored_key_allowed(std::string_view server, std::string_view stored_server) {
  // Exact loopback hosts only: a substring test would hand the key to
  // "https://localhost.example.org".
  const auto host = transport::http::http_host(server);
  if (host && transport::http::is_loopback_host(*host)) return true;
  if (server != stored_server) return false;
  // Never in the clear to another machine: every scheme but https connects without TLS.
  return ascii_lower(server.substr(0, 8)) == "https://";
}

namespace detail {

std::string to_json(const Credentials& record) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& field : fields) doc[field.key] = record.*field.member;
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Credentials from_json(std::string_view text) {
  if (!velto_core::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  // A key given twice would leave it open which value counts: refuse the file instead.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  const nlohmann::json::parser_callback_t watch_keys = [&](int, nlohmann::json::parse_event_t event,
                                                           nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      open_objects.emplace_back();
    } else if (event == E::object_end) {
      open_objects.pop_back();
    } else if (event == E::key && !open_objects.empty() &&
               !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  // Says where reading stopped, never what it read there (which may be the key itself).
  const nlohmann::json doc = util::parse_json_text(text, watch_keys);
  if (duplicate) throw Error(fmt::format("duplicate field `{}`", *duplicate));
  if (!doc.is_object()) {
    throw Error(fmt::format("invalid type: {}, expected struct Credentials", doc.type_name()));
  }
  Credentials record;
  for (const auto& field : fields) {
    const auto it = doc.find(field.key);
    if (it == doc.end()) {
      if (field.required) throw Error(fmt::format("missing field `{}`", field.key));
      continue;
    }
    if (!it->is_string()) {
      throw Error(fmt::format("invalid type for field `{}`: {}, expected a string", field.key,
                              it->type_name()));
    }
    record.*field.member = it->get<std::string>();
  }
  return record;
}

std::optional<std::string> resolve_token(const std::optional<std::string>& explicit_key,
                                         std::string_view server,
                                         const std::optional<std::string>& velto_token_env,
                                         const std::function<std::optional<Credentials>()>& load) {
  if (explicit_key) return explicit_key;
  if (velto_token_env && !velto_token_env->empty()) return velto_token_env;
  std::optional<Credentials> stored;
  try {
    stored = load();
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable record is no record here
  }
  if (stored && stored_key_allowed(server, stored->server)) return stored->api_key;
  return std::nullopt;
}

}  // namespace detail

fs::path Credentials::path() {
  const auto base = platform::config_dir();
  if (!base) throw Error("Could not determine config directory");
  return *base / "velto" / "credentials";
}

std::optional<Credentials> Credentials::load() {
  const fs::path file = path();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const auto text = util::read_file_if_exists(file, max_file_bytes);
  if (!text) return std::nullopt;
  Credentials record;
  try {
    record = detail::from_json(*text);
  } catch (const std::exception& e) {
    log::warn(logger(), "stored credentials do not parse", {{"path", file}, {"err", e}});
    // A record that cannot be read blocks every command that needs a key until it goes.
    throw Error(fmt::format("reading the stored credentials {}", file.string()),
                Error(error_chain(e) + "; run `velto logout` to remove it"));
  }
  if (fill_device_identity(record)) record.save_to(file);
  return record;
}

void Credentials::save() const { save_to(path()); }

void Credentials::save_to(const fs::path& file) const {
  Credentials copy = *this;
  fill_device_identity(copy);
  if (const fs::path dir = file.parent_path(); !dir.empty()) {
    platform::create_dirs(dir, 0700);
    if (::chmod(dir.c_str(), 0700) != 0) {
      const int err = errno;
      fail_errno(fmt::format("setting permissions of {}", dir.string()), err);
    }
  }
  // Through a link a dotfile manager keeps there; the file holds a secret, so 0600 always.
  util::write_user_file(file, detail::to_json(copy), 0600, util::FileMode::always);
}

void Credentials::remove() {
  const fs::path file = path();
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return;
  // Saving writes through a link a dotfile manager keeps here, so the key is in the file the
  // link leads to: that file goes first, and the link only once it is gone.
  if (S_ISLNK(st.st_mode)) remove_file(util::user_file_target(file, "removing"));
  remove_file(file);
}

std::optional<std::string> resolve_token(const std::optional<std::string>& explicit_key,
                                         std::string_view server) {
  return detail::resolve_token(explicit_key, server, platform::env_text("VELTO_TOKEN"),
                               &Credentials::load);
}

}  // namespace velto::auth
