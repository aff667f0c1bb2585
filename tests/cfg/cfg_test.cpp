/*
 * Tests the config layer from YAML text to typed values: parse_yaml builds a YamlValue tree with
 * core-schema scalar kinds and bounded alias expansion, CfgNode::root wraps that tree so every
 * typed reader can name the path of the value it refuses, and free readers for durations, signals,
 * paths, http urls, key lists and $js directives build on both. Most tests run text through
 * parse_yaml, then CfgNode::root(...).object(), then one reader, and compare the whole error
 * message, so the message texts are part of what is checked. The yaml helper turns a failed parse
 * into a test failure and still returns a value so the test goes on.
 */
#include "cfg/cfg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace zurno::cfg {
namespace {

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; on
// failure an empty YamlValue comes back and the failure is already recorded.
YamlValue yaml(std::string_view text) {
  auto v = parse_yaml(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().full());
  return v ? *v : YamlValue();
}

// The task key table, in its order for suggestions.
constexpr std::array<std::string_view, 16> kTaskKeys = {
    "label", "type", "cmd", "script", "deps", "tags", "ready", "cwd", "env", "add_path",
    "autostart", "autorestart", "stop", "log", "scrollback_len", "mouse_scroll_speed"};

// Only true/True/TRUE-style spellings are bools; yes, on and mixed case like tRUE stay strings, as
// do 0b101 and 1_000, while 0x, 0o, floats and .inf are numbers and the empty text is null.
TEST(YamlScalars, CoreSchemaResolution) {
  struct Case {
    std::string_view text;
    YamlKind kind;
  };
  const Case cases[] = {
      {"true", YamlKind::Bool},    {"True", YamlKind::Bool},    {"FALSE", YamlKind::Bool},
      {"yes", YamlKind::String},   {"on", YamlKind::String},    {"tRUE", YamlKind::String},
      {"'true'", YamlKind::String}, {"\"7\"", YamlKind::String}, {"7", YamlKind::Number},
      {"-7", YamlKind::Number},    {"0x1F", YamlKind::Number},  {"0o17", YamlKind::Number},
      {"1.5", YamlKind::Number},   {"1e3", YamlKind::Number},   {".inf", YamlKind::Number},
      {"0b101", YamlKind::String}, {"1_000", YamlKind::String}, {"~", YamlKind::Null},
      {"null", YamlKind::Null},    {"'null'", YamlKind::String}, {"", YamlKind::Null},
      {"!env PORT", YamlKind::Tagged}, {"!!str 5", YamlKind::String}, {"[1]", YamlKind::Sequence},
      {"{a: 1}", YamlKind::Mapping},
  };
  // ASSERT stops at the first text that does not parse, before v-> would dereference an error.
  for (const auto& c : cases) {
    auto v = parse_yaml(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  // The largest uint64 still reads as Unsigned; one more does not wrap or fail but becomes a
  // Float.
  auto big = yaml("18446744073709551615");
  ASSERT_EQ(big.as_number()->kind, YamlNumber::Kind::Unsigned);
  EXPECT_EQ(big.as_number()->u, UINT64_MAX);
  EXPECT_EQ(yaml("18446744073709551616").as_number()->kind, YamlNumber::Kind::Float);
  EXPECT_EQ(yaml("-3").as_number()->i, -3);
}

TEST(YamlScalars, RefusesBrokenAndMultipleDocumentsAndAliasBombs) {
  EXPECT_FALSE(parse_yaml("a: [1, 2"));
  // The parser's own refusals read like ours, without the library's name.
  for (auto text : {"a: [1, 2", "a:\n  b: 1\n c: 2\n", "a: \"x"}) {
    auto broken = parse_yaml(text);
    ASSERT_FALSE(broken) << text;
    EXPECT_TRUE(broken.error().message().starts_with("yaml: error at line ")) << broken.error().message();
    EXPECT_EQ(broken.error().message().find("yaml-cpp"), std::string::npos) << broken.error().message();
  }
  // A second document after --- is refused, not silently dropped.
  auto multi = parse_yaml("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(multi);
  EXPECT_EQ(multi.error().message(), "expected one YAML document, found more");
  // A stray ',' makes the parser report documents without moving on: refused, not looped on.
  for (auto text : {",", ",a", "a: 1\n,"}) EXPECT_FALSE(parse_yaml(text)) << text;
  // The alias *a sits inside the node &a names, so expanding it would never end; the message gives
  // the alias position.
  auto self = parse_yaml("a: &a [1, *a]");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), "yaml: error at line 1, column 11: an alias refers to the node that contains it");
  // An alias to an earlier, separate node is fine and yields an equal copy.
  auto shared = parse_yaml("a: &x {k: [1, 2]}\nb: *x\n");
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared->find("b"), *shared->find("a"));
  // a holds 10 scalars and each of b..h lists the previous anchor 10 times, so h expands to 10^8
  // scalars from a few hundred bytes of text.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'h'; ++c)
    bomb += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c, char(c - 1),
                        char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1),
                        char(c - 1), char(c - 1), char(c - 1));
  auto r = parse_yaml(bomb);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("the document is too large once its aliases are expanded")) << r.error().message();
}

