/*
 * Tests the JSON readers and the writer for update records. parse_manifest builds a
 * VersionManifest whose cli map holds one CliArtifact per platform key, and parse_cache reads an
 * UpdateCache that cache_json writes. Both readers skip keys they do not know. They refuse
 * duplicate fields, wrong types and missing required fields with messages that name the field.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/error_of.hpp"

namespace velto::update {
namespace {

using testing::error_of;

TEST(ParseManifest, ReadsTheRecordAndItsArtifactsSkippingUnknownKeys) {
  // Spaces around the object and a trailing newline are accepted, and the nested extra value is
  // skipped whole.
  const VersionManifest manifest = parse_manifest(R"( {
    "version": "0.5.0", "published_at": "2026-01-02", "notes": "faster", "extra": {"a": [1, {}]},
    "cli": {"x86_64-apple-darwin": {"url": "https://dl.example/a.tar.gz", "sha256": "ab", "size": 3},
            "aarch64-apple-darwin": {"url": "https://dl.example/b.tar.gz", "sha256": "cd"}}
  } )"
                                                  "\n");
  EXPECT_EQ(manifest.version, "0.5.0");
  EXPECT_EQ(manifest.published_at, "2026-01-02");
  EXPECT_EQ(manifest.notes, "faster");
  // The second artifact has no size key and still parses. The first one's size key does not stop
  // it comparing equal to a CliArtifact built from url and sha256 alone.
  ASSERT_EQ(manifest.cli.size(), 2u);
  EXPECT_EQ(manifest.cli.at("x86_64-apple-darwin"),
            (CliArtifact{"https://dl.example/a.tar.gz", "ab"}));

  // Without "cli" there are no artifacts; an empty string is a fine note.
  EXPECT_EQ(parse_manifest(R"({"version":"1.0.0","published_at":"","notes":""})"),
            (VersionManifest{"1.0.0", "", "", {}}));
}

TEST(ParseManifest, RefusesWhatCouldBeReadTwoWaysOrIsNotTheRecord) {
  const std::string good_artifact = R"({"url":"https://x","sha256":"ab"})";
  struct Case {
    const char* label;
    std::string text;
    const char* error;
  };
  // An empty expected error accepts any non-empty error, for cases worded by the JSON reader
  // itself. null is a type error, not an absent field. Errors inside cli are prefixed in field
  // `cli`:, but a duplicate url within an artifact is reported without that prefix. Two hundred
  // levels of nesting are refused.
  const Case cases[] = {
      {"a null cli", R"({"version":"1","published_at":"","notes":"","cli":null})",
       "invalid type for field `cli`: null, expected a map"},
      {"null notes", R"({"version":"1","published_at":"","notes":null})",
       "invalid type for field `notes`: null, expected a string"},
      {"no notes", R"({"version":"1","published_at":""})", "missing field `notes`"},
      {"no version", R"({"published_at":"","notes":""})", "missing field `version`"},
      {"a number as version", R"({"version":1,"published_at":"","notes":""})",
       "invalid type for field `version`: number, expected a string"},
      {"version twice", R"({"version":"1","version":"2","published_at":"","notes":""})",
       "duplicate field `version`"},
      {"an artifact's url twice",
       R"({"version":"1","published_at":"","notes":"","cli":{"k":{"url":"a","url":"b","sha256":"c"}}})",
       "duplicate field `url`"},
      {"an artifact without digest",
       R"({"version":"1","published_at":"","notes":"","cli":{"k":{"url":"a"}}})",
       "in field `cli`: missing field `sha256`"},
      {"an artifact that is a string",
       R"({"version":"1","published_at":"","notes":"","cli":{"k":"a"}})",
       "in field `cli`: invalid type: string, expected struct CliArtifact"},
      {"an array", "[]", "invalid type: array, expected struct VersionManifest"},
      {"an HTML error page", "<html>", ""},
      {"text after the document", R"({"version":"1","published_at":"","notes":""} x)", ""},
      {"deep nesting",
       R"({"version":"1","published_at":"","notes":"","x":)" + std::string(200, '[') +
           std::string(200, ']') + "}",
       "JSON nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string error = error_of([&] { parse_manifest(c.text); });
    // Only the first character is tested, so an empty C string selects the loose check.
    if (*c.error != '\0') {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  // The reader's error quotes what it last read: a server's megabytes and control bytes stay
  // out of the message.
  const std::string long_token = R"({"version":")" + std::string(1 << 20, 'A') + "\x01";
  const std::string error = error_of([&] { parse_manifest(long_token); });
  // The message stays under 3000 bytes; substr keeps any failure printout short.
  EXPECT_LT(error.size(), 3000u) << error.substr(0, 200);
  EXPECT_EQ(error.find('\x01'), std::string::npos);

  // A platform key given twice is a map entry, not a field: the last one counts.
  const VersionManifest twice = parse_manifest(R"({"version":"1","published_at":"","notes":"",
      "cli":{"k":{"url":"a","sha256":"b"},"k":)" +
                                               good_artifact + "}}");
  // The url from good_artifact shows that the second k replaced the first.
  EXPECT_EQ(twice.cli.at("k").url, "https://x");
}

TEST(ParseCache, CheckedAtMustBeAWholeNonNegativeNumber) {
  EXPECT_EQ(parse_cache(R"({"checked_at":1700000000,"latest_version":"0.5.0","more":1})"),
            (UpdateCache{1700000000, "0.5.0"}));
  // Refused: a negative value, a fraction, a string, 2^64 (one past the uint64 maximum), a
  // repeated key, each of the two keys missing, and text that is not JSON.
  const char* const refused[] = {
      R"({"checked_at":-1,"latest_version":"0.5.0"})",
      R"({"checked_at":1.5,"latest_version":"0.5.0"})",
      R"({"checked_at":"1","latest_version":"0.5.0"})",
      R"({"checked_at":18446744073709551616,"latest_version":"0.5.0"})",
      R"({"checked_at":1,"checked_at":2,"latest_version":"0.5.0"})",
      R"({"latest_version":"0.5.0"})",
      R"({"checked_at":1})",
      "not json",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(error_of([&] { parse_cache(text); }).empty());
  }
}

TEST(CacheJson, IsCompactWithTheTwoKeysInOrder) {
  EXPECT_EQ(cache_json({1700000000, "0.5.0"}),
            R"({"checked_at":1700000000,"latest_version":"0.5.0"})");
  // A quote and a newline in the version survive the round trip, so cache_json must escape them.
  EXPECT_EQ(parse_cache(cache_json({42, "v\"1\n"})), (UpdateCache{42, "v\"1\n"}));
}

}  // namespace
}  // namespace velto::update
