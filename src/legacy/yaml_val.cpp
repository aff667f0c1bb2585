/*
 * Implements the path-carrying YAML accessors and document helpers of legacy mode. `YamlPath` is a
 * chain of shared segments from leaf to root, so a child path shares its parents and `format`
 * walks back to the root. `YamlVal` accessors look through tags, give each child its path, and
 * resolve `$select` on every child, so callers only ever see the chosen branch. `apply_merge_keys`
 * rewrites a document once, expanding `<<` keys from the leaves up. `write_yaml` prints any value
 * as single-line flow YAML.
 */
#include "legacy/yaml_val.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

namespace zurno::legacy {

using cfg::YamlKind;
using cfg::YamlMapping;
using cfg::YamlSequence;
using cfg::YamlValue;

// Creating a child is constant-time: the new segment points at this path's last segment, and this
// path is left unchanged.
YamlPath YamlPath::child(std::string segment) const {
  YamlPath p;
  p.last_ = std::make_shared<const Segment>(Segment{std::move(segment), last_});
  return p;
}

// Segments are collected leaf to root and then printed in reverse. Example: procs then web gives
// "<config>.procs.web", and an empty path gives "<config>".
std::string YamlPath::format() const {
  std::vector<const std::string*> parts;
  for (const Segment* s = last_.get(); s; s = s->parent.get()) parts.push_back(&s->text);
  std::string out = "<config>";
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    out += '.';
    out += **it;
  }
  return out;
}

Error path_error(std::string_view text, const YamlPath& path) {
  return Error(fmt::format("{} at {}", text, path.format()));
}

namespace {

// Integers are printed in decimal. Example: the float 3.0 prints as "3", so ".0" is added; "1e+20"
// already contains 'e' and is kept.
std::string number_text(const cfg::YamlNumber& n) {
  switch (n.kind) {
    case cfg::YamlNumber::Kind::Unsigned: return std::to_string(n.u);
    case cfg::YamlNumber::Kind::Signed: return std::to_string(n.i);
    case cfg::YamlNumber::Kind::Float: break;
  }
  if (std::isnan(n.f)) return ".nan";
  if (std::isinf(n.f)) return n.f < 0 ? "-.inf" : ".inf";
  std::string s = fmt::format("{}", n.f);
  // A float written without a fraction would read back as an integer.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// This is how mapping keys become text: a key of 1 gives "1", and a null key gives "null".
Result<std::string> primitive_to_string(const YamlValue& value) {
  switch (value.kind()) {
    case YamlKind::Null: return std::string("null");
    case YamlKind::Bool: return std::string(*value.as_bool() ? "true" : "false");
    case YamlKind::Number: return number_text(*value.as_number());
    case YamlKind::String: return *value.as_string();
    case YamlKind::Sequence: return fail("`primitive_to_string` is not implemented for arrays.");
    case YamlKind::Mapping: return fail("`primitive_to_string` is not implemented for objects.");
    case YamlKind::Tagged: break;
  }
  return fail("Yaml tags are not supported");
}

// Nested tags are peeled until an untagged value remains.
const YamlValue& YamlVal::inner() const {
  const YamlValue* v = value_;
  while (const auto* t = v->as_tagged()) v = t->value.get();
  return *v;
}

// A duplicate key's later value replaces the earlier one but keeps the first position. Each child
// gets its key as a path segment and has its `$select` resolved.
Result<YamlObject> YamlVal::as_object() const {
  const auto* map = inner().as_mapping();
  if (!map) return std::unexpected(error("Expected object"));
  YamlObject out;
  for (const auto& e : *map) {
    std::string key = TRY(primitive_to_string(e.key));
    YamlVal child = TRY(resolve_select(YamlVal(e.value, path_.child(key))));
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& kv) { return kv.first == key; });
    if (same != out.end())
      same->second = std::move(child);
    else
      out.emplace_back(std::move(key), std::move(child));
  }
  return out;
}

Result<std::vector<YamlVal>> YamlVal::as_array() const {
  const auto* seq = inner().as_sequence();
  if (!seq) return std::unexpected(error("Expected array"));
  std::vector<YamlVal> out;
  out.reserve(seq->size());
  // Each element is resolved through `$select` as well, so an element can be a per-OS choice.
  for (size_t i = 0; i < seq->size(); ++i) out.push_back(TRY(resolve_select(YamlVal((*seq)[i], path_.child_index(i)))));
  return out;
}

Result<std::string> YamlVal::as_str() const {
  if (const auto* s = inner().as_string()) return *s;
  return std::unexpected(error("Expected string"));
}

Result<bool> YamlVal::as_bool() const {
  if (const auto* b = inner().as_bool()) return *b;
  return std::unexpected(error("Expected bool"));
}

// Only unsigned integers pass; negative numbers and floats fail with "Expected int".
Result<uint64_t> YamlVal::as_usize() const {
  const auto* n = inner().as_number();
  if (n && n->kind == cfg::YamlNumber::Kind::Unsigned) return n->u;
  return std::unexpected(error("Expected int"));
}

// A value that is not a mapping, or is an empty mapping, is returned as it is. Otherwise `$select`
// must be "os", the `kSelectOs` key is tried before `$else`, and the chosen branch is resolved
// again, so selections can nest. Other keys beside the branches are ignored.
Result<YamlVal> resolve_select(const YamlVal& value) {
  const auto* map = value.value().as_mapping();
  if (!map || map->empty()) return value;
  const YamlValue* select = value.value().find("$select");
  if (!select) return value;
  if (const auto* s = select->as_string(); !s || *s != "os")
    return std::unexpected(path_error("Expected \"os\"", value.path().child("$select")));
  for (std::string_view branch : {kSelectOs, std::string_view("$else")}) {
    if (const YamlValue* v = value.value().find(branch))
      return resolve_select(YamlVal(*v, value.path().child(std::string(branch))));
  }
  return failf("No matching condition found at {}. Use \"$else\" for default value.", value.path().format());
}

