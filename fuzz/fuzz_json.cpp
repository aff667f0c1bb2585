// The strict JSON reader never crashes on a peer's bytes and is linear in them; what it accepts is
// JSON that nlohmann's own parser accepts too (the strict reader may refuse more: repeated keys,
// deep nesting, NUL bytes), and reads back the same from its own dump.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = zurno::json::parse_strict(text);
  if (!doc) return 0;
  if (text.find('\0') != std::string_view::npos) std::abort();
  if (!nlohmann::ordered_json::accept(text)) std::abort();
  std::string dumped;
  try {
    dumped = doc->dump();
  } catch (const nlohmann::json::type_error&) {
    return 0;  // a string that is not UTF-8 cannot be written back
  }
  auto again = zurno::json::parse_strict(dumped);
  if (!again || *again != *doc) std::abort();
  return 0;
}
