/*
 * Checks that read_json_document accepts one JSON document amid white space and refuses bad input
 * with velto::Error.
 */
#include "func/detail/json_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/error.hpp"

namespace {

using velto::func::read_json_document;

TEST(ReadJsonDocument, AcceptsOneDocumentWithSurroundingWhiteSpace) {
  EXPECT_EQ(read_json_document(" \n{\"b\":1,\"a\":[true]}\t "),
            nlohmann::json::parse(R"({"a":[true],"b":1})"));
}

TEST(ReadJsonDocument, RefusesWithOwnErrorType) {
  // Trailing text, empty input, a missing value and 128 nested arrays must each throw; any other
  // exception type escapes the catch and fails the test.
  const std::vector<std::string> refused = {"{} x", "", "{\"a\":}",
                                            std::string(128, '[') + std::string(128, ']')};
  for (const std::string& text : refused) {
    try {
      read_json_document(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const velto::Error& e) {
      SUCCEED();
    }
  }
}

}  // namespace
