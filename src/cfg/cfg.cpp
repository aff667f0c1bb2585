/*
 * Implements the typed configuration reader: paths that name where a value sits, cursors over a
 * parsed YAML document, and readers that turn values into strings, numbers, durations, signals,
 * paths, keys and HTTP URLs. Each CfgNode pairs a borrowed YamlValue with its CfgPath, and every
 * child cursor extends that path, so a failure anywhere becomes an Error reading "<message> at
 * <config>.a.b". CfgMap and CfgSeq are made only by CfgNode::object and CfgNode::seq after the
 * kind check, which lets their members use the mapping or sequence without checking again. Unknown
 * keys get a suggestion from an edit-distance comparison of normalized keys, and `$js` directives
 * are expanded by a recursive copy of the document.
 */
#include "cfg/cfg.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include <utf8proc.h>

namespace zurno::cfg {

namespace fs = std::filesystem;

// --- paths and errors ---------------------------------------------------------------------------

CfgPath CfgPath::child(std::string_view key) const {
  // Copies the whole segment list, so each child costs time in proportion to its depth; the parent
  // path is left unchanged.
  CfgPath p = *this;
  p.segments_.emplace_back(key);
  return p;
}

CfgPath CfgPath::child_index(size_t index) const {
  CfgPath p = *this;
  // Indices become decimal segments: item 2 under key tasks prints as <config>.tasks.2.
  p.segments_.push_back(std::to_string(index));
  return p;
}

std::string CfgPath::to_string() const {
  std::string out = "<config>";
  for (const auto& s : segments_) {
    out += '.';
    // Each segment passes through printable, so a key holding a tab or an invalid byte prints as
    // \x09 or \xff rather than raw.
    out += printable(s);
  }
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    // utf8proc_iterate returns the byte length of one valid scalar, or a non-positive value when
    // the bytes at p are not UTF-8.
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // C0 controls, DEL and the C1 range U+0080..U+009F count as control characters.
    bool control = n > 0 && (cp < 0x20 || (cp >= 0x7F && cp < 0xA0));
    if (n <= 0 || control) {
      // An invalid sequence escapes only its first byte and resumes at the next one; a control
      // escapes every byte of its encoding, so U+0085 becomes \xc2\x85 and a tab becomes \x09.
      size_t bytes = n <= 0 ? 1 : static_cast<size_t>(n);
      for (size_t i = 0; i < bytes; ++i) out += fmt::format("\\x{:02x}", p[i]);
      // n is reset so the advance below covers exactly the bytes just escaped, even when n held an
      // error value.
      n = static_cast<utf8proc_ssize_t>(bytes);
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
    left -= n;
  }
  return out;
}

Error cfg_error(const CfgPath& path, std::string_view message) {
  // For example "expected bool at <config>.tasks.web.restart".
  return Error(fmt::format("{} at {}", message, path.to_string()));
}

// --- signals ------------------------------------------------------------------------------------

namespace {
// The order must match the Signal enum, because both lookups convert by index: entry 14 is
// "SIGTERM" for Signal::Term.
constexpr std::array<std::string_view, kSignalCount> kSignalNames = {
    "SIGHUP",  "SIGINT",  "SIGQUIT", "SIGILL",  "SIGTRAP", "SIGABRT", "SIGBUS",    "SIGFPE",
    "SIGKILL", "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM",   "SIGCHLD",
    "SIGCONT", "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU", "SIGURG",  "SIGXCPU",   "SIGXFSZ",
    "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGSYS"};
}

// Indexes directly, so s must be one of the 28 enumerators.
std::string_view signal_name(Signal s) { return kSignalNames[static_cast<size_t>(s)]; }

std::optional<Signal> signal_from_name(std::string_view name) {
  // Linear, case-sensitive scan; the index found is the enumerator's value.
  for (size_t i = 0; i < kSignalNames.size(); ++i)
    if (kSignalNames[i] == name) return static_cast<Signal>(i);
  return std::nullopt;
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8: keep the byte as its own character
      // So "a\xffb" decodes to three scalars: 'a', U+FFFD, 'b'.
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

// --- keys and suggestions -----------------------------------------------------------------------

namespace {


void push_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  // utf8proc_encode_char returns how many of the four bytes it wrote, and only that many are
  // appended.
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Edit distance over Unicode scalars with one row: row[j] holds the distance from the first i
// scalars of a to the first j of b, and diag carries the previous row's row[j-1] before it is
// overwritten. For example "timout" and "timeout" are one insertion apart.
size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      // Deletion from the row above (row[j] + 1), insertion (row[j-1] + 1), or substitution or
      // match on the diagonal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::optional<std::string_view> suggest(std::string_view key, std::span<const std::string_view> allowed) {
  std::string u = normalize_key(key);
  // The allowed distance depends on the normalized key's byte length: five bytes or more allow two
  // edits, shorter keys one, so "cdm" (3 bytes) is not matched to "cmd", which is two edits away.
  size_t limit = u.size() > 4 ? 2 : 1;
  std::u32string uc = decode_utf8(u);
  std::optional<std::string_view> best;
  size_t best_distance = 0;
  for (auto candidate : allowed) {
    std::string n = normalize_key(candidate);
    // A candidate equal after normalization is returned at once, however many candidates remain.
    if (n == u) return candidate;
    size_t d = levenshtein(uc, decode_utf8(n));
    // Strict < keeps the earliest candidate among equal distances.
    if (d <= limit && (!best || d < best_distance)) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace

std::string normalize_key(std::string_view key) {
  std::string out;
  for (char32_t cp : decode_utf8(key)) {
    // Separators are dropped, so "stop-timeout", "stop_timeout" and "stoptimeout" normalize alike.
    if (cp == U'-' || cp == U'_') continue;
    if (cp == 0x130) {  // the one unconditional multi-character lower-case mapping
      // Handled by hand because utf8proc_tolower maps one scalar to one scalar: U+0130 becomes "i"
      // followed by U+0307.
      out += 'i';
      push_utf8(out, 0x307);
      continue;
    }
    // Every other scalar takes the simple lower-case mapping; a U+FFFD from an invalid byte stays
    // U+FFFD and is written back in its three-byte form.
    push_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

// --- cursors ------------------------------------------------------------------------------------

Result<CfgMap> CfgNode::object() const {
  // CfgMap and CfgSeq have private constructors, so this check is the only way to obtain one, and
  // their members dereference the mapping or sequence without checking again.
  if (!value().is_mapping()) return std::unexpected(error("expected object"));
  return CfgMap(*this);
}

Result<CfgSeq> CfgNode::seq() const {
  if (!value().is_sequence()) return std::unexpected(error("expected array"));
  return CfgSeq(*this);
}

Result<std::string_view> CfgNode::as_str() const {
  const auto* s = value().as_string();
  if (!s) return std::unexpected(error("expected string"));
  // Values end up as C strings (arguments, environment, paths), which would end at the NUL.
  if (s->contains('\0')) return std::unexpected(error("string contains a NUL character"));
  return std::string_view(*s);
}

Result<std::string> CfgNode::string() const {
  // Copies the view that as_str checked; its failures pass through unchanged.
  return std::string(TRY(as_str()));
}

Result<bool> CfgNode::as_bool() const {
  const bool* b = value().as_bool();
  if (!b) return std::unexpected(error("expected bool"));
  return *b;
}

Result<uint64_t> CfgNode::as_u64() const {
  const auto* n = value().as_number();
  // Only numbers the YAML layer classes as Unsigned pass; every other number kind fails with this
  // message.
  if (!n || n->kind != YamlNumber::Kind::Unsigned) return std::unexpected(error("expected unsigned integer"));
  return n->u;
}

CfgNode CfgSeq::item(size_t index) const {
  // Precondition: index < size(); no bounds check is made here. The child's path ends in the
  // index, e.g. <config>.cmd.1.
  return CfgNode((*value().as_sequence())[index], path().child_index(index));
}

std::optional<CfgNode> CfgMap::get(std::string_view key) const {
  // Returns the first string key equal to key and passes over non-string keys; check_keys refuses
  // repeats, so once it has passed there is only one match.
  for (const auto& e : *value().as_mapping())
    if (const auto* k = e.key.as_string(); k && *k == key) return CfgNode(e.value, path().child(key));
  return std::nullopt;
}

std::optional<CfgNode> CfgMap::get_set(std::string_view key) const {
  auto n = get(key);
  // An explicit null counts as unset, so a key written with no value reads like a missing key in
  // the optional readers.
  if (n && n->value().is_null()) return std::nullopt;
  return n;
}

std::vector<std::pair<std::string, CfgNode>> CfgMap::entries() const {
  std::vector<std::pair<std::string, CfgNode>> out;
  for (const auto& e : *value().as_mapping())
    if (const auto* k = e.key.as_string()) out.emplace_back(*k, CfgNode(e.value, path().child(*k)));
  return out;
}

Result<void> CfgMap::check_keys(std::span<const std::string_view> allowed) const {
  std::set<std::string> unknown;  // sorted in byte order, each once
  std::vector<std::string_view> seen;
  std::optional<std::string> repeated;
  for (const auto& e : *value().as_mapping()) {
    const auto* k = e.key.as_string();
    // A non-string key fails at once, before any unknown or repeated key is reported.
    if (!k) return std::unexpected(error("non-string key"));
    if (std::find(allowed.begin(), allowed.end(), *k) == allowed.end()) {
      // Unknown keys are not checked for repeats; the set lists each once however often it occurs.
      unknown.insert(*k);
      continue;
    }
    if (std::find(seen.begin(), seen.end(), *k) != seen.end()) {
      // Only the first repeated allowed key in document order is reported.
      if (!repeated) repeated = *k;
    } else {
      seen.push_back(*k);
    }
  }
  // Unknown keys are reported in preference to a repeated key in the same mapping.
  if (!unknown.empty()) {
    // The suggestion is made only for the first unknown key in byte order, e.g. for {tmeout, zz}
    // only "tmeout" gets a "did you mean".
    const std::string& first = *unknown.begin();
    std::string message;
    if (unknown.size() == 1) {
      message = fmt::format("unknown field '{}' at {}", first, path().to_string());
    } else {
      std::string list;
      for (const auto& k : unknown) list += (list.empty() ? "'" : ", '") + k + "'";
      message = fmt::format("unknown fields {} at {}", list, path().to_string());
    }
    if (auto s = suggest(first, allowed)) message += fmt::format("; did you mean '{}'?", *s);
    // The message already holds the path, so it goes to fail rather than through error(), which
    // would add the path a second time.
    return fail(std::move(message));
  }
  // A repeated key would silently drop one of its values.
  if (repeated) return std::unexpected(error(fmt::format("duplicate field '{}'", *repeated)));
  return {};
}

Result<void> CfgMap::refuse_keys(std::span<const std::pair<std::string_view, std::string_view>> refused) const {
  // The first listed key that is present wins, so the order of refused decides the message when
  // several appear.
  for (const auto& [key, message] : refused)
    if (auto n = get(key)) return std::unexpected(n->error(message));
  return {};
}

Result<std::string> CfgMap::required_string(std::string_view key) const {
  auto n = get(key);
  // Missing and null differ here: a null value reaches string() and fails with "expected string"
  // at the child's path.
  if (!n) return std::unexpected(error(fmt::format("missing required field '{}'", key)));
  return n->string();
}

Result<std::optional<std::string>> CfgMap::opt_string(std::string_view key) const {
  auto n = get_set(key);
  if (!n) return std::optional<std::string>();
  return std::optional<std::string>(TRY(n->string()));
}

Result<std::string> CfgMap::opt_string(std::string_view key, std::string_view fallback) const {
  // A present string, even an empty one, is kept; only a missing or null key yields fallback.
  return TRY(opt_string(key)).value_or(std::string(fallback));
}

Result<bool> CfgMap::opt_bool(std::string_view key, bool fallback) const {
  auto n = get_set(key);
  if (!n) return fallback;
  // A present value that is not a bool, such as the string "yes", fails instead of falling back.
  return n->as_bool();
}

Result<std::optional<uint64_t>> CfgMap::opt_u64(std::string_view key) const {
  auto n = get_set(key);
  if (!n) return std::optional<uint64_t>();
  return std::optional<uint64_t>(TRY(n->as_u64()));
}

Result<std::optional<Duration>> CfgMap::opt_duration(std::string_view key) const {
  auto n = get_set(key);
  if (!n) return std::optional<Duration>();
  return std::optional<Duration>(TRY(read_duration(*n)));
}

Result<std::vector<std::string>> CfgMap::opt_string_list(std::string_view key, std::vector<std::string> fallback) const {
  auto n = get_set(key);
  // Missing or null returns fallback, while an explicit empty list returns an empty vector.
  if (!n) return fallback;
  auto seq = TRY(n->seq());
  std::vector<std::string> out;
  for (size_t i = 0; i < seq.size(); ++i) {
    // An item that is not a string fails at its own path, e.g. <config>.args.2, and nothing
    // partial is returned.
    out.push_back(TRY(seq.item(i).string()));
  }
  return out;
}

// --- value readers ------------------------------------------------------------------------------

Result<Duration> read_duration(const CfgNode& node) {
  constexpr std::string_view kExpected = "expected a duration such as 500ms, 10s, 2m, or 1h";
  const auto* text = node.value().as_string();
  if (!text) return std::unexpected(node.error(kExpected));
  auto malformed = [&] { return std::unexpected(node.error(fmt::format("{}, got '{}'", kExpected, *text))); };
  // Leading ASCII digits form the number and the rest must be exactly a unit: "10s" splits into
  // "10" and "s", while " 10s", "1.5s" and "10 s" are malformed.
  size_t digits = 0;
  while (digits < text->size() && (*text)[digits] >= '0' && (*text)[digits] <= '9') ++digits;
  std::string_view number(text->data(), digits), unit(text->data() + digits, text->size() - digits);
  uint64_t n = 0;
  // A leading zero is refused, which rules out zero durations such as "0s" and padded ones such as
  // "05s".
  if (number.empty() || number[0] == '0') return malformed();
  // A number too large for uint64_t makes from_chars fail and is reported as malformed.
  if (std::from_chars(number.data(), number.data() + number.size(), n).ec != std::errc()) return malformed();
  // Clamps at UINT64_MAX instead of wrapping, so a huge count of minutes or hours still fails the
  // 24h check below.
  auto saturating = [](uint64_t a, uint64_t b) {
    return a > UINT64_MAX / b ? UINT64_MAX : a * b;
  };
  uint64_t secs = 0, millis = 0;
  // Milliseconds split into whole seconds and a remainder: 1500ms gives secs 1 and millis 500.
  if (unit == "ms") secs = n / 1000, millis = n % 1000;
  else if (unit == "s") secs = n;
  else if (unit == "m") secs = saturating(n, 60);
  else if (unit == "h") secs = saturating(n, 3600);
  else return malformed();
  constexpr uint64_t kDay = 86'400;
  // Exactly 24 hours is allowed: "24h" and "86400000ms" pass, while "86400001ms" (secs 86400,
  // millis 1) fails.
  if (secs > kDay || (secs == kDay && millis != 0))
    return std::unexpected(node.error(fmt::format("'{}' is longer than 24h", *text)));
  // secs is at most 86400 here, so the product cannot overflow; "2m" gives 120000 ms.
  return Duration(secs * 1000 + millis);
}

Result<std::vector<fs::path>> read_path_list(const CfgNode& node, const fs::path& base) {
  auto seq = TRY(node.seq());
  std::vector<fs::path> out;
  for (size_t i = 0; i < seq.size(); ++i) {
    // Each item must be a string without NUL and is resolved against base; the first failure stops
    // the read.
    out.push_back(resolve_config_path(base, TRY(seq.item(i).as_str())));
  }
  return out;
}

Result<std::vector<term::Key>> read_key_list(const CfgNode& node) {
  auto seq = TRY(node.seq());
  std::vector<term::Key> out;
  for (size_t i = 0; i < seq.size(); ++i) {
    auto item = seq.item(i);
    auto key = term::parse_key(TRY(item.as_str()));
    // The key parser's message is wrapped with the item's own path, so the error names the failing
    // entry's index.
    if (!key) return std::unexpected(item.error(key.error().full()));
    out.push_back(*key);
  }
  return out;
}

Result<Signal> read_signal(const CfgNode& node) {
  auto s = TRY(node.as_str());
  auto sig = signal_from_name(s);
  if (!sig)
    return std::unexpected(node.error(
        fmt::format("unknown signal '{}'; expected a signal name such as SIGINT or SIGTERM", s)));
  return *sig;
}

namespace {
constexpr std::string_view kConfigDir = "<CONFIG_DIR>";
}  // namespace

bool is_relative_config_path(std::string_view text) {
  // Matches the final branch of resolve_config_path: empty text, a leading '/' and a leading
  // <CONFIG_DIR> are never joined as written.
  return !text.empty() && !text.starts_with('/') && !text.starts_with(kConfigDir);
}

fs::path resolve_config_path(const fs::path& base, std::string_view text) {
  if (text.starts_with(kConfigDir)) {
    std::string_view rest = text.substr(kConfigDir.size());
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    return rest.empty() ? base : base / fs::path(rest);
  }
  // Only a leading '/' counts as absolute; other text such as "logs/out" is joined to base, and
  // empty text gives base.
  if (text.starts_with('/')) return fs::path(text);
  return text.empty() ? base : base / fs::path(text);
}

// --- http urls ----------------------------------------------------------------------------------

namespace {
std::optional<uint16_t> parse_port(std::string_view text) {
  // Only ASCII digits are accepted, so a sign, a space or an empty port is refused before
  // from_chars runs.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Values above 65535 fail as out of range, and port 0 is refused.
  if (ec != std::errc() || p != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}
}  // namespace

std::optional<HostPort> split_host_port(std::string_view authority) {
  if (authority.starts_with('[')) {
    // Bracketed form: the host lies between '[' and the first ']', and ':' must follow at once, so
    // "[::1]" does not split while "[::1]:8080" gives "::1" and "8080".
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.starts_with(':')) return std::nullopt;
    return HostPort{std::string(authority.substr(1, close - 1)), std::string(after.substr(1))};
  }
  // Unbracketed form splits at the last ':'; a host still holding ':' is refused, so "::1:80" does
  // not split, and "host:" yields an empty port text.
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = authority.substr(0, colon);
  if (host.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(authority.substr(colon + 1))};
}

ParseResult<HttpUrl> parse_http_url(std::string_view text) {
  // https gets its own message instead of the generic one below.
  if (text.starts_with("https://")) return std::unexpected("https is not supported; use an http:// url");
  if (!text.starts_with("http://")) return std::unexpected(fmt::format("expected an http:// url, got '{}'", text));
  std::string_view rest = text.substr(7);
  rest = rest.substr(0, rest.find('#'));
  auto cut = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, cut);
  std::string_view remainder = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
  std::string path = remainder.empty() ? "/" : remainder.starts_with('?') ? "/" + std::string(remainder) : std::string(remainder);
  // Any '@' in the authority is taken as user information and refused.
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(fmt::format("credentials are not supported in '{}'", text));
  // Fields in declaration order: url and authority as written, host filled in below, the path, and
  // port 80 unless one is given.
  HttpUrl url{std::string(text), std::string(authority), {}, std::move(path), 80};
  if (auto hp = split_host_port(authority)) {
    auto port = parse_port(hp->port);
    if (!port) return std::unexpected(fmt::format("bad port in '{}'", text));
    url.host = hp->host;
    url.port = *port;
  } else if (authority.starts_with('[')) {
    std::string_view inner = authority.substr(1);
    if (!inner.ends_with(']')) return std::unexpected(fmt::format("bad host or port in '{}'", text));
    inner.remove_suffix(1);
    if (inner.find_first_of("[]") != std::string_view::npos)
      return std::unexpected(fmt::format("bad host or port in '{}'", text));
    url.host = inner;
  } else {
    // Reached only when the authority did not split, so a ':' here marks a malformed host or port,
    // as in "a:b:c" or ":80".
    if (authority.find_first_of(":]") != std::string_view::npos)
      return std::unexpected(fmt::format("bad host or port in '{}'", text));
    url.host = authority;
  }
  if (url.host.empty()) return std::unexpected(fmt::format("no host in '{}'", text));
  return url;
}

// --- $js ----------------------------------------------------------------------------------------

Result<YamlValue> expand_js_directives(const YamlValue& value, const JsExpansion& ctx) {
  // Sequences and mappings are rebuilt item by item; the first failing item aborts the whole
  // expansion.
  if (const auto* seq = value.as_sequence()) {
    YamlSequence out;
    out.reserve(seq->size());
    for (const auto& item : *seq) {
      out.push_back(TRY(expand_js_directives(item, ctx)));
    }
    return YamlValue(YamlValue::Variant(std::move(out)));
  }
  if (const auto* map = value.as_mapping()) {
    // A mapping holding a "$js" entry is replaced as a whole by the evaluator's result; its other
    // entries are not kept.
    if (const YamlValue* code = value.find("$js")) {
      const auto* text = code->as_string();
      if (!text) return fail("$js value must be a string");
      if (!ctx.evaluator) return fail("$js directive found but no JS evaluator is configured");
      // The result is expanded again, so a value the evaluator returns may itself contain $js
      // directives.
      return expand_js_directives(TRY(ctx.evaluator(*text)), ctx);
    }
    YamlMapping out;
    out.reserve(map->size());
    for (const auto& e : *map) {
      // Keys are copied as they are; only values are expanded.
      out.push_back(YamlEntry{e.key, TRY(expand_js_directives(e.value, ctx))});
    }
    return YamlValue(YamlValue::Variant(std::move(out)));
  }
  // Scalars are returned unchanged.
  return value;
}

}  // namespace zurno::cfg
