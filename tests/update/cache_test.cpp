/*
 * Tests the update-check cache. detail::cache_verdict turns the cached text, the current time and
 * the running version into a verdict. cache_path, check_cache and save_cache tie that verdict to a
 * file under the isolated home's config directory. A verdict of nullopt means the server must be
 * asked again, an empty string means fresh with nothing newer, and a version string names a fresh,
 * newer release.
 */
#include "update/cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.hpp"
#include "support/isolated_home.hpp"
#include "update/manifest.hpp"

namespace velto::update {
namespace {

namespace fs = std::filesystem;

// A fixed clock keeps the freshness cases exact; cache_at writes the file text through cache_json.
constexpr std::uint64_t now = 1'700'000'000;

std::string cache_at(std::uint64_t checked_at, const char* version) {
  return cache_json({checked_at, version});
}

TEST(CacheVerdict, FreshForADayThenTheServerIsAskedAgain) {
  struct Case {
    const char* label;
    std::optional<std::string> text;
    std::optional<std::uint64_t> now;
    std::optional<std::string> verdict;
  };
  // The window is 86400 seconds: now minus 86400 is still fresh and one second more is stale,
  // while a future checked_at counts as fresh. Against 0.4.3, 0.4.4-rc1 reads as 0.4.0 and so
  // gives an empty verdict. A missing now, an unreadable clock, always means ask again.
  const Case cases[] = {
      {"written exactly a day ago", cache_at(now - 86400, "0.5.0"), now, "0.5.0"},
      {"a day and a second ago", cache_at(now - 86401, "0.5.0"), now, std::nullopt},
      {"in the future", cache_at(now + 5000, "0.5.0"), now, "0.5.0"},
      {"the running version", cache_at(now, "0.4.3"), now, ""},
      {"an older version", cache_at(now, "0.4.2"), now, ""},
      {"a pre-release of the running version", cache_at(now, "0.4.4-rc1"), now, ""},
      {"an unparsable version", cache_at(now, "V0.5.0"), now, ""},
      {"no file", std::nullopt, now, std::nullopt},
      {"not JSON", "{", now, std::nullopt},
      {"a key missing", R"({"checked_at":1700000000})", now, std::nullopt},
      {"a negative time", R"({"checked_at":-1,"latest_version":"0.5.0"})", now, std::nullopt},
      {"a clock before the epoch", cache_at(0, "0.5.0"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(detail::cache_verdict(c.text, c.now, "0.4.3"), c.verdict);
  }
}

TEST(UpdateCacheFile, SavedCompactInThePrivateConfigDirAndReadBack) {
  testing::IsolatedHome home;
  const fs::path file = home.dir / "config" / "velto" / "update-check.json";
  EXPECT_EQ(cache_path(), file);
  EXPECT_EQ(check_cache(), std::nullopt);
  EXPECT_FALSE(fs::exists(file));  // asking creates nothing

  // Two clock readings around save_cache bound checked_at without needing a fixed clock.
  const auto before = detail::now_seconds().value();
  save_cache("99.0.0");
  const auto after = detail::now_seconds().value();
  const UpdateCache saved = parse_cache(testing::read_all(file));
  EXPECT_EQ(saved.latest_version, "99.0.0");
  EXPECT_GE(saved.checked_at, before);
  EXPECT_LE(saved.checked_at, after);
  // The directory holding the cache is created private, mode 0700.
  EXPECT_EQ(testing::mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(check_cache(), "99.0.0");

  // Saving an older version overwrites the entry, so the fresh cache now reports nothing newer.
  save_cache("0.0.1");
  EXPECT_EQ(check_cache(), "");
}

TEST(UpdateCacheFile, AFifoInItsPlaceIsNoCache) {
  testing::IsolatedHome home;
  testing::make_fifo(home.dir / "config" / "velto" / "update-check.json");
  // A FIFO at the cache path counts as no cache, so the server would be asked again.
  EXPECT_EQ(check_cache(), std::nullopt);
}

}  // namespace
}  // namespace velto::update
