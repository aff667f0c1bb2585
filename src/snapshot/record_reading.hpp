#pragma once
// Reading the snapshot's internally tagged unions: the tag key shares the object with the variant's
// keys and may stand anywhere among them.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "json/strict_json.hpp"

namespace zurno::snapshot {

// The index in `names` of the value of `tag`, or the reader's error (not an object, tag missing,
// not a string, not one of `names`).
inline Result<std::size_t> read_tag(const json::Json& value, std::string_view tag,
                                    std::span<const std::string_view> names, std::string_view expected) {
  if (!value.is_object()) return fail(json::invalid_type(value, expected));
  auto it = value.find(tag);
  if (it == value.end()) return fail(json::missing_field(tag));
  auto name = TRY(json::read<std::string>(*it));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return fail(json::unknown_variant(name, names));
}

}  // namespace zurno::snapshot
