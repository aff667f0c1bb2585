/*
 * Turns YAML text into YamlValue trees by handling the parser's events directly in Builder.
 * Scalars are resolved by core-schema rules in resolve_plain and number_of. Containers are built
 * on a stack of frames and become sequences or mappings when they close. Anchored nodes are
 * remembered, so each alias is copied, with its cost charged against kMaxAliasBytes. parse_yaml
 * drives the parser over at most two documents, turns Builder's ParseFailure and the library's
 * exceptions into "yaml: error at line L, column C" messages, and reports alias bytes through
 * YamlWork even when it fails. yaml_from_json maps JSON onto the same model, and describe names
 * values for type errors.
 */
#include "cfg/yaml_value.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

namespace zurno::cfg {

YamlValue::YamlValue() = default;
YamlValue::YamlValue(Variant v) : v_(std::move(v)) {}
YamlValue::YamlValue(const YamlValue&) = default;
YamlValue::YamlValue(YamlValue&&) noexcept = default;
YamlValue& YamlValue::operator=(const YamlValue&) = default;
YamlValue& YamlValue::operator=(YamlValue&&) noexcept = default;
YamlValue::~YamlValue() = default;
bool YamlValue::operator==(const YamlValue&) const = default;
YamlValue YamlValue::string(std::string s) { return YamlValue(Variant(std::move(s))); }
YamlValue YamlValue::boolean(bool b) { return YamlValue(Variant(b)); }
// Only `u` is set; `i` and `f` stay zero, so the defaulted comparison treats two equal unsigned
// numbers as equal.
YamlValue YamlValue::unsigned_number(uint64_t n) {
  return YamlValue(Variant(YamlNumber{YamlNumber::Kind::Unsigned, n, 0, 0}));
}

// Tags are compared first, then the pointed-to values. When either pointer is null, the shared_ptr
// comparison makes two nulls equal and one null unequal.
bool YamlTagged::operator==(const YamlTagged& o) const {
  if (tag != o.tag) return false;
  if (!value || !o.value) return value == o.value;
  return *value == *o.value;
}

// Scans entries in document order, so with a repeated key the first one wins. Non-string keys are
// skipped, and a non-mapping value gives nullptr.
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
  // Reached only for a YamlKind outside the enumerators handled above.
  return "null";
}

namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";
// Every node costs at least a whole YamlValue, so aliases of nulls or empty containers still use
// up the alias budget.
constexpr size_t kNodeCost = sizeof(YamlValue);
// Bounds both the stack of open containers and the nesting height that alias copies bring in.
constexpr size_t kMaxDepth = 256;

// An empty view fails, so "0x" or a lone "-" is never taken as a number and falls through to the
// later checks.
bool all_of(std::string_view s, auto pred) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A leading '+' is dropped because from_chars rejects it, and the whole text must be consumed. A
// range error becomes infinity with the sign of the text, so "1e400" gives +inf.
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
  // Traced cases: ".5" and "5." pass, "." and "e5" fail on the digit checks, and "1e" fails for
  // lack of exponent digits.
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
      // "-0" is stored as unsigned 0, so a Signed number always holds a negative value.
      if (!negative || v == 0) return YamlNumber{YamlNumber::Kind::Unsigned, v, 0, 0};
      // Up to 2^63 fits, because -2^63 is the smallest int64. `0 - v` wraps in unsigned arithmetic
      // to the two's-complement value, so "-9223372036854775808" gives INT64_MIN, and one more
      // goes to float_of.
      if (v <= uint64_t(std::numeric_limits<int64_t>::max()) + 1)
        return YamlNumber{YamlNumber::Kind::Signed, 0, int64_t(0 - v), 0};
    }
    return float_of(s);  // too large for an integer: a float, as the schema allows
  }
  if (is_core_float(s)) return float_of(s);
  std::string_view rest = s;
  bool neg = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) neg = rest[0] == '-', rest.remove_prefix(1);
  // The sign is accepted for infinity only; the .nan check below uses the full text, so "-.nan"
  // stays a string.
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF")
    return YamlNumber{YamlNumber::Kind::Float, 0, 0, neg ? -HUGE_VAL : HUGE_VAL};
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return YamlNumber{YamlNumber::Kind::Float, 0, 0, std::numeric_limits<double>::quiet_NaN()};
  return std::nullopt;
}

