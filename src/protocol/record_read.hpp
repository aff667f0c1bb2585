#pragma once
// Member readers shared by the control messages and the result records: unknown members are
// ignored, `null` is absent, and a type error names its member ("protocol: invalid type: ...").
// Internal to the protocol module.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error/error.hpp"
#include "json/strict_json.hpp"

namespace zurno::protocol::detail {

using Json = json::Json;

inline const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}


template <class T>
Result<T> read_value(const Json& value) {
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& e : value) out.push_back(TRY(json::read<std::string>(e)));
    return out;
  } else {
    return json::read<T>(value);
  }
}

// Checks that the value is an object; `what` names the record in the type error.
inline Result<void> expect_object(const Json& value, std::string_view what) {
  if (!value.is_object()) return fail(json::invalid_type(value, what));
  return {};
}

template <class T>
Result<T> required(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return fail(json::missing_field(key));
  return TRY_CONTEXT(read_value<T>(*v), std::string(key));
}

// Absent and null read as nullopt.
template <class T>
Result<std::optional<T>> optional(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) return std::optional<T>();
  return std::optional<T>(TRY_CONTEXT(read_value<T>(*v), std::string(key)));
}

// Absent reads as `fallback`; null is a type error.
template <class T>
Result<T> with_default(const Json& object, std::string_view key, T fallback) {
  const Json* v = member(object, key);
  if (!v) return fallback;
  return TRY_CONTEXT(read_value<T>(*v), std::string(key));
}

}  // namespace zurno::protocol::detail
