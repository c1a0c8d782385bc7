#pragma once
// Lenient reads of other programs' JSON records, shared by the transcript parsers: a key
// counts only when it holds a non-null value of the expected JSON type.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace velto::tracker {

// The value under key when obj is an object holding it and it is not null.
const nlohmann::json* field(const nlohmann::json& obj, const char* key);

const std::string* string_field(const nlohmann::json& obj, const char* key);

const nlohmann::json* object_field(const nlohmann::json& obj, const char* key);

// The value under key when it is a non-negative integer.
std::optional<std::uint64_t> unsigned_field(const nlohmann::json& obj, const char* key);

// A copy of string_field, or none.
std::optional<std::string> optional_string(const nlohmann::json& obj, const char* key);

}  // namespace velto::tracker