// The empty scalar is null. Anything that is not a boolean, null or number keeps its text as a
// string.
YamlValue resolve_plain(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return YamlValue::boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return YamlValue::boolean(false);
  if (s == "~" || s == "null" || s == "Null" || s == "NULL" || s.empty()) return YamlValue();
  if (auto n = number_of(s)) return YamlValue(YamlValue::Variant(*n));
  return YamlValue::string(s);
}

// Thrown from inside the event handlers to abort the parse; only parse_yaml's explicit catch
// receives it.
struct ParseFailure {
  std::string message;
};

// Marks are zero-based; messages show line and column counted from 1.
std::string at(const YAML::Mark& m, std::string_view what) {
  return fmt::format("yaml: error at line {}, column {}: {}", m.line + 1, m.column + 1, what);
}

bool is_custom(const std::string& tag) {
  return !tag.empty() && tag != "?" && tag != "!" && !tag.starts_with(kCoreTag);
}

// A custom tag wraps the value with the leading '!' removed, so `!env PORT` becomes tag "env"
// around the string "PORT". Non-custom tags such as `!!int` are dropped, and the resolved value is
// returned as is.
YamlValue tagged(const std::string& tag, YamlValue inner) {
  if (!is_custom(tag)) return inner;
  std::string name = tag.starts_with("!") ? tag.substr(1) : tag;
  return YamlValue(YamlValue::Variant(YamlTagged{std::move(name), std::make_shared<const YamlValue>(std::move(inner))}));
}

// Builds values straight from the parser's events, so that aliases are copied under a budget and
// a node that refers to itself is refused instead of becoming a cycle.
class Builder : public YAML::EventHandler {
 public:
  // Set each time a top-level value completes, so it holds the last document's root.
  std::optional<YamlValue> root;
  size_t documents = 0;
  size_t alias_bytes() const { return alias_bytes_; }

  void OnDocumentStart(const YAML::Mark& m) override {
    // The parser can report a document at a token it never consumes (a stray ','); seeing the
    // same position twice means it would go on for ever.
    if (documents > 0 && m.pos == last_start_) throw ParseFailure{at(m, "unexpected token")};
    last_start_ = m.pos;
    ++documents;
  }
  void OnDocumentEnd() override {}

  // A null costs kNodeCost, added both to the running total and as its own cost for a later
  // anchor.
  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override {
    mark_ = m;
    bytes_ += kNodeCost;
    add(YamlValue(), anchor, kNodeCost, 1);
  }