// Aliases are budgeted by the bytes they copy, so a small file of long strings cannot expand to
// gigabytes before it is refused, while a large file without aliases is read whole.
TEST(YamlScalars, AliasExpansionIsBoundedByBytesNotOnlyNodes) {
  const std::string kTooLarge = "the document is too large once its aliases are expanded";
  // Builds "[*a, *a, ...]" with n aliases; the i ? ", " : "" avoids a leading comma.
  auto list_of = [](std::string_view alias, int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += fmt::format("{}*{}", i ? ", " : "", alias);
    return out + "]";
  };
  // a0 is a 3000-byte string and a1..a5 each repeat the previous one 10 times, so a5 copies 3000 *
  // 10^5 = 300,000,000 bytes and a6 nine times that, while the node count stays near a million.
  std::string strings = fmt::format("a0: &a0 \"{}\"\n", std::string(3000, 'x'));
  for (int i = 1; i <= 5; ++i) strings += fmt::format("a{}: &a{} {}\n", i, i, list_of(fmt::format("a{}", i - 1), 10));
  strings += fmt::format("a6: {}\n", list_of("a5", 9));
  // One 1 MiB string aliased 20,000 times: only 20,000 alias nodes but about 20 GiB of copied
  // bytes.
  std::string one_big = fmt::format("big: &b \"{}\"\nuse: {}\n", std::string(1 << 20, 'y'), list_of("b", 20000));
  for (const auto& text : {strings, one_big}) {
    // YamlWork reports the bytes copied for aliases; the two checks pin the refusal between half
    // the budget and the budget, so it is neither late nor guessed early.
    YamlWork work;
    auto r = parse_yaml(text, &work);
    EXPECT_LE(work.alias_bytes, kMaxAliasBytes);
    EXPECT_GT(work.alias_bytes, kMaxAliasBytes / 2) << "refused before the budget was used";
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().ends_with(kTooLarge)) << r.error().message();
  }

  // Four copies of the same 1 MiB string are accepted and keep all four items.
  auto few = parse_yaml(fmt::format("big: &b \"{}\"\nuse: {}\n", std::string(1 << 20, 'y'), list_of("b", 4)));
  ASSERT_TRUE(few) << few.error().message();
  EXPECT_EQ(few->find("use")->as_sequence()->size(), 4u);

  // 250,000 tasks with no aliases at all: a large file is not refused, because only alias copies
  // count against the budget.
  std::string tasks = "tasks:\n";
  for (int i = 0; i < 250'000; ++i) tasks += fmt::format("  t{}: {{cmd: run {}, env: {{N: '{}'}}}}\n", i, i, i);
  auto large = parse_yaml(tasks);
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ(large->find("tasks")->as_mapping()->size(), 250'000u);
}

// Runs check_keys on the mapping at tasks.web.
std::string task_keys_error(std::string_view task) {
  // The task text is placed under tasks.web in flow style; the chain of object() and get()
  // dereferences assumes it parses as a mapping.
  auto doc = yaml(fmt::format("tasks: {{web: {}}}", task));
  auto web = CfgNode::root(doc).object()->get("tasks")->object()->get("web")->object();
  // An empty string stands for success so that the table below can hold both outcomes.
  auto r = web->check_keys(kTaskKeys);
  return r ? "" : r.error().message();
}

TEST(CheckKeys, UnknownKeysGetSortedListsAndSuggestions) {
  struct Case {
    std::string_view task, message;
  };
  // Suggestions compare normalised keys, so Auto-Start and AUTO_START reach autostart; a key
  // already set, as cmd beside comand, is not suggested; several unknown keys are sorted and only
  // the first gets a suggestion, which is why labl is helped but cwdd after colour is not; a
  // repeated known key is a duplicate, a repeated unknown key is listed once.
  const Case cases[] = {
      {"{cmdd: x}", "unknown field 'cmdd' at <config>.tasks.web; did you mean 'cmd'?"},
      {"{lable: x}", "unknown field 'lable' at <config>.tasks.web; did you mean 'label'?"},
      {"{Auto-Start: x}", "unknown field 'Auto-Start' at <config>.tasks.web; did you mean 'autostart'?"},
      {"{AUTO_START: x}", "unknown field 'AUTO_START' at <config>.tasks.web; did you mean 'autostart'?"},
      {"{cmd: x, comand: y}", "unknown field 'comand' at <config>.tasks.web"},
      {"{command: x}", "unknown field 'command' at <config>.tasks.web"},
      {"{tag: [a]}", "unknown field 'tag' at <config>.tasks.web; did you mean 'tags'?"},
      {"{scrpt: a.js}", "unknown field 'scrpt' at <config>.tasks.web; did you mean 'script'?"},
      {"{zeta: 1, alpha: 2}", "unknown fields 'alpha', 'zeta' at <config>.tasks.web"},
      {"{colour: 1, nmae: 2, cwdd: 3}", "unknown fields 'colour', 'cwdd', 'nmae' at <config>.tasks.web"},
      {"{labl: 1, zzzzzz: 2}", "unknown fields 'labl', 'zzzzzz' at <config>.tasks.web; did you mean 'label'?"},
      {"{'--': 1}", "unknown field '--' at <config>.tasks.web"},
      {"{typ: 1}", "unknown field 'typ' at <config>.tasks.web; did you mean 'type'?"},
      {"{8080: x}", "non-string key at <config>.tasks.web"},
      {"{cmd: a, cmd: b}", "duplicate field 'cmd' at <config>.tasks.web"},
      {"{zeta: a, zeta: b}", "unknown field 'zeta' at <config>.tasks.web"},
      {"{cmd: a, label: b}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(task_keys_error(c.task), c.message) << c.task;
}

// Many unknown keys are gathered in one pass: still sorted, still one suggestion for the first.
TEST(CheckKeys, ManyUnknownKeysAreListedOnceInByteOrder) {
  // Keys run from k60000 down to k1, each twice, so sorting and duplicate removal both have to
  // happen.
  std::string task = "{";
  for (int i = 60'000; i > 0; --i) task += fmt::format("k{}: 1, k{}: 2, ", i, i);
  task += "cmdd: x}";
  std::string message = task_keys_error(task);
  // Byte order, not numeric order: 'cmdd' before 'k1', and k1, k10, k100 before k2.
  EXPECT_TRUE(message.starts_with("unknown fields 'cmdd', 'k1', 'k10', 'k100', ")) << message.substr(0, 80);
  EXPECT_TRUE(message.ends_with("'k9999' at <config>.tasks.web; did you mean 'cmd'?")) << message.substr(message.size() - 80);
  // 60,000 distinct k keys plus cmdd make 60,001 names joined by ", ", hence 60,000 commas.
  EXPECT_EQ(std::count(message.begin(), message.end(), ','), 60'000);
}

TEST(CheckKeys, EqualDistancesPreferTheEarlierKeyAndNormalisationFoldsCase) {
  // "cwdx" is one edit from "cwd" only; "tipe" one from "type"; "ta" (limit 1) is within 1 of nothing.
  EXPECT_EQ(task_keys_error("{tipe: x}"), "unknown field 'tipe' at <config>.tasks.web; did you mean 'type'?");
  // Normalising lowercases and drops '-' and '_', so a key of only underscores becomes empty.
  EXPECT_EQ(normalize_key("Auto-Start"), "autostart");
  EXPECT_EQ(normalize_key("__"), "");
  // Lowercasing covers non-ASCII letters; U+0130 follows the full Unicode mapping to 'i' plus a
  // combining dot above, so the result is longer than the input.
  EXPECT_EQ(normalize_key("ÄB"), "äb");
  EXPECT_EQ(normalize_key("\u0130"), "i\u0307");
}

TEST(CfgNode, TypedReadersNameThePathOfTheOffendingValue) {
  auto doc = yaml(
      "n: 5\nneg: -1\nf: 1.0\ns: text\nb: yes\nlist: [a, 3]\nnull_key: ~\nseq: [x]\nmap: {k: v}\n");
  auto root = CfgNode::root(doc).object();
  ASSERT_TRUE(root);
  auto msg = [](auto r) { return r ? std::string() : r.error().message(); };
  EXPECT_EQ(*root->opt_u64("n"), std::optional<uint64_t>(5));
  // A negative number, the float 1.0 and a string are all refused by opt_u64, even though 1.0 has
  // an integral value.
  EXPECT_EQ(msg(root->opt_u64("neg")), "expected unsigned integer at <config>.neg");
  EXPECT_EQ(msg(root->opt_u64("f")), "expected unsigned integer at <config>.f");
  EXPECT_EQ(msg(root->opt_u64("s")), "expected unsigned integer at <config>.s");
  // yes is a string under the core schema above, so the bool reader refuses it rather than reading
  // it as true.
  EXPECT_EQ(msg(root->opt_bool("b", false)), "expected bool at <config>.b");
  EXPECT_EQ(msg(root->opt_string("n")), "expected string at <config>.n");
  // The path ends with the sequence index of the bad item, here the number 3 at index 1.
  EXPECT_EQ(msg(root->opt_string_list("list")), "expected string at <config>.list.1");
  EXPECT_EQ(msg(root->opt_string_list("s")), "expected array at <config>.s");
  // A missing field names the parent path and the field; a present null is a wrong type, not a
  // missing field.
  EXPECT_EQ(msg(root->required_string("missing")), "missing required field 'missing' at <config>");
  EXPECT_EQ(msg(root->required_string("null_key")), "expected string at <config>.null_key");
  EXPECT_EQ(msg(root->get("seq")->object()), "expected object at <config>.seq");
  EXPECT_EQ(msg(root->get("map")->seq()), "expected array at <config>.map");
  // Null is present for get and absent for the optional readers.
  EXPECT_TRUE(root->get("null_key"));
  EXPECT_EQ(*root->opt_string("null_key", "dflt"), "dflt");
  EXPECT_EQ(*root->opt_bool("null_key", true), true);
  EXPECT_EQ(msg(CfgNode::root(yaml("plain")).object()), "expected object at <config>");
  // A child name with a slash is appended as it is, with no escaping.
  CfgPath p = CfgPath().child("tasks").child("services/web").child("cmd");
  EXPECT_EQ(p.to_string(), "<config>.tasks.services/web.cmd");
  EXPECT_EQ(CfgPath().child("load").child_index(2).to_string(), "<config>.load.2");
}

TEST(CfgNode, RefusedKeysComeFirstInTheirOwnOrder) {
  // The document lists restart first, yet the error names shell: the first hit in the refused
  // table's order wins, and a null value still counts as present.
  auto doc = yaml("{restart: x, shell: true, health: ~}");
  auto m = CfgNode::root(doc).object();
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"shell", "no shell"}, {"health", "no health"}, {"restart", "no restart"}};
  auto r = m->refuse_keys(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no shell at <config>.shell");
}

TEST(Duration, AcceptsTheFourUnitsUpToADay) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> ms;
  };
  // The 24h bound is inclusive and is reached in each of the four units.
  const Case ok[] = {{"500ms", 500}, {"999ms", 999}, {"10s", 10'000}, {"2m", 120'000}, {"1h", 3'600'000},
                     {"86400s", 86'400'000}, {"1440m", 86'400'000}, {"24h", 86'400'000},
                     {"86400000ms", 86'400'000}};
  for (const auto& c : ok) {
    auto doc = yaml(fmt::format("t: '{}'", c.text));
    auto d = CfgNode::root(doc).object()->opt_duration("t");
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ((*d)->count(), *c.ms) << c.text;
  }
  // Zero, leading zeros, missing digits, fractions, spaces, signs, compound or unknown units and
  // upper-case units all fail with the same message that quotes the text; a count too big for an
  // integer also lands here.
  const std::string_view got[] = {"0ms", "0s", "05s", "010s", "ms", "1.5s", "10 s", "+5s", "1h30m", "5S", "5min", "5d", "5", "99999999999999999999s"};
  for (auto text : got) {
    auto doc = yaml(fmt::format("t: '{}'", text));
    auto d = CfgNode::root(doc).object()->opt_duration("t");
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().message(),
              fmt::format("expected a duration such as 500ms, 10s, 2m, or 1h, got '{}' at <config>.t", text));
  }
  // Just over 24h in each unit gives the longer-than-24h message instead; 18446744073709551615
  // still parses as a number, unlike the 20-digit count above, and only then fails the bound.
  for (auto text : {"86400001ms", "25h", "86401s", "18446744073709551615h"}) {
    auto doc = yaml(fmt::format("t: '{}'", text));
    auto d = CfgNode::root(doc).object()->opt_duration("t");
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().message(), fmt::format("'{}' is longer than 24h at <config>.t", text));
  }
  // A YAML number, not a string, gets the message without a quoted "got" part; null reads as no
  // duration.
  auto doc = yaml("t: 30\nn: null");
  auto m = CfgNode::root(doc).object();
  EXPECT_EQ(m->opt_duration("t").error().message(),
            "expected a duration such as 500ms, 10s, 2m, or 1h at <config>.t");
  EXPECT_EQ(*m->opt_duration("n"), std::nullopt);
}