namespace {

bool is_merge_key(const YamlValue& key) {
  const auto* s = key.as_string();
  return s && *s == "<<";
}

// Keys already present win. So a mapping's own entries override merged ones, and an earlier
// mapping in a merge sequence overrides a later one.
void append_missing(YamlMapping& into, const YamlMapping& from) {
  for (const auto& e : from) {
    bool present = std::any_of(into.begin(), into.end(), [&](const cfg::YamlEntry& o) { return o.key == e.key; });
    if (!present) into.push_back(e);
  }
}

Result<YamlValue> merged(const YamlValue& value, const YamlPath& path) {
  switch (value.kind()) {
    case YamlKind::Sequence: {
      YamlSequence out;
      const auto& seq = *value.as_sequence();
      for (size_t i = 0; i < seq.size(); ++i) out.push_back(TRY(merged(seq[i], path.child_index(i))));
      return YamlValue(YamlValue::Variant(std::move(out)));
    }
    case YamlKind::Tagged: {
      const auto& t = *value.as_tagged();
      auto inner = TRY(merged(*t.value, path));
      return YamlValue(YamlValue::Variant(cfg::YamlTagged{t.tag, std::make_shared<const YamlValue>(std::move(inner))}));
    }
    case YamlKind::Mapping: break;
    default: return value;
  }
  // Children first, so that a merged-in mapping arrives with its own merge keys applied.
  YamlMapping map;
  for (const auto& e : *value.as_mapping()) {
    auto key_text = primitive_to_string(e.key);
    YamlPath child = path.child(key_text ? *key_text : std::string("?"));
    map.push_back(cfg::YamlEntry{e.key, TRY(merged(e.value, child))});
  }
  // Each pass removes one `<<` entry and merges its source, until none is left. Moving the last
  // entry into the freed slot changes the order of the remaining entries.
  for (;;) {
    auto it = std::find_if(map.begin(), map.end(), [](const cfg::YamlEntry& e) { return is_merge_key(e.key); });
    if (it == map.end()) break;
    YamlValue source = std::move(it->value);
    // The entry goes; the mapping's last entry takes its place.
    if (it != map.end() - 1) *it = std::move(map.back());
    map.pop_back();
    if (const auto* m = source.as_mapping()) {
      append_missing(map, *m);
    } else if (const auto* seq = source.as_sequence();
               seq && std::all_of(seq->begin(), seq->end(), [](const YamlValue& v) { return v.is_mapping(); })) {
      for (const auto& m : *seq) append_missing(map, *m.as_mapping());
    } else {
      return std::unexpected(path_error("Expected a mapping or a sequence of mappings to merge", path.child("<<")));
    }
  }
  return YamlValue(YamlValue::Variant(std::move(map)));
}

// A string that reads back as itself when written without quotes.
bool plain_safe(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != '/') return false;
  for (std::string_view word : {"null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE"})
    if (s == word) return false;
  return true;
}

void write_quoted(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes become hex escapes, e.g. byte 0x01 becomes \x01. Bytes from 0x80 up
        // pass through unchanged, so UTF-8 text is kept.
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The longest implicit key (`key: value`) a YAML reader takes, in characters; a longer key needs
// the explicit form `? key : value`. Written keys are measured in bytes, never fewer.
constexpr size_t kMaxImplicitKey = 1024;

void write_value(std::string& out, const YamlValue& v) {
  switch (v.kind()) {
    case YamlKind::Null: out += "null"; return;
    case YamlKind::Bool: out += *v.as_bool() ? "true" : "false"; return;
    case YamlKind::Number: out += number_text(*v.as_number()); return;
    case YamlKind::String: {
      const auto& s = *v.as_string();
      if (plain_safe(s))
        out += s;
      else
        write_quoted(out, s);
      return;
    }
    case YamlKind::Sequence: {
      out += '[';
      bool first = true;
      for (const auto& item : *v.as_sequence()) {
        if (!first) out += ", ";
        first = false;
        write_value(out, item);
      }
      out += ']';
      return;
    }
    case YamlKind::Mapping: {
      out += '{';
      bool first = true;
      for (const auto& e : *v.as_mapping()) {
        if (!first) out += ", ";
        first = false;
        std::string key;
        // The key is written to its own buffer first, so its byte length can choose between the
        // implicit and the explicit form.
        write_value(key, e.key);
        bool explicit_key = key.size() > kMaxImplicitKey;
        if (explicit_key) out += "? ";
        out += key;
        out += explicit_key ? " : " : ": ";
        write_value(out, e.value);
      }
      out += '}';
      return;
    }
    case YamlKind::Tagged: {
      const auto& t = *v.as_tagged();
      // A tag is written as `!tag value`, with the inner value written by the same rules.
      out += '!';
      out += t.tag;
      out += ' ';
      write_value(out, *t.value);
      return;
    }
  }
}

}  // namespace

Result<void> apply_merge_keys(YamlValue& doc) {
  // `doc` is replaced only on success; on an error `TRY` returns before the assignment, so the
  // document stays as it was.
  doc = TRY(merged(doc, YamlPath()));
  return {};
}

std::string write_yaml(const YamlValue& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace zurno::legacy
