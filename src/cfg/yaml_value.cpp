#include "cfg/yaml_value.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace zurno::cfg {

bool YamlTagged::operator==(const YamlTagged& o) const {
  if (tag != o.tag) return false;
  if (!value || !o.value) return value == o.value;
  return *value == *o.value;
}

const YamlValue* YamlValue::find(std::string_view key) const {
  const auto* map = as_mapping();
  if (!map) return nullptr;
  for (const auto& e : *map)
    if (const auto* k = e.key.as_string(); k && *k == key) return &e.value;
  return nullptr;
}

std::string_view kind_name(const YamlValue& value) {
  switch (value.kind()) {
    case YamlKind::Null: return "null";
    case YamlKind::Bool: return "a boolean";
    case YamlKind::Number: return "a number";
    case YamlKind::String: return "a string";
    case YamlKind::Sequence: return "an array";
    case YamlKind::Mapping: return "an object";
    case YamlKind::Tagged: return "a tagged value";
  }
  return "null";
}

namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";
// Aliases are copied when the document is converted; this bounds what a small file can expand to.
constexpr size_t kMaxNodes = 1'000'000;
// Chains of aliases can nest far deeper than the text does; readers recurse over the result.
constexpr size_t kMaxDepth = 256;

bool all_of(std::string_view s, auto pred) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<YamlNumber> float_of(std::string_view s) {
  double d = 0;
  std::string text(s);
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (p != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) d = text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  else if (ec != std::errc()) return std::nullopt;
  return YamlNumber{YamlNumber::Kind::Float, 0, 0, d};
}

// The core schema's float form: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  bool dot = i < s.size() && s[i] == '.';
  if (dot) {
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (int_digits == 0 && !dot) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::optional<YamlNumber> number_of(std::string_view s) {
  if (s.starts_with("0o") && all_of(s.substr(2), is_oct)) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 8);
    if (ec == std::errc()) return YamlNumber{YamlNumber::Kind::Unsigned, v, 0, 0};
    return YamlNumber{YamlNumber::Kind::Float, 0, 0, HUGE_VAL};
  }
  if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
    if (ec == std::errc()) return YamlNumber{YamlNumber::Kind::Unsigned, v, 0, 0};
    return YamlNumber{YamlNumber::Kind::Float, 0, 0, HUGE_VAL};
  }
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (all_of(digits, is_dec)) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc()) {
      if (!negative || v == 0) return YamlNumber{YamlNumber::Kind::Unsigned, v, 0, 0};
      if (v <= uint64_t(std::numeric_limits<int64_t>::max()) + 1)
        return YamlNumber{YamlNumber::Kind::Signed, 0, int64_t(0 - v), 0};
    }
    return float_of(s);  // too large for an integer: a float, as the schema allows
  }
  if (is_core_float(s)) return float_of(s);
  std::string_view rest = s;
  bool neg = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) neg = rest[0] == '-', rest.remove_prefix(1);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF")
    return YamlNumber{YamlNumber::Kind::Float, 0, 0, neg ? -HUGE_VAL : HUGE_VAL};
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return YamlNumber{YamlNumber::Kind::Float, 0, 0, std::numeric_limits<double>::quiet_NaN()};
  return std::nullopt;
}

YamlValue resolve_plain(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return YamlValue::boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return YamlValue::boolean(false);
  if (s == "~" || s == "null" || s == "Null" || s == "NULL" || s.empty()) return YamlValue();
  if (auto n = number_of(s)) return YamlValue(YamlValue::Variant(*n));
  return YamlValue::string(s);
}

struct Converter {
  size_t nodes = 0;
  size_t depth = 0;

  Result<YamlValue> convert(const YAML::Node& node) {
    if (++nodes > kMaxNodes) return fail("the document is too large once its aliases are expanded");
    if (depth >= kMaxDepth) return fail("the document is nested too deeply");
    ++depth;
    auto v = convert_node(node);
    --depth;
    return v;
  }

