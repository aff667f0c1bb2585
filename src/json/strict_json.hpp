#pragma once
// Strict JSON reading for records on the wire and in files. `parse_strict` refuses duplicate keys
// and bounds nesting depth, and keeps integers apart from fractions. The message helpers produce
// the record-reading texts every reader shares ("missing field `x`", "unknown variant `y`,
// expected one of `a`, `b`", "duplicate field `z`", "invalid type: ..., expected ...").
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "json/text_reader.hpp"

namespace zurno::json {

using Json = nlohmann::ordered_json;

inline constexpr size_t kMaxDepth = 128;

// What a parse did, counted where the work is done, so that a bound on a hostile document is
// checked on the work, not a clock.
struct JsonWork {
  size_t member_steps = 0;  // object keys compared, hashed or moved
};

Result<Json> parse_strict(std::string_view text, size_t max_depth = kMaxDepth, JsonWork* work = nullptr);

// Parses as `parse_strict`, but hands each element of the array under `key` in the top-level
// object to `element` as soon as the element is complete, together with the top-level members
// read so far, and keeps it no longer: a document of many large elements never exists as one DOM.
// In the returned document that array is empty. A value under `key` that is not an array stays.
using Members = std::vector<std::pair<std::string, Json>>;
using ElementSink = std::function<void(Json&& element, const Members& members_so_far)>;
// Inside the streamed elements, each array under `key` hands its elements one by one to `element`,
// which packs them into bytes, and becomes a binary value of those bytes. JSON text never yields a
// binary value, so a reader tells the packed form apart; an element is never held as a DOM longer
// than its packing takes.
//
// `direct`, when set, reads one element straight from the text into `packed`, with no tree; it
// returns false for an element that is not in the one form it reads (having consumed any part of
// it), and the element is then read as a tree and given to `element`.
struct PackedArrays {
  using Element = std::function<void(Json&& element, std::vector<std::uint8_t>& packed)>;
  using Direct = std::function<bool(TextReader& text, std::vector<std::uint8_t>& packed)>;
  PackedArrays(std::string_view key, Element element, Direct direct = {})
      : key(key), element(std::move(element)), direct(std::move(direct)) {}

  std::string_view key;
  Element element;
  Direct direct;
};
//
// The text is read by a reader that builds the tree straight from it; text that reader does not
// take (malformed, or one of the rare forms it leaves to nlohmann's parser) is read again by
// nlohmann's parser from the start, which names the fault, and hands on only the elements the
// first reading had not handed on yet: `element` sees each element once.
Result<Json> parse_strict_streaming(std::string_view text, std::string_view key, const ElementSink& element,
                                    const PackedArrays* packed = nullptr, size_t max_depth = kMaxDepth);

// The streamed reading split up, for elements read on several threads: `split_streamed` parses
// the text as `parse_strict_streaming` does but reads none of the streamed array's elements; it
// finds each one's text by the array's structure alone (strings skipped, brackets counted), for
// `parse_streamed_element` to read, on any thread. When every element's text reads whole, the
// array's text is one valid array of exactly those elements, so the two together give what the
// streamed reading gives. Neither names a fault: nothing, for any text the fast reader does not
// take whole (malformed, or a form it leaves to nlohmann's parser); the caller then reads the
// whole text with `parse_strict_streaming`, which names it.
struct SplitText {
  Json document;                           // the streamed array left empty, as the streamed reading leaves it
  Members members_so_far;                  // when the array started, as the sink would see them
  std::vector<std::string_view> elements;  // borrowed from the text
};
std::optional<SplitText> split_streamed(std::string_view text, std::string_view key, size_t max_depth = kMaxDepth);
// One element's text, read as the streamed reading reads it in place: at its depth, with its
// packed arrays. Its buffers are its own: several elements may be read at once, one per thread.
std::optional<Json> parse_streamed_element(std::string_view text, const PackedArrays* packed = nullptr,
                                           size_t max_depth = kMaxDepth);

// --- messages ---------------------------------------------------------------------------------
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// How a value is named in type errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);

// --- typed reading ----------------------------------------------------------------------------
// Reads a scalar of the given type, with "invalid type"/"invalid value" errors as above.
template <class T>
Result<T> read(const Json& value);
template <> Result<bool> read<bool>(const Json& value);
template <> Result<std::string> read<std::string>(const Json& value);
template <> Result<uint64_t> read<uint64_t>(const Json& value);
template <> Result<uint32_t> read<uint32_t>(const Json& value);
template <> Result<uint16_t> read<uint16_t>(const Json& value);
template <> Result<uint8_t> read<uint8_t>(const Json& value);
template <> Result<int64_t> read<int64_t>(const Json& value);
template <> Result<int32_t> read<int32_t>(const Json& value);
template <> Result<double> read<double>(const Json& value);

// Reads the fields of one record (a JSON object) that refuses keys it does not list.
class ObjectReader {
 public:
  // Fails with invalid_type(value, expected) when `value` is not an object, and with
  // unknown_field for the first key not in `fields`.
  static Result<ObjectReader> open(const Json& value, std::initializer_list<std::string_view> fields,
                                   std::string_view expected = "a map");
  // Open that accepts any key.
  static Result<ObjectReader> open_lenient(const Json& value, std::string_view expected = "a map");

  // The value, or nullptr when the key is absent.
  const Json* get(std::string_view key) const;
  // The value, or "missing field `key`".
  Result<const Json*> require(std::string_view key) const;

  template <class T>
  Result<T> field(std::string_view key) const {
    return read<T>(*TRY(require(key)));
  }
  // Absent and null both read as nullopt.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    const Json* v = get(key);
    if (!v || v->is_null()) return std::optional<T>{};
    return std::optional<T>(TRY(read<T>(*v)));
  }

  const Json& json() const { return *value_; }

 private:
  explicit ObjectReader(const Json& value) : value_(&value) {}
  const Json* value_;
};

}  // namespace zurno::json
