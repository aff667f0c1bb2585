#pragma once
// The typed configuration reader. Every reader works through a cursor (`CfgNode`) that knows
// where its value sits in the document, so every error names the exact key it is about:
// "<message> at <config>.tasks.web.stop.timeout". Errors are returned, never logged. Cursors
// borrow the document: it must outlive them. No thread affinity.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cfg/yaml_value.hpp"
#include "error/error.hpp"
#include "term/key.hpp"

namespace zurno::cfg {

// Where a value sits: "<config>" followed by ".segment" for each mapping key or sequence index.
class CfgPath {
 public:
  CfgPath() = default;
  CfgPath child(std::string_view key) const;
  CfgPath child_index(size_t index) const;
  const std::vector<std::string>& segments() const { return segments_; }
  std::string to_string() const;

 private:
  std::vector<std::string> segments_;
};

// "{message} at {path}".
Error cfg_error(const CfgPath& path, std::string_view message);

// Text as an error message may quote it: bytes that are not UTF-8 and control characters (which
// a terminal would act on) become `\xNN`; everything else is kept.
std::string printable(std::string_view text);

// A time span from the configuration, at most 24 hours, in whole milliseconds.
using Duration = std::chrono::milliseconds;

// The 28 signal names the configuration knows, by their fixed index (SIGTERM is 14).
enum class Signal : uint8_t {
  Hup, Int, Quit, Ill, Trap, Abrt, Bus, Fpe, Kill, Usr1, Segv, Usr2, Pipe, Alrm,
  Term, Chld, Cont, Stop, Tstp, Ttin, Ttou, Urg, Xcpu, Xfsz, Vtalrm, Prof, Winch, Sys,
};
inline constexpr size_t kSignalCount = 28;
std::string_view signal_name(Signal s);
// Exact upper-case names only: "TERM", "sigterm" and numbers are unknown.
std::optional<Signal> signal_from_name(std::string_view name);

// The Unicode scalars of a text; a byte that is not UTF-8 becomes U+FFFD on its own.
std::u32string decode_utf8(std::string_view s);

// A parsed `ready.http` URL.
struct HttpUrl {
  std::string url;        // as written
  std::string authority;  // between "http://" and the path, as written
  std::string host;       // without brackets for IPv6
  std::string path;       // starts with '/', query kept
  uint16_t port = 80;
  bool operator==(const HttpUrl&) const = default;
};
ParseResult<HttpUrl> parse_http_url(std::string_view text);

// Splits "host:port" (brackets for IPv6, else at the last ':'). Empty optional when the text
// does not split; the port text is returned unparsed.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> split_host_port(std::string_view authority);

// The form in which keys are compared for suggestions: '-' and '_' dropped, the rest lower-cased.
std::string normalize_key(std::string_view key);

// A path value relative to the file that declares it; `<CONFIG_DIR>` at the start names that
// file's directory. Nothing else is expanded.
std::filesystem::path resolve_config_path(const std::filesystem::path& base, std::string_view text);
// Whether `resolve_config_path` joins the text to the base as written (it is not empty, not
// absolute and does not start with `<CONFIG_DIR>`).
bool is_relative_config_path(std::string_view text);

class CfgMap;
class CfgSeq;

class CfgNode {
 public:
  CfgNode(const YamlValue& value, CfgPath path) : value_(&value), path_(std::move(path)) {}
  // The document root, at "<config>".
  static CfgNode root(const YamlValue& value) { return CfgNode(value, CfgPath()); }

  const YamlValue& value() const { return *value_; }
  const CfgPath& path() const { return path_; }
  Error error(std::string_view message) const { return cfg_error(path_, message); }

  Result<CfgMap> object() const;
  Result<CfgSeq> seq() const;
  Result<std::string_view> as_str() const;
  Result<std::string> string() const;
  Result<bool> as_bool() const;
  Result<uint64_t> as_u64() const;

 private:
  const YamlValue* value_;
  CfgPath path_;
};

class CfgSeq : public CfgNode {
 public:
  size_t size() const { return value().as_sequence()->size(); }
  CfgNode item(size_t index) const;

 private:
  friend class CfgNode;
  explicit CfgSeq(CfgNode n) : CfgNode(std::move(n)) {}
};

class CfgMap : public CfgNode {
 public:
  // The child whose key is the string `key`; present even when its value is null.
  std::optional<CfgNode> get(std::string_view key) const;
  // (key, child) in document order; entries whose key is not a string are skipped.
  std::vector<std::pair<std::string, CfgNode>> entries() const;
  // Refuses non-string keys, repeated keys and keys not in `allowed` (with a suggestion).
  Result<void> check_keys(std::span<const std::string_view> allowed) const;
  // Each (key, message) in order: a present key (null included) fails with its message.
  Result<void> refuse_keys(std::span<const std::pair<std::string_view, std::string_view>> refused) const;

  Result<std::string> required_string(std::string_view key) const;
  // Missing and null are absent for the optional readers.
  Result<std::optional<std::string>> opt_string(std::string_view key) const;
  Result<std::string> opt_string(std::string_view key, std::string_view fallback) const;
  Result<bool> opt_bool(std::string_view key, bool fallback) const;
  Result<std::optional<uint64_t>> opt_u64(std::string_view key) const;
  Result<std::optional<Duration>> opt_duration(std::string_view key) const;
  Result<std::vector<std::string>> opt_string_list(std::string_view key, std::vector<std::string> fallback = {}) const;

 private:
  friend class CfgNode;
  explicit CfgMap(CfgNode n) : CfgNode(std::move(n)) {}
  // The child when present and not null.
  std::optional<CfgNode> get_set(std::string_view key) const;
};

// Value readers of a present cursor.
Result<std::vector<std::filesystem::path>> read_path_list(const CfgNode& node, const std::filesystem::path& base);
Result<std::vector<term::Key>> read_key_list(const CfgNode& node);
Result<Signal> read_signal(const CfgNode& node);
Result<Duration> read_duration(const CfgNode& node);

// What the `$js` directive of a document is expanded with. No loader supplies an evaluator.
struct JsExpansion {
  std::filesystem::path dir;
  std::function<Result<YamlValue>(std::string_view code)> evaluator;
};
// The document with every `{$js: code}` mapping replaced by what the evaluator makes of it.
Result<YamlValue> expand_js_directives(const YamlValue& value, const JsExpansion& ctx);

}  // namespace zurno::cfg

template <>
struct fmt::formatter<zurno::cfg::CfgPath> : fmt::formatter<std::string_view> {
  auto format(const zurno::cfg::CfgPath& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};