  Result<YamlValue> convert_node(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    bool custom = !tag.empty() && tag != "?" && tag != "!" && !tag.starts_with(kCoreTag);
    auto inner = convert_untagged(node);
    if (!inner || !custom) return inner;
    std::string name = tag.starts_with("!") ? tag.substr(1) : tag;
    return YamlValue(YamlValue::Variant(
        YamlTagged{std::move(name), std::make_shared<const YamlValue>(std::move(*inner))}));
  }

  Result<YamlValue> convert_untagged(const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return YamlValue();
      case YAML::NodeType::Scalar: {
        const std::string& tag = node.Tag();
        if (tag == "!" || tag == std::string(kCoreTag) + "str") return YamlValue::string(node.Scalar());
        return resolve_plain(node.Scalar());
      }
      case YAML::NodeType::Sequence: {
        YamlSequence seq;
        seq.reserve(node.size());
        for (const auto& item : node) {
          auto v = convert(item);
          if (!v) return v;
          seq.push_back(std::move(*v));
        }
        return YamlValue(YamlValue::Variant(std::move(seq)));
      }
      case YAML::NodeType::Map: {
        YamlMapping map;
        map.reserve(node.size());
        for (const auto& kv : node) {
          auto k = convert(kv.first);
          if (!k) return k;
          auto v = convert(kv.second);
          if (!v) return v;
          map.push_back(YamlEntry{std::move(*k), std::move(*v)});
        }
        return YamlValue(YamlValue::Variant(std::move(map)));
      }
    }
    return YamlValue();
  }
};

}  // namespace

Result<YamlValue> parse_yaml(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
  if (docs.empty()) return YamlValue();
  if (docs.size() > 1) return failf("expected one YAML document, found {}", docs.size());
  Converter conv;
  return conv.convert(docs.front());
}

YamlValue yaml_from_json(const nlohmann::ordered_json& json) {
  using Kind = YamlNumber::Kind;
  switch (json.type()) {
    case nlohmann::json::value_t::boolean: return YamlValue::boolean(json.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return YamlValue::unsigned_number(json.get<uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      int64_t i = json.get<int64_t>();
      if (i >= 0) return YamlValue::unsigned_number(uint64_t(i));
      return YamlValue(YamlValue::Variant(YamlNumber{Kind::Signed, 0, i, 0}));
    }
    case nlohmann::json::value_t::number_float:
      return YamlValue(YamlValue::Variant(YamlNumber{Kind::Float, 0, 0, json.get<double>()}));
    case nlohmann::json::value_t::string: return YamlValue::string(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      YamlSequence seq;
      for (const auto& item : json) seq.push_back(yaml_from_json(item));
      return YamlValue(YamlValue::Variant(std::move(seq)));
    }
    case nlohmann::json::value_t::object: {
      YamlMapping map;
      for (const auto& [k, v] : json.items()) map.push_back(YamlEntry{YamlValue::string(k), yaml_from_json(v)});
      return YamlValue(YamlValue::Variant(std::move(map)));
    }
    default: return YamlValue();
  }
}

std::string describe(const YamlValue& value) {
  switch (value.kind()) {
    case YamlKind::Null: return "null";
    case YamlKind::Bool: return fmt::format("boolean `{}`", *value.as_bool());
    case YamlKind::Number: {
      const auto& n = *value.as_number();
      if (n.kind == YamlNumber::Kind::Unsigned) return fmt::format("integer `{}`", n.u);
      if (n.kind == YamlNumber::Kind::Signed) return fmt::format("integer `{}`", n.i);
      return fmt::format("floating point `{}`", n.f);
    }
    case YamlKind::String: return fmt::format("string \"{}\"", *value.as_string());
    case YamlKind::Sequence: return "sequence";
    case YamlKind::Mapping: return "map";
    case YamlKind::Tagged: return "tagged value";
  }
  return "null";
}

std::string invalid_type(const YamlValue& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

}  // namespace zurno::cfg
