/*
 * Null-tolerant accessors over nlohmann::json: field returns a pointer to a key's value, or
 * nullptr when obj is not an object, the key is absent or the value is JSON null. The typed
 * helpers build on it and return nullptr or nullopt when the value has another type.
 */
#include "tracker/detail/json_fields.hpp"

#include <nlohmann/json.hpp>

namespace velto::tracker {

using nlohmann::json;

const json* field(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

const std::string* string_field(const json& obj, const char* key) {
  const json* v = field(obj, key);
  // The returned pointer points into obj, so it is valid only while obj is alive and unchanged.
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

const json* object_field(const json& obj, const char* key) {
  const json* v = field(obj, key);
  return v && v->is_object() ? v : nullptr;
}

std::optional<std::uint64_t> unsigned_field(const json& obj, const char* key) {
  const json* v = field(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A signed integer counts only when it is not negative: -1 gives nullopt, a signed 7 gives 7,
  // and a float such as 2.0 never counts.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> optional_string(const json& obj, const char* key) {
  const std::string* s = string_field(obj, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

}  // namespace velto::tracker
