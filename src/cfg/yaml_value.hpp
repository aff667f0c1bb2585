#pragma once
// The generic YAML document every configuration reader works on. Scalars are resolved by the
// YAML 1.2 core schema: only true/True/TRUE/false/False/FALSE are booleans, quoted scalars are
// always strings, numbers are decimal, 0o octal or 0x hex integers and decimal floats. Mapping
// keys are values in their own right and keep document order (duplicates included: the readers
// decide what a repeated key means). Values are plain data with no thread affinity.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/error.hpp"

namespace zurno::cfg {

class YamlValue;
struct YamlEntry;

using YamlSequence = std::vector<YamlValue>;
using YamlMapping = std::vector<YamlEntry>;

struct YamlNull {
  bool operator==(const YamlNull&) const = default;
};

struct YamlNumber {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;  // Unsigned
  int64_t i = 0;   // Signed (always negative)
  double f = 0;    // Float
  bool operator==(const YamlNumber&) const = default;
};

// A value written with an explicit tag other than the core schema's (`!env PORT`).
struct YamlTagged {
  std::string tag;  // without the leading '!'
  std::shared_ptr<const YamlValue> value;
  bool operator==(const YamlTagged& o) const;
};

enum class YamlKind { Null, Bool, Number, String, Sequence, Mapping, Tagged };

class YamlValue {
 public:
  using Variant = std::variant<YamlNull, bool, YamlNumber, std::string, YamlSequence, YamlMapping, YamlTagged>;

  // Special members live in the source file: the mapping alternative holds entries of this very
  // type, which is complete only after the class.
  YamlValue();
  YamlValue(Variant v);
  YamlValue(const YamlValue&);
  YamlValue(YamlValue&&) noexcept;
  YamlValue& operator=(const YamlValue&);
  YamlValue& operator=(YamlValue&&) noexcept;
  ~YamlValue();
  static YamlValue string(std::string s);
  static YamlValue boolean(bool b);
  static YamlValue unsigned_number(uint64_t n);

  YamlKind kind() const { return static_cast<YamlKind>(v_.index()); }
  bool is_null() const { return kind() == YamlKind::Null; }
  bool is_string() const { return kind() == YamlKind::String; }
  bool is_mapping() const { return kind() == YamlKind::Mapping; }
  bool is_sequence() const { return kind() == YamlKind::Sequence; }

  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const YamlNumber* as_number() const { return std::get_if<YamlNumber>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const YamlSequence* as_sequence() const { return std::get_if<YamlSequence>(&v_); }
  const YamlMapping* as_mapping() const { return std::get_if<YamlMapping>(&v_); }
  const YamlTagged* as_tagged() const { return std::get_if<YamlTagged>(&v_); }

  // The first entry whose key is the string `key`, or nullptr.
  const YamlValue* find(std::string_view key) const;

  const Variant& variant() const { return v_; }
  bool operator==(const YamlValue&) const;

 private:
  Variant v_;
};

struct YamlEntry {
  YamlValue key;
  YamlValue value;
  bool operator==(const YamlEntry&) const = default;
};

// "null", "a boolean", "a number", "a string", "an array", "an object", "a tagged value".
std::string_view kind_name(const YamlValue& value);

// Aliases are copied when the document is converted; this bounds what a small file can expand to.
// Only the copies count: text without aliases costs what the file itself does, however large.
// A node is charged its scalar's bytes plus the size of the value that holds it.
inline constexpr size_t kMaxAliasBytes = 32 << 20;

// What a parse did, counted where the work is done: a bound on hostile input is checked on this,
// not on a clock.
struct YamlWork {
  size_t alias_bytes = 0;  // charged to the alias copies actually made
};

// Parses one YAML document (an empty text is null). More than one document, or an alias
// expansion past kMaxAliasBytes, is refused.
Result<YamlValue> parse_yaml(std::string_view text, YamlWork* work = nullptr);

// The same document seen through the generic model, so that one reader serves JSON and YAML:
// integers stay integers, fractions are floats, keys are strings.
YamlValue yaml_from_json(const nlohmann::ordered_json& json);

// How a value is named in "invalid type" messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map", "tagged value".
std::string describe(const YamlValue& value);
// "invalid type: {describe(value)}, expected {expected}".
std::string invalid_type(const YamlValue& value, std::string_view expected);

}  // namespace zurno::cfg
