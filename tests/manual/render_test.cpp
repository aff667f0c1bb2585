// The renderers (markdown, terminal, styled lines to text) and the JSON model, on blocks parsed
// from small page bodies.
#include "manual/render.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cli/cli_tree.hpp"
#include "manual/compile.hpp"
#include "manual/help_json.hpp"
#include "manual/parse.hpp"

namespace zurno::manual {
namespace {

// The compiled topic of one page whose body is `body`.
Topic topic_of(std::string_view body, std::string frontmatter = "title: T\nsummary: S.\n") {
  // Compiles a two-page manual: a home page plus sec/t in section "sec". On failure, each problem
  // is reported and a default Topic is returned, so the caller continues on empty blocks. The
  // Topic is copied out, so it outlives the Docs it came from.
  static const cli::CommandSpec tree = cli::build_cli();
  std::string page = "---\n" + frontmatter + "---\n\n" + std::string(body) + "\n";
  std::vector<EmbeddedPage> pages = {{"index.md", "---\ntitle: Home\nsummary: H.\n---\n"}, {"sec/t.md", page}};
  auto docs = compile_docs(tree, pages, "sections:\n  - {dir: sec, title: Sec}\n", "0.10.1");
  if (!docs) {
    for (const auto& e : docs.error()) ADD_FAILURE() << to_string(e);
    return {};
  }
  return *docs->find("sec/t");
}

std::string markdown(std::string_view body) {
  std::string out;
  render_markdown(topic_of(body).blocks, "", out);
  return out;
}

std::string terminal(std::string_view body, size_t width) {
  std::vector<Line> lines;
  render_terminal(topic_of(body).blocks, width, lines);
  return render_lines(lines, false);
}

// A tag link |sec/t| is written as a code span, and a heading's {#go} anchor is dropped. Pipes
// inside table cells are escaped. In a config field table, "required" takes the place of the
// default.
TEST(Markdown, BlocksTablesAndInlines) {
  EXPECT_EQ(markdown("## Go {#go}\n\nA **b** _c_ `d` |sec/t| [e](https://x.org).\n\n1. one\n2. two\n\n```sh\nls\n```"),
            "\n## Go\n\nA **b** _c_ `d` `sec/t` [e](https://x.org).\n\n1. one\n2. two\n\n```sh\nls\n```\n");
  EXPECT_EQ(markdown(":::callout warning title=\"Mind it\"\nCareful.\n\n- a\n:::"),
            "\n> **Mind it**\n>\n> Careful.\n>\n> - a\n");
  EXPECT_EQ(markdown(":::commands\n- {cmd: 'a | b', desc: 'pipe | it'}\n:::"),
            "\n| Command | Description |\n| --- | --- |\n| `a \\| b` | pipe \\| it |\n");
  EXPECT_EQ(markdown(":::fields kind=config\n- {key: port, type: number, default: 80, required: true, desc: The port}\n"
                     "- {key: host, type: string, desc: The host}\n:::"),
            "\n| Key | Type | Default | Description |\n| --- | --- | --- | --- |\n"
            "| `port` | number | required | The port |\n| `host` | string |  | The host |\n");
  EXPECT_EQ(markdown(":::fields kind=js\n- {key: fs.read, signature: 'read(path)', desc: Reads}\n:::"),
            "\n| API | Signature | Description |\n| --- | --- | --- |\n| `fs.read` | `read(path)` | Reads |\n");
  // A span holding a backtick is fenced with two backticks and padded with spaces.
  EXPECT_EQ(code_span("a`b"), "`` a`b ``");
}

// At width 14, "one two three" is 13 columns and adding " four" would make 18, so the break comes
// there. The 80-column code line is indented four spaces and left whole.
TEST(Terminal, WrapsProseButNeverCode) {
  std::string long_code(80, 'x');
  EXPECT_EQ(terminal("one two three four five six\n\n```\n" + long_code + "\n```", 14),
            "one two three\nfour five six\n\n    " + long_code + "\n");
  // The "  1. " prefix is five columns, and continuation lines are indented to match it.
  EXPECT_EQ(terminal("1. alpha beta gamma\n2. b", 14), "  1. alpha\n     beta\n     gamma\n  2. b\n");
  EXPECT_EQ(terminal(":::fields kind=config\n- {key: port, type: number, default: 80, desc: The port}\n"
                     "- {key: host, type: string, required: true, default: x, desc: The host}\n:::",
                     40),
            "  port  number  = 80\n      The port\n  host  string  required\n      The host\n");
  EXPECT_EQ(terminal(":::commands\n- {cmd: zurno up, desc: Starts everything that is wanted}\n:::", 24),
            "  zurno up\n      Starts everything\n      that is wanted\n");
  EXPECT_EQ(terminal("![logo](https://x.org/l.png)", 40), "[image: logo]\n");
}

// At width 7 the bar "│ " takes two columns, so the body wraps at 5, and "aa bb" fits exactly. A
// blank line between paragraphs keeps the bar and its trailing space. The title comes from the
// variant: tip gives "Tip", none gives "Note".
TEST(Terminal, CalloutBodyGetsTheBarAndTwoColumnsLess) {
  EXPECT_EQ(terminal(":::callout tip\naa bb\n\ncc\n:::", 7), "\u2502 Tip\n\u2502 aa bb\n\u2502 \n\u2502 cc\n");
  // At width 1 the body is wrapped at width 0: one word per line.
  EXPECT_EQ(terminal(":::callout\naa bb\n:::", 1), "\u2502 Note\n\u2502 aa\n\u2502 bb\n");
}

TEST(Terminal, StylesOfInlinesAndColourText) {
  // Eight spans: bold b, space, code c, space, tag link, space, link text, then the URL as its own
  // faint span.
  Line spans = inline_spans(topic_of("**b** `c` |sec/t| [u](https://x.org)").blocks[0].inlines, Attrs{});
  ASSERT_EQ(spans.size(), 8u);
  EXPECT_EQ(spans[0].style->mode, Attrs::kBold);
  EXPECT_EQ(spans[2].style, command_style());
  EXPECT_EQ(spans[4].style->mode, Attrs::kUnderline);
  EXPECT_EQ(spans[6].style->mode, Attrs::kUnderline);
  EXPECT_EQ(spans[7].text, " (https://x.org)");
  EXPECT_EQ(spans[7].style, faint_style());
  std::vector<Line> lines = {Line{Span{"a", bold_style()}, Span{"b", bold_style()}, Span{"c", Attrs{}}}, Line{}};
  // With colour, adjacent spans of the same style share one escape pair, so "a" and "b" sit inside
  // a single bold on/off. An empty Line renders as a bare newline.
  EXPECT_EQ(render_lines(lines, true), "\x1b[1mab\x1b[22mc\n\n");
  EXPECT_EQ(render_lines(lines, false), "abc\n\n");
}

struct EnvCase {
  const char* no_color;
  const char* term;
  bool color;
};

// The old values are copied into strings because a later setenv may overwrite the memory that
// getenv pointed to. They are restored afterwards so other tests see the original environment.
TEST(Terminal, ColourDecisionFromTheEnvironment) {
  const char* old_no_color = std::getenv("NO_COLOR");
  const char* old_term = std::getenv("TERM");
  std::string saved_no_color = old_no_color ? old_no_color : "", saved_term = old_term ? old_term : "";
  // An empty NO_COLOR keeps colour, while any non-empty value turns it off. Only TERM exactly
  // "dumb" turns colour off; "dumber" and an unset TERM keep it.
  for (const EnvCase& c : {EnvCase{nullptr, "xterm", true}, EnvCase{"1", "xterm", false}, EnvCase{"", "xterm", true},
                           EnvCase{nullptr, "dumb", false}, EnvCase{nullptr, nullptr, true}, EnvCase{nullptr, "dumber", true}}) {
    c.no_color ? ::setenv("NO_COLOR", c.no_color, 1) : ::unsetenv("NO_COLOR");
    c.term ? ::setenv("TERM", c.term, 1) : ::unsetenv("TERM");
    EXPECT_EQ(use_color(), c.color) << (c.no_color ? c.no_color : "unset") << " " << (c.term ? c.term : "unset");
  }
  old_no_color ? ::setenv("NO_COLOR", saved_no_color.c_str(), 1) : ::unsetenv("NO_COLOR");
  old_term ? ::setenv("TERM", saved_term.c_str(), 1) : ::unsetenv("TERM");
}

// Works because ordered_json keeps keys in insertion order, so the tests below check the emitted
// key order, not just the key set.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

using Keys = std::vector<std::string>;

TEST(HelpJson, TopicKeysInTheirOrder) {
  // The blocks come in this order: heading, paragraph, list, code, callout, image, commands,
  // fields, footnote. The b[0]..b[8] indices below depend on it.
  Topic t = topic_of(
      "## Part {#part}\n\nText |sec/t#part|.\n\n- item\n\n```\ncode\n```\n\n:::callout\nNote this.\n:::\n\n"
      "![a](https://x.org/a.png)\n\n:::commands\n- {cmd: c, desc: d}\n:::\n\n"
      ":::fields kind=cli-flag\n- {key: --x, desc: X}\n:::\n\n:::footnote\nEnd [u](https://x.org) **b** _e_ `c`.\n:::");
  std::string out;
  topic_json(t, out);
  auto j = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(keys_of(j), (Keys{"id", "title", "slug", "section", "summary", "tags", "related", "headings", "blocks", "source"}));
  EXPECT_EQ(j["source"], "sec/t.md");
  EXPECT_EQ(keys_of(j["headings"][0]), (Keys{"id", "level", "text"}));
  const auto& b = j["blocks"];
  EXPECT_EQ(keys_of(b[0]), (Keys{"type", "level", "id", "inlines"}));
  EXPECT_EQ(keys_of(b[1]), (Keys{"type", "inlines"}));
  // The paragraph's second inline is the tag link, which is emitted with its tag text, including
  // the anchor.
  EXPECT_EQ(b[1]["inlines"][1], (nlohmann::ordered_json{{"type", "tag-link"}, {"tag", "sec/t#part"}}));
  EXPECT_EQ(keys_of(b[2]), (Keys{"type", "ordered", "items"}));
  EXPECT_EQ(keys_of(b[3]), (Keys{"type", "lang", "text"}));
  // A fence with no language gives a null lang, not an empty string.
  EXPECT_TRUE(b[3]["lang"].is_null());
  EXPECT_EQ(keys_of(b[4]), (Keys{"type", "variant", "title", "blocks"}));
  EXPECT_TRUE(b[4]["title"].is_null());
  EXPECT_EQ(keys_of(b[5]), (Keys{"type", "src", "alt", "webOnly"}));
  EXPECT_EQ(b[5]["webOnly"], true);
  EXPECT_EQ(keys_of(b[6]), (Keys{"type", "items"}));
  EXPECT_EQ(keys_of(b[6]["items"][0]), (Keys{"cmd", "desc", "topic"}));
  EXPECT_EQ(keys_of(b[7]), (Keys{"type", "kind", "items"}));
  EXPECT_EQ(keys_of(b[7]["items"][0]), (Keys{"kind", "key", "desc", "topic"}));
  // The footnote's inlines alternate between text and markup: "End " at 0, link at 1, strong at 3,
  // em at 5, code at 7, with the separating texts between them.
  const auto& foot = b[8]["inlines"];
  EXPECT_EQ(keys_of(foot[1]), (Keys{"type", "href", "children"}));
  EXPECT_EQ(keys_of(foot[3]), (Keys{"type", "children"}));
  EXPECT_EQ(foot[5]["type"], "em");
  EXPECT_EQ(keys_of(foot[7]), (Keys{"type", "text"}));
}

TEST(HelpJson, FieldItemKeysInOrderAndTextsForScalars) {
  // The keys are given in a scrambled order, and numbers stand where strings are expected.
  Topic t = topic_of(":::fields kind=config\n- {key: k, desc: d, tag: k-tag, required: false, default: 3, type: 1.5}\n:::");
  std::string out;
  topic_json(t, out);
  auto item = nlohmann::ordered_json::parse(out)["blocks"][0]["items"][0];
  // The output order is fixed regardless of the input order.
  EXPECT_EQ(keys_of(item), (Keys{"kind", "key", "desc", "topic", "type", "default", "required", "tag"}));
  // Scalar values come out as their texts: 1.5 becomes "1.5" and 3 becomes "3".
  EXPECT_EQ(item["type"], "1.5");
  EXPECT_EQ(item["default"], "3");
}

TEST(HelpJson, WholeManualLeavesHiddenTopicsOut) {
  static const cli::CommandSpec tree = cli::build_cli();
  std::vector<EmbeddedPage> pages = {
      {"index.md", "---\ntitle: Home\nsummary: H.\n---\n"},
      {"sec/a.md", "---\ntitle: A\nsummary: A.\n---\n\n## Head\n\nText.\n"},
      {"sec/h.md", "---\ntitle: H\nsummary: H.\nhidden: true\n---\n\n## Secret\n\nText.\n"},
  };
  auto docs = compile_docs(tree, pages, "sections:\n  - {dir: sec, title: Sec}\n", "0.10.1");
  ASSERT_TRUE(docs.has_value());
  std::string out;
  docs_json(*docs, out);
  auto j = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(keys_of(j), (Keys{"version", "zurno", "home", "topics", "nav", "tags", "commands", "fields"}));
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["zurno"], "0.10.1");
  // Only the home page and sec/a are counted; the hidden sec/h is left out.
  EXPECT_EQ(j["topics"].size(), 2u);
  EXPECT_EQ(j["topics"][1]["section"], "");
  EXPECT_EQ(j["nav"][0], (nlohmann::ordered_json{{"id", "sec"}, {"title", "Sec"}, {"topics", {"sec/a"}}}));
  // The hidden page and its "secret" heading get no tags, while the visible page gets one for
  // itself and one for each heading.
  EXPECT_EQ(keys_of(j["tags"]), (Keys{"index", "sec/a", "sec/a#head"}));
  EXPECT_EQ(j["tags"]["sec/a#head"], (nlohmann::ordered_json{{"topic", "sec/a"}, {"heading", "head"}}));
  EXPECT_EQ(j["tags"]["sec/a"], (nlohmann::ordered_json{{"topic", "sec/a"}}));
  // The hidden topic on its own is printed whole.
  std::string hidden;
  topic_json(*docs->find("sec/h"), hidden);
  EXPECT_EQ(nlohmann::ordered_json::parse(hidden)["id"], "sec/h");
}

// Each line gets the first matching kind. For example, "  - a" is indented so it is Text, "|a
// text" has no closing bar so it is Text, and "![a]()" has an empty target so it is Text. "## "
// with no text is OtherHeading.
TEST(Parse, ClassifiesLinesByTheFirstRuleThatApplies) {
  struct Case {
    std::string line;
    LineKind kind;
  };
  for (const Case& c : std::vector<Case>{
           {"  \t", LineKind::Blank},           {" ::: ", LineKind::ContainerCloser}, {"  :::callout", LineKind::ContainerOpener},
           {"```sh", LineKind::Fence},          {"## A", LineKind::Heading},          {"### A", LineKind::Heading},
           {"## ", LineKind::OtherHeading},     {"#### A", LineKind::OtherHeading},   {"> a", LineKind::Blockquote},
           {"<!-- a", LineKind::Html},          {"</p>", LineKind::Html},             {"<C-a> quits", LineKind::Html},
           {"|cli/up|", LineKind::BareTagLink}, {"|a|b|", LineKind::Table},           {"| a", LineKind::Table},
           {"|a text", LineKind::Text},         {"***", LineKind::ThematicBreak},     {"_ _ _", LineKind::ThematicBreak},
           {"[x]: y", LineKind::LinkDefinition}, {"- a", LineKind::BulletItem},       {"  - a", LineKind::Text},
           {"* a", LineKind::StarItem},         {"12. a", LineKind::OrderedItem},     {"![](https://x.org/a)", LineKind::ImageLine},
           {"![a]()", LineKind::Text},          {"plain", LineKind::Text},
       })
    EXPECT_EQ(classify_line(c.line), c.kind) << "'" << c.line << "'";
}

TEST(Parse, InlinesKeepUnderscoresInWordsAndCodeSpansWhole) {
  // The underscore inside on_init is not emphasis. The double-backtick span keeps its inner
  // backtick, giving four inlines: text, em, " and ", code.
  auto p = parse_inlines("on_init and _this_ and ``a`b``", "f.md", 1);
  ASSERT_TRUE(p.problems.empty());
  ASSERT_EQ(p.inlines.size(), 4u);
  EXPECT_EQ(p.inlines[0].text, "on_init and ");
  EXPECT_EQ(p.inlines[1].kind, Inline::Kind::Em);
  EXPECT_EQ(p.inlines[3].kind, Inline::Kind::Code);
  EXPECT_EQ(p.inlines[3].text, "a`b");
  // Lone bars stay as text; only |c| becomes a tag link, holding "c".
  auto bars = parse_inlines("a | b |c|", "f.md", 1);
  ASSERT_EQ(bars.inlines.size(), 2u);
  EXPECT_EQ(bars.inlines[1].kind, Inline::Kind::TagLink);
  EXPECT_EQ(bars.inlines[1].text, "c");
}

TEST(Parse, BlocksOfTheEdgeCases) {
  std::vector<std::string_view> lines = {"# T", "", "## Stopping {#stopping}", "- a", "", "- b", ":::usage", ":::callout warning title=\"Two words\"", "x", ":::"};
  Parsed p = parse_blocks(lines, 1, ParseContext{"f.md", "T", false});
  ASSERT_TRUE(p.problems.empty()) << p.problems.front().message;
  ASSERT_EQ(p.blocks.size(), 5u);
  EXPECT_EQ(p.blocks[0].id, "stopping");
  EXPECT_EQ(plain_text(p.blocks[0].inlines), "Stopping");
  EXPECT_EQ(p.blocks[1].kind, Block::Kind::List);
  EXPECT_EQ(p.blocks[2].kind, Block::Kind::List);
  EXPECT_EQ(p.blocks[3].kind, Block::Kind::Usage);
  EXPECT_EQ(p.blocks[4].variant, CalloutVariant::Warning);
  EXPECT_EQ(p.blocks[4].title, "Two words");
  EXPECT_EQ(p.blocks[4].line, 8);
  EXPECT_EQ(p.blocks[4].blocks[0].line, 9);
}

}  // namespace
}  // namespace zurno::manual
