#pragma once
// The update cache, <user config dir>/velto/update-check.json: when the release manifest was
// last fetched and which version it named, so that at most one check a day reaches the server
// however many sessions start. Every failure here only means "ask the server".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::update {

// A cache entry at most this old is trusted.
inline constexpr std::chrono::seconds cache_lifetime{86400};

// <user config dir>/velto/update-check.json; nothing without a config dir. Creates nothing.
std::optional<std::filesystem::path> cache_path();

// The cache's verdict: nothing when there is no fresh, readable cache (the caller must
// fetch); the empty text when the cache is fresh and names nothing newer than the running
// version; else the newer version it names. Blocking (reads the file); never throws.
std::optional<std::string> check_cache();

// Records the current time and `latest_version`. Blocking; never fails (errors are ignored:
// the next check simply asks the server again).
void save_cache(std::string_view latest_version);

namespace detail {

// Whole seconds since the epoch; nothing when the clock is before it.
std::optional<std::uint64_t> now_seconds();

// The verdict of check_cache for the file text `text` (nothing: no file) at `now`, against
// the running version `running`.
std::optional<std::string> cache_verdict(const std::optional<std::string>& text,
                                         std::optional<std::uint64_t> now,
                                         std::string_view running);

}  // namespace detail

}  // namespace velto::update