  // A scalar costs kNodeCost plus its text length, e.g. "abc" costs sizeof(YamlValue) + 3. A tag
  // of "!" or the core str tag keeps the text verbatim; every other tag goes through plain
  // resolution first.
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    mark_ = m;
    bytes_ += kNodeCost + value.size();
    YamlValue v = tag == "!" || tag == std::string(kCoreTag) + "str" ? YamlValue::string(value) : resolve_plain(value);
    add(tagged(tag, std::move(v)), anchor, kNodeCost + value.size(), 1);
  }

  // anchors_ gains an entry only when the anchored node completes, so an alias inside its own
  // anchor finds nothing and is refused.
  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    mark_ = m;
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw ParseFailure{at(m, "an alias refers to the node that contains it")};
    // Checked before the copy is made, so a refused document never holds more than the budget.
    if (alias_bytes_ + it->second.bytes > kMaxAliasBytes)
      throw ParseFailure{at(m, "the document is too large once its aliases are expanded")};
    alias_bytes_ += it->second.bytes;
    bytes_ += it->second.bytes;
    // Anchor 0 keeps the copy from re-anchoring. Passing the anchored node's height lets add
    // refuse copies that would nest too deeply.
    add(it->second.value, 0, it->second.bytes, it->second.height);
  }

  void OnSequenceStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(m, tag, anchor, YamlValue(YamlValue::Variant(YamlSequence{})));
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(m, tag, anchor, YamlValue(YamlValue::Variant(YamlMapping{})));
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    YamlValue value;
    std::vector<YamlValue> items;  // sequence items, or keys and values in turn
    std::string tag;
    YAML::anchor_t anchor = 0;
    size_t bytes_before = 0;  // bytes_ when the node opened
    size_t height = 1;  // levels of nesting in this node, itself included
  };
  struct Anchored {
    YamlValue value;
    size_t bytes = 0;  // its cost as kNodeCost and scalar bytes, what each alias of it adds
    size_t height = 0;
  };

  // bytes_before is taken before this container's own cost, so at close, bytes_ minus it covers
  // the container, its children and any alias copies inside. `[a, b]` costs 3*kNodeCost + 2.
  void open(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor, YamlValue empty) {
    mark_ = m;
    if (stack_.size() >= kMaxDepth) throw ParseFailure{at(m, "the document is nested too deeply")};
    bytes_ += kNodeCost;
    stack_.push_back(Frame{std::move(empty), {}, tag, anchor, bytes_ - kNodeCost, 1});
  }

  // Mapping items arrive as key, value, key, value, and are paired two at a time into entries.
  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    YamlValue v;
    if (f.value.is_sequence()) {
      v = YamlValue(YamlValue::Variant(YamlSequence(std::make_move_iterator(f.items.begin()), std::make_move_iterator(f.items.end()))));
    } else {
      YamlMapping map;
      for (size_t i = 0; i + 1 < f.items.size(); i += 2) map.push_back(YamlEntry{std::move(f.items[i]), std::move(f.items[i + 1])});
      v = YamlValue(YamlValue::Variant(std::move(map)));
    }
    // The full cost and height go up with the value, so an anchor on this container records what
    // each of its aliases will add.
    add(tagged(f.tag, std::move(v)), f.anchor, bytes_ - f.bytes_before, f.height);
  }

  void add(YamlValue v, YAML::anchor_t anchor, size_t bytes, size_t height) {
    // Aliases can nest far deeper than the text does, and readers recurse over the result.
    if (stack_.size() + height > kMaxDepth) throw ParseFailure{at(mark_, "the document is nested too deeply")};
    // The anchored copy is taken before the value is moved into its parent.
    if (anchor) anchors_[anchor] = Anchored{v, bytes, height};
    if (stack_.empty()) {
      root = std::move(v);
      return;
    }
    Frame& parent = stack_.back();
    // A parent is one level taller than its tallest child.
    parent.height = std::max(parent.height, height + 1);
    parent.items.push_back(std::move(v));
  }

  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  YAML::Mark mark_;
  size_t bytes_ = 0;        // the cost of every node seen, aliases expanded
  size_t alias_bytes_ = 0;  // the part of bytes_ that aliases copied, at most kMaxAliasBytes
  // The check in OnDocumentStart also requires a counted document, so the first document start is
  // never refused.
  int last_start_ = -1;
};

}  // namespace

// The text is copied because the parser reads from a stream. Empty text produces no document, so
// root stays empty and null is returned.
Result<YamlValue> parse_yaml(std::string_view text, YamlWork* work) {
  std::string copy(text);
  std::istringstream in(copy);
  Builder builder;
  struct Report {
    const Builder& b;
    YamlWork* work;
    // Runs on every return path, failures included, so the caller learns how much alias copying
    // was done before a refusal.
    ~Report() {
      if (work) work->alias_bytes = b.alias_bytes();
    }
  } report{builder, work};
  try {
    YAML::Parser parser(in);
    // A second document is only looked for, never kept.
    while (builder.documents < 2 && parser.HandleNextDocument(builder)) {
    }
  } catch (const ParseFailure& e) {
    return fail(e.message);
  } catch (const YAML::Exception& e) {
    // `what()` leads with the library's name; users get the same form as every other YAML error.
    if (e.mark.is_null()) return fail(fmt::format("yaml: {}", e.msg));
    return fail(at(e.mark, e.msg));
  }
  // The loop stops once a second document has been handled, so finding two is enough to refuse.
  if (builder.documents > 1) return fail("expected one YAML document, found more");
  return builder.root.value_or(YamlValue());
}

// Non-negative integers of either JSON kind become Unsigned, so 5 compares equal however JSON
// stored it, and negative ones become Signed. Objects keep ordered_json's insertion order; null
// and the remaining JSON types become null.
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

// Strings are quoted as they stand, without escaping.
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
