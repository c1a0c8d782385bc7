#include "update/cache.hpp"

#include <exception>

#include "platform/user_dirs.hpp"
#include "update/manifest.hpp"
#include "update/version.hpp"
#include "util/safe_file.hpp"
#include "velto_core/constants.hpp"

namespace velto::update {

namespace fs = std::filesystem;

namespace {

// The file holds two short values; anything larger is not the cache.
constexpr std::size_t max_cache_bytes = 64 * 1024;

}  // namespace

namespace detail {

std::optional<std::uint64_t> now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<std::string> cache_verdict(const std::optional<std::string>& text,
                                         std::optional<std::uint64_t> now,
                                         std::string_view running) {
  if (!text || !now) return std::nullopt;
  UpdateCache cache;
  try {
    cache = parse_cache(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A time in the future (a clock set back since) counts as just now.
  const std::uint64_t age = *now > cache.checked_at ? *now - cache.checked_at : 0;
  if (age > static_cast<std::uint64_t>(cache_lifetime.count())) return std::nullopt;
  if (is_newer(cache.latest_version, running)) return cache.latest_version;
  return std::string();
}

}  // namespace detail

std::optional<fs::path> cache_path() {
  const auto base = platform::config_dir();
  if (!base) return std::nullopt;
  return *base / "velto" / "update-check.json";
}

std::optional<std::string> check_cache() {
  const auto path = cache_path();
  if (!path) return std::nullopt;
  std::optional<std::string> text;
  try {
    text = util::read_file_if_exists(*path, max_cache_bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return detail::cache_verdict(text, detail::now_seconds(), velto_core::version);
}

void save_cache(std::string_view latest_version) {
  const auto path = cache_path();
  if (!path) return;
  try {
    // Our config directory also holds the credentials: private, like every other writer makes it.
    platform::create_dirs(path->parent_path(), 0700);
    const UpdateCache cache{.checked_at = detail::now_seconds().value_or(0),
                            .latest_version = std::string(latest_version)};
    util::write_user_file(*path, cache_json(cache), 0644);
  } catch (const std::exception&) {
    // The next check asks the server again.
  }
}

}  // namespace velto::update