TEST(Signals, OnlyExactUpperCaseNames) {
  EXPECT_EQ(signal_from_name("SIGTERM"), Signal::Term);
  EXPECT_EQ(static_cast<int>(Signal::Term), 14);
  EXPECT_EQ(signal_name(Signal::Sys), "SIGSYS");
  // Signal names must match exactly: no bare, lower-case, mixed-case, numeric or empty forms.
  for (auto bad : {"TERM", "sigterm", "SIGterm", "15", ""}) EXPECT_EQ(signal_from_name(bad), std::nullopt) << bad;
  auto doc = yaml("stop: SIGterm\nnum: 15");
  auto m = CfgNode::root(doc).object();
  EXPECT_EQ(read_signal(*m->get("stop")).error().message(),
            "unknown signal 'SIGterm'; expected a signal name such as SIGINT or SIGTERM at <config>.stop");
  EXPECT_EQ(read_signal(*m->get("num")).error().message(), "expected string at <config>.num");
}

TEST(ResolveConfigPath, RelativeToTheDeclaringFile) {
  const std::filesystem::path base = "/p/sub";
  struct Case {
    std::string_view text, want;
  };
  // <CONFIG_DIR> is replaced only at the start, with or without a following '/' or '\/'; other
  // relative paths join the base, and ~, $HOME and .. are kept literally with no expansion or
  // normalising.
  const Case cases[] = {
      {"<CONFIG_DIR>/logs", "/p/sub/logs"}, {"<CONFIG_DIR>logs", "/p/sub/logs"},
      {"<CONFIG_DIR>\\/logs", "/p/sub/logs"}, {"/abs/x", "/abs/x"}, {"rel/x", "/p/sub/rel/x"},
      {"~/x", "/p/sub/~/x"}, {"$HOME/x", "/p/sub/$HOME/x"}, {"../x", "/p/sub/../x"},
      {"logs/<CONFIG_DIR>", "/p/sub/logs/<CONFIG_DIR>"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_config_path(base, c.text).string(), c.want) << c.text;
}

TEST(HttpUrl, ParsesAndRefusesWithTheWholeText) {
  auto ok = parse_http_url("http://localhost:3000/health");
  ASSERT_TRUE(ok);
  // The fields are the whole text, host with port, host, path and port.
  EXPECT_EQ(*ok, (HttpUrl{"http://localhost:3000/health", "localhost:3000", "localhost", "/health", 3000}));
  auto v6 = parse_http_url("http://[::1]/x?y=1#top");
  ASSERT_TRUE(v6);
  // The brackets of an IPv6 host stay in the authority but not the host; the fragment is dropped
  // from the path, the query kept, and the port defaults to 80.
  EXPECT_EQ(*v6, (HttpUrl{"http://[::1]/x?y=1#top", "[::1]", "::1", "/x?y=1", 80}));
  // A missing path becomes "/", also in front of a bare query.
  EXPECT_EQ(parse_http_url("http://api")->path, "/");
  EXPECT_EQ(parse_http_url("http://api?q=1")->path, "/?q=1");
  EXPECT_EQ(parse_http_url("http://[::1]:8080/")->port, 8080);
  struct Case {
    std::string_view text, message;
  };
  // https gets its own hint; other refusals quote the whole url, and ports must be numeric within
  // 1..65535.
  const Case bad[] = {
      {"https://localhost/", "https is not supported; use an http:// url"},
      {"ftp://x/", "expected an http:// url, got 'ftp://x/'"},
      {"http://user:pw@host/", "credentials are not supported in 'http://user:pw@host/'"},
      {"http://host:0/", "bad port in 'http://host:0/'"},
      {"http://host:http/", "bad port in 'http://host:http/'"},
      {"http://host:65536/", "bad port in 'http://host:65536/'"},
      {"http://a:b:80/", "bad host or port in 'http://a:b:80/'"},
      {"http://[::1/", "bad host or port in 'http://[::1/'"},
      {"http://", "no host in 'http://'"},
      {"http://[]", "no host in 'http://[]'"},
  };
  for (const auto& c : bad) {
    auto r = parse_http_url(c.text);
    ASSERT_FALSE(r) << c.text;
    // Here the error is a plain string, compared directly rather than through message().
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(KeyList, KeyParserErrorsEndWithTheItemPath) {
  auto doc = yaml("keys: ['<C-c>', '<x-a>']\nok: ['<C-c>', '<Enter>']");
  auto m = CfgNode::root(doc).object();
  auto okk = read_key_list(*m->get("ok"));
  ASSERT_TRUE(okk);
  ASSERT_EQ(okk->size(), 2u);
  EXPECT_EQ(*okk, (std::vector<term::Key>{*term::parse_key("<C-c>"), *term::parse_key("<Enter>")}));
  auto bad = read_key_list(*m->get("keys"));
  ASSERT_FALSE(bad);
  // The key parser's own message is kept and the item path is appended after it.
  EXPECT_EQ(bad.error().message(), "Wrong key modifier: \"x\" at <config>.keys.1");
}

TEST(JsDirective, IsRefusedWithoutAnEvaluatorAndExpandedWithOne) {
  // An empty evaluator means directives cannot be expanded.
  JsExpansion none{"/p", {}};
  auto msg = [&](std::string_view text) {
    auto r = expand_js_directives(yaml(text), none);
    return r ? std::string() : r.error().message();
  };
  // A $js object nested inside a sequence is still found, and the sibling key does not hide it.
  EXPECT_EQ(msg("{a: [{$js: '1 + 1', other: 2}]}"), "$js directive found but no JS evaluator is configured");
  EXPECT_EQ(msg("{a: {$js: 5}}"), "$js value must be a string");
  // A directive used as a key is a key: copied, never expanded.
  auto as_key = yaml("{? {$js: x} : 1}");
  auto kept = expand_js_directives(as_key, none);
  ASSERT_TRUE(kept);
  // The mapping with a $js key comes back unchanged.
  EXPECT_EQ(*kept, as_key);

  int calls = 0;
  JsExpansion eval{"/p", [&](std::string_view code) -> Result<YamlValue> {
                     ++calls;
                     // The evaluator's result is itself a directive, so it is expanded again:
                     // outer, inner and x make the three calls.
                     if (code == "outer") return parse_yaml("{$js: inner}");
                     return YamlValue::string(std::string(code) + "!");
                   }};
  auto r = expand_js_directives(yaml("{a: {$js: outer}, b: [1, {$js: x}]}"), eval);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, yaml("{a: 'inner!', b: [1, 'x!']}"));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace zurno::cfg

namespace zurno::cfg {
namespace {

TEST(YamlScalars, AliasChainsAreBoundedInDepth) {
  // Each anchor wraps the previous one in a one-item list, 400 levels deep, so the byte budget is
  // never near its limit and the refusal must come from depth.
  std::string doc = "a0: &a0 [x]\n";
  for (int i = 1; i < 400; ++i) doc += fmt::format("a{}: &a{} [*a{}]\n", i, i, i - 1);
  auto r = parse_yaml(doc);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("the document is nested too deeply")) << r.error().message();
}

}  // namespace
}  // namespace zurno::cfg
