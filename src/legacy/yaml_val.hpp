#pragma once
// Legacy configuration values: a value of a loaded YAML document carried with its path, so that
// every message ends in " at <config>.procs.web.cmd.0". The typed views look through tags and
// resolve `$select: os` on every value they hand out. A `YamlVal` borrows its document, which
// must outlive it; the path is shared and immutable. Values only; no thread affinity.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cfg/yaml_value.hpp"
#include "error/error.hpp"

namespace zurno::legacy {

// The key a `$select: os` mapping matches on this platform.
inline constexpr std::string_view kSelectOs = "linux";

// A chain of segments (mapping key text, sequence index, `$select` branch), root first.
class YamlPath {
 public:
  YamlPath() = default;
  YamlPath child(std::string segment) const;
  YamlPath child_index(size_t index) const { return child(std::to_string(index)); }
  // "<config>" then ".segment" for each segment from the root down.
  std::string format() const;

 private:
  struct Segment {
    std::string text;
    std::shared_ptr<const Segment> parent;
  };
  std::shared_ptr<const Segment> last_;
};

// "{text} at {path}".
Error path_error(std::string_view text, const YamlPath& path);

// Null "null", a boolean, a number's text, a string itself; a collection or a tagged value fails
// (without a path).
Result<std::string> primitive_to_string(const cfg::YamlValue& value);

class YamlVal;
using YamlObject = std::vector<std::pair<std::string, YamlVal>>;

class YamlVal {
 public:
  YamlVal(const cfg::YamlValue& value, YamlPath path) : value_(&value), path_(std::move(path)) {}
  static YamlVal root(const cfg::YamlValue& value) { return YamlVal(value, YamlPath()); }

  const cfg::YamlValue& value() const { return *value_; }
  const YamlPath& path() const { return path_; }
  Error error(std::string_view text) const { return path_error(text, path_); }

  bool is_null() const { return inner().is_null(); }
  // Keys by their text; a key text given twice keeps the later value in the earlier place.
  Result<YamlObject> as_object() const;
  Result<std::vector<YamlVal>> as_array() const;
  Result<std::string> as_str() const;
  Result<bool> as_bool() const;
  Result<uint64_t> as_usize() const;

 private:
  const cfg::YamlValue& inner() const;  // through tags
  const cfg::YamlValue* value_;
  YamlPath path_;
};

// The value a `$select: os` mapping stands for (nested selects resolved); any other value as is.
Result<YamlVal> resolve_select(const YamlVal& value);

// Applies merge keys `<<` over the whole document: own keys win over merged ones, earlier merged
// mappings over later ones.
Result<void> apply_merge_keys(cfg::YamlValue& doc);

// The value as a YAML text that reads back to the same value (flow style, strings quoted
// whenever a plain scalar could read differently).
std::string write_yaml(const cfg::YamlValue& value);

}  // namespace zurno::legacy
