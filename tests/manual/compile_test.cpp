/*
 * Tests `compile_docs`, which turns a table of embedded Markdown pages, a YAML manifest and the
 * CLI command tree into `Docs`, or else a list of `DocError`s. `Manual` holds a minimal valid
 * manual. Each `Broken` case patches its pages or manifest and expects one exact error, at a given
 * file, line and optional column, among those returned. The other tests compile valid variants and
 * check the output: topic order, the byte cap, CRLF and BOM handling, error sorting, heading ids
 * and tags, the command and field indexes, navigation order, and links between hidden pages.
 */
#include "manual/compile.hpp"

#include <gtest/gtest.h>

#include <map>

#include "cli/cli_tree.hpp"

namespace zurno::manual {
namespace {

// Built once on first use and shared by every compile; `cli:` frontmatter values are checked
// against this tree.
const cli::CommandSpec& tree() {
  static const cli::CommandSpec t = cli::build_cli();
  return t;
}

// One section, "sec", whose title is "Sec"; a page under any other top-level directory is refused.
constexpr std::string_view kManifest = "sections:\n  - dir: sec\n    title: Sec\n";
const std::string kHome = "---\ntitle: Home\nsummary: The home page.\n---\n\nWelcome.\n";
const std::string kPage = "---\ntitle: A page\nsummary: A page.\n---\n\nText.\n";

// A small manual: the home page and one page in the one section, with `pages` added or replacing
// those; an empty text removes a page.
struct Manual {
  // A std::map, so the table is always handed over sorted by path.
  std::map<std::string, std::string> pages{{"index.md", kHome}, {"sec/a.md", kPage}};
  std::string manifest{kManifest};

  // Pages whose text is empty are left out of the table; that is how a case removes a page. The
  // version string passed here comes back as `Docs::zurno`.
  std::expected<Docs, DocErrors> compile() const {
    std::vector<EmbeddedPage> table;
    for (const auto& [path, text] : pages)
      if (!text.empty()) table.push_back({path, text});
    return compile_docs(tree(), table, manifest, "0.10.1");
  }
};

// A page in the section with a title and summary, and the given body.
std::string body_page(std::string_view body) { return fmt::format("---\ntitle: B\nsummary: B.\n---\n\n{}\n", body); }

// Formats every problem on its own indented line, for assertion messages.
std::string problems_text(const DocErrors& errors) {
  std::string out;
  for (const auto& e : errors) out += "  " + to_string(e) + "\n";
  return out;
}

// `expected` is matched on file, line and column exactly. An empty message matches any non-empty
// one.
struct Broken {
  std::string name;
  std::map<std::string, std::string> pages;  // added to (or replacing those of) the small manual
  std::optional<std::string> manifest;
  DocError expected;
};

std::vector<Broken> broken_cases() {
  const std::string b = "sec/b.md";
  auto err = [](std::string file, int line, std::string message, std::optional<int> column = std::nullopt) {
    return DocError{std::move(file), line, column, std::move(message)};
  };
  // Body problems: the body starts at line 6 of body_page.
  auto body = [&](std::string name, std::string text, int line, std::string message, std::optional<int> column = {}) {
    return Broken{std::move(name), {{b, body_page(text)}}, std::nullopt, err(b, line, std::move(message), column)};
  };
  auto front = [&](std::string name, std::string frontmatter, std::string message, int line = 2) {
    return Broken{std::move(name), {{b, "---\n" + frontmatter + "---\n\nText.\n"}}, std::nullopt, err(b, line, std::move(message))};
  };
  auto manifest = [&](std::string name, std::string text, std::string message, int line = 1) {
    return Broken{std::move(name), {}, std::move(text), err("index.yaml", line, std::move(message))};
  };
  // A valid cli topic: title and `cli:` but no summary, and a body with :::usage.
  std::string cli_page = "---\ntitle: zurno ls\ncli: zurno ls\n---\n\n:::usage\n";
  return {
      // The manifest.
      manifest("ManifestSyntax", "sections: [\n", "", 2),
      manifest("ManifestNotMapping", "- a\n", "expected a YAML mapping"),
      manifest("ManifestUnknownKey", std::string(kManifest) + "extra: 1\n", "unknown manifest key \"extra\""),
      manifest("ManifestNoSections", "other: 1\n", "sections is required"),
      manifest("ManifestSectionsNotSequence", "sections: 1\n", "expected a YAML sequence"),
      manifest("ManifestSectionNotMapping", std::string(kManifest) + "  - 3\n", "expected a YAML mapping"),
      manifest("ManifestUnknownSectionKey", "sections:\n  - {dir: sec, title: Sec, x: 1}\n", "unknown section key \"x\""),
      manifest("ManifestEmptyTitle", std::string(kManifest) + "  - {dir: two, title: ''}\n", "title must be a non-empty string"),
      manifest("ManifestBadDir", std::string(kManifest) + "  - {dir: Two, title: T}\n",
               "section dir \"Two\" must be lowercase letters, digits, and hyphens"),
      manifest("ManifestDuplicateSection", std::string(kManifest) + "  - {dir: sec, title: Again}\n", "duplicate section \"sec\""),
      manifest("SectionWithoutTopics", std::string(kManifest) + "  - {dir: empty, title: Empty}\n", "section \"empty\" has no topics"),
      {"SectionNotInManifest", {{"other/x.md", kPage}}, std::nullopt, err("other/x.md", 1, "section \"other\" is not in index.yaml")},
      // Paths, size and frontmatter delimiters.
      {"NotMarkdown", {{"sec/x.txt", kPage}}, std::nullopt, err("sec/x.txt", 1, "topic files must end in .md")},
      {"UpperCaseSegment", {{"sec/Big.md", kPage}}, std::nullopt,
       err("sec/Big.md", 1, "path segment \"Big\" must be lowercase letters, digits, and hyphens")},
      {"DoubleHyphenSegment", {{"sec/a--b.md", kPage}}, std::nullopt,
       err("sec/a--b.md", 1, "path segment \"a--b\" must be lowercase letters, digits, and hyphens")},
      {"TopLevelPage", {{"readme.md", kPage}}, std::nullopt,
       err("readme.md", 1, "only index.md may sit at the top level; put the topic in a section directory")},
      {"OverCap", {{b, body_page(std::string(kPageByteCap, 'x'))}}, std::nullopt, err(b, 1, "file exceeds 65536 byte cap")},
      {"NoFrontmatter", {{b, "title: B\n"}}, std::nullopt, err(b, 1, "file must start with --- frontmatter")},
      {"CloserAfterBlank", {{b, "---\ntitle: B\n ---\nText.\n"}}, std::nullopt, err(b, 1, "unclosed frontmatter")},
      // Frontmatter.
      front("FrontmatterSyntax", "title: B\nsummary: [\n", "", 4),
      front("FrontmatterNotMapping", "- B\n", "expected a YAML mapping"),
      front("UnknownFrontmatterKey", "title: B\nsummary: B.\nauthor: me\n", "unknown frontmatter key \"author\""),
      front("MissingTitle", "summary: B.\n", "title must be a non-empty string"),
      front("EmptySummary", "title: B\nsummary: ''\n", "summary must be a non-empty string"),
      front("EmptyCli", "title: B\nsummary: B.\ncli: ''\n", "cli must be a non-empty string"),
      front("TagsNotSequence", "title: B\nsummary: B.\ntags: x\n", "expected a YAML sequence"),
      front("RelatedNotStrings", "title: B\nsummary: B.\nrelated: [[x]]\n", "related items must be strings"),
      front("BadTag", "title: B\nsummary: B.\ntags: [Big]\n", "tag \"Big\" must be lowercase letters, digits, and hyphens"),
      front("OrderNotNumber", "title: B\nsummary: B.\norder: first\n", "order must be a number"),
      front("HiddenNotBoolean", "title: B\nsummary: B.\nhidden: yes\n", "hidden must be a boolean"),
      front("SummaryRequired", "title: B\n", "summary is required"),
      {"SummaryOnCliPage", {{b, "---\ntitle: zurno ls\ncli: zurno ls\nsummary: S.\n---\n\n:::usage\n"}}, std::nullopt,
       err(b, 2, "summary is forbidden on a cli topic; the command's about line is its summary")},
      front("CliOtherProgram", "title: B\ncli: git log\n", "cli must be \"zurno\" or \"zurno <command> ...\""),
      front("CliNoSuchCommand", "title: B\ncli: zurno runner fly\n", "cli \"zurno runner fly\" is not a zurno command"),
      {"DuplicateTopic", {{"sec/a/index.md", kPage}}, std::nullopt, err("sec/a/index.md", 1, "duplicate topic \"sec/a\" (also sec/a.md)")},
      {"CliDocumentedTwice", {{b, cli_page}, {"sec/c.md", cli_page}}, std::nullopt,
       err("sec/c.md", 2, "cli \"zurno ls\" is already documented by sec/b.md")},
      // Topic passes.
      body("TwoFootnotes", ":::footnote\nOne.\n:::\n:::footnote\nTwo.\n:::", 1, "at most one :::footnote per topic"),
      body("FootnoteNotLast", ":::footnote\nOne.\n:::\nAfter.", 1, ":::footnote must be the last block"),
      {"CliWithoutUsage", {{b, "---\ntitle: zurno ls\ncli: zurno ls\n---\n\nText.\n"}}, std::nullopt,
       err(b, 2, "a cli topic must contain :::usage")},
      {"TagRepeatsId", {{"index.md", "---\ntitle: Home\nsummary: H.\ntags: [index]\n---\n"}}, std::nullopt,
       err("index.md", 2, "do not repeat the id in tags")},
      {"HomeMissing", {{"index.md", ""}}, std::nullopt, err("index.md", 1, "the home topic index.md is missing")},
      {"HomeHidden", {{"index.md", "---\ntitle: Home\nsummary: H.\nhidden: true\n---\n"}}, std::nullopt,
       err("index.md", 1, "the home topic cannot be hidden")},
      {"DuplicateTag", {{b, body_page(":::commands\n- {cmd: x, desc: y, tag: sec}\n:::")}, {"sec/index.md", kPage}}, std::nullopt,
       err("sec/index.md", 2, "duplicate tag \"sec\" (also sec/b.md:7)")},
      body("UnknownTag", "See |nowhere|.", 1, "unknown tag \"nowhere\""),
      {"LinkToHidden", {{b, body_page("See |sec/h|.")}, {"sec/h.md", "---\ntitle: H\nsummary: H.\nhidden: true\n---\n"}},
       std::nullopt, err(b, 1, "\"sec/h\" is hidden; a visible page cannot link to it")},
      front("RelatedMissing", "title: B\nsummary: B.\nrelated: [sec/zzz]\n", "related topic \"sec/zzz\" does not exist", 1),
      {"RelatedHidden", {{b, "---\ntitle: B\nsummary: B.\nrelated: [sec/h]\n---\n"}, {"sec/h.md", "---\ntitle: H\nsummary: H.\nhidden: true\n---\n"}},
       std::nullopt, err(b, 1, "related topic \"sec/h\" is hidden")},
      // Blocks as compiled.
      body("HeadingOnlyDots", "## ...", 6, "heading has no slugifiable text; add {#id}"),
      body("HeadingBadId", "## Stop {#Stop}", 6, "heading id \"Stop\" must be lowercase letters, digits, and hyphens"),
      body("HeadingTwice", "## Same\n\n## Same", 8, "duplicate heading id \"same\"; add {#id}"),
      body("ImageNotWeb", "![logo](logo.png)", 6, "image src must be an https:// or http:// URL"),
      body("CommandsNotSequence", ":::commands\ncmd: x\n:::", 7, "expected a YAML sequence"),
      body("CommandsItemNotMapping", ":::commands\n- x\n:::", 7, "expected a YAML mapping"),
      body("CommandsUnknownKey", ":::commands\n- {cmd: x, desc: y, why: z}\n:::", 7, "unknown command key \"why\""),
      body("CommandsMissingDesc", ":::commands\n- {cmd: x}\n:::", 7, "desc must be a non-empty string"),
      body("CommandsBadTag", ":::commands\n- {cmd: x, desc: y, tag: Up}\n:::", 7, "record tag \"Up\" is invalid"),
      body("CommandsYamlSyntax", ":::commands\n- {cmd: x\n- y\n:::", 8, ""),
      body("FieldsUnknownKey", ":::fields kind=js\n- {key: a, desc: b, signature: c, type: d}\n:::", 7,
           "unknown field key \"type\" for kind js"),
      body("FieldsRequiredNotBool", ":::fields kind=config\n- {key: a, desc: b, type: t, required: maybe}\n:::", 7,
           "required must be a boolean"),
      body("ConfigFieldWithoutType", ":::fields kind=config\n- {key: a, desc: b}\n:::", 7, "config fields require type"),
      body("JsFieldWithoutSignature", ":::fields kind=js\n- {key: a, desc: b}\n:::", 7, "js fields require signature"),
      body("UsageWithoutCli", ":::usage", 6, ":::usage needs a cli: key in the frontmatter"),
      // Lines and containers.
      body("LeadingTitleDiffers", "# Other", 6, "leading h1 must match title \"B\""),
      body("StrayCloser", ":::", 6, "stray container closer"),
      body("NestedContainer", ":::callout\n:::fields kind=js\n:::", 7, "nested containers are forbidden"),
      body("UnclosedFence", "```sh\nls", 6, "unclosed code fence"),
      body("FourHashes", "#### Deep", 6, "only ## / ### headings are allowed in the body"),
      body("HashWithoutSpace", "##Tight", 6, "only ## / ### headings are allowed in the body"),
      body("Blockquote", "> quoted", 6, "blockquotes are forbidden; use :::callout"),
      body("Html", "<div>", 6, "HTML is forbidden"),
      body("Table", "| a | b |", 6, "GFM tables are forbidden; use :::commands or :::fields"),
      body("ThematicBreak", "---", 6, "thematic breaks are forbidden"),
      body("SpacedThematicBreak", "- - -", 6, "thematic breaks are forbidden"),
      body("LinkDefinition", "[a]: https://x.org", 6, "reference-style link definitions are forbidden"),
      body("NestedListContent", "- item\n  more", 7, "nested list / paragraph content is forbidden"),
      body("StarItem", "* item", 6, "use '- ' for unordered lists, not '* '"),
      body("StarInList", "- item\n* item", 7, "use '- ' for unordered lists, not '* '"),
      body("Setext", "Title\n===", 7, "setext headings are forbidden"),
      body("ExtraBareArgument", ":::callout tip note\nx\n:::", 6, "unexpected extra argument \"note\""),
      body("UsageArguments", ":::usage now", 6, ":::usage takes no arguments"),
      body("ImageUnknownKey", ":::image src=https://x.org/a.png alt=A width=3", 6, "unknown image key \"width\""),
      body("ImageBare", ":::image big src=https://x.org/a.png alt=A", 6, ":::image takes no bare argument"),
      body("ImageWithoutAlt", ":::image src=https://x.org/a.png", 6, ":::image requires src and alt"),
      body("UnclosedContainer", ":::callout\ntext", 6, "unclosed container"),
      body("UnknownVariant", ":::callout danger\nx\n:::", 6, "unknown callout variant \"danger\""),
      body("UnknownCalloutKey", ":::callout icon=x\nx\n:::", 6, "unknown callout key \"icon\""),
      body("CalloutWithHeading", ":::callout\n## Inside\n:::", 6, "callout body may only contain paragraph, list, or code"),
      body("FootnoteArguments", ":::footnote x\nText.\n:::", 6, ":::footnote takes no arguments"),
      body("FootnoteList", ":::footnote\n- item\n:::", 6, ":::footnote body must be inlines (no nested blocks)"),
      body("CommandsArguments", ":::commands x\n- {cmd: a, desc: b}\n:::", 6, ":::commands takes no arguments"),
      body("FieldsUnknownArgument", ":::fields kind=js size=2\n- {key: a, desc: b, signature: c}\n:::", 6,
           "unknown fields key \"size\""),
      body("FieldsBare", ":::fields js kind=js\n- {key: a, desc: b, signature: c}\n:::", 6, ":::fields takes no bare argument"),
      body("FieldsBadKind", ":::fields kind=yaml\n- {key: a, desc: b}\n:::", 6, ":::fields requires kind=config|js|cli-flag"),
      body("UnknownContainer", ":::tabs\nx\n:::", 6, "unknown container \"tabs\""),
      // Inline runs: line and column.
      body("UnclosedCodeSpan", "Run `zurno", 6, "unclosed code span", 5),
      body("UnclosedStrong", "**bold", 6, "unclosed **strong**", 1),
      body("UnclosedEm", "an _emphasis", 6, "unclosed _em_", 4),
      body("LocalUrlLink", "See [docs](docs/x.md).", 6, "url-link must be http or https; use |tag| for internal links", 5),
      body("ReferenceLink", "See [docs][ref] here.", 6, "reference-style links are forbidden", 5),
      body("InlineImage", "A ![logo](https://x.org/a.png) b", 6,
           "images are a block (whole-line ![alt](src) or :::image), not an inline", 3),
      body("Autolink", "Go to <https://x.org> now", 6, "autolinks are forbidden; use [label](https://...)", 7),
      body("InStrongColumnsFromChild", "x **a `b** c", 6, "unclosed code span", 3),
      body("SecondParagraphLine", "first line\nsecond **x", 6, "unclosed **strong**", 19),
  };
}

// GoogleTest prints a failing parameter with this, so only the case name is shown.
void PrintTo(const Broken& c, std::ostream* os) { *os << c.name; }

class BrokenPage : public ::testing::TestWithParam<Broken> {};

// Patched pages replace or add to the small manual's pages; a manifest, if given, replaces the
// whole index.yaml.
TEST_P(BrokenPage, ReportsItsProblemAtItsPlace) {
  const Broken& c = GetParam();
  Manual m;
  for (const auto& [path, text] : c.pages) m.pages[path] = text;
  if (c.manifest) m.manifest = *c.manifest;
  auto compiled = m.compile();
  ASSERT_FALSE(compiled.has_value()) << "compiled without problems";
  const DocErrors& errors = compiled.error();
  // `any_of`, so other problems may also be reported, as long as the expected one is among them.
  bool found = std::any_of(errors.begin(), errors.end(), [&](const DocError& e) {
    // An empty expected message stands for the YAML reader's own wording: only its place is fixed.
    bool message = c.expected.message.empty() ? !e.message.empty() : e.message == c.expected.message;
    // The column is compared as an optional, so a case with no column matches only an error with
    // no column.
    return e.file == c.expected.file && e.line == c.expected.line && e.column == c.expected.column && message;
  });
  EXPECT_TRUE(found) << "expected " << to_string(c.expected) << "\ngot:\n" << problems_text(errors);
}

// Each case's name becomes the test name, so names must be unique and contain only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Compile, BrokenPage, ::testing::ValuesIn(broken_cases()),
                         [](const auto& info) { return info.param.name; });

// The compiled `Docs` carries format version 1 and the version string given to `compile_docs`.
TEST(Compile, TheSmallManualCompiles) {
  auto docs = Manual{}.compile();
  ASSERT_TRUE(docs.has_value()) << problems_text(docs.error());
  EXPECT_EQ(docs->version, 1);
  EXPECT_EQ(docs->zurno, "0.10.1");
  ASSERT_EQ(docs->topics.size(), 2u);
  // Sections in manifest order, the home page last.
  EXPECT_EQ(docs->topics[0].id, "sec/a");
  EXPECT_EQ(docs->topics[1].id, "index");
  EXPECT_EQ(docs->topics[1].section, "");
}

// Header is 30 bytes, so the filler is kPageByteCap − 31 'x's plus a newline: exactly the cap,
// which passes where OverCap's one byte more fails. The BOM and CRLF line endings of sec/c.md are
// accepted. README.md files are skipped, unlike the lowercase readme.md of TopLevelPage.
TEST(Compile, PageAtTheCapCompilesAndCrLfBomAndReadmeDoNotMatter) {
  Manual m;
  std::string page = "---\ntitle: B\nsummary: B.\n---\n\n";
  page += std::string(kPageByteCap - page.size() - 1, 'x') + "\n";
  ASSERT_EQ(page.size(), kPageByteCap);
  m.pages["sec/b.md"] = page;
  m.pages["sec/c.md"] = "\xEF\xBB\xBF---\r\ntitle: C\r\nsummary: C.\r\n---\r\n\r\n## Part\r\n\r\nText.\r\n";
  m.pages["README.md"] = "not a page";
  m.pages["sec/README.md"] = "not a page either";
  auto docs = m.compile();
  ASSERT_TRUE(docs.has_value()) << problems_text(docs.error());
  const Topic* c = docs->find("sec/c");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->headings.size(), 1u);
  EXPECT_EQ(c->headings[0].id, "part");
  EXPECT_EQ(c->blocks[0].line, 6);  // the blank after the frontmatter is dropped, line numbers kept
}

TEST(Compile, ProblemsOfSeveralPagesComeSortedOnce) {
  Manual m;
  m.pages["sec/z.md"] = body_page("> one\n\n> two");
  m.pages["sec/b.md"] = body_page("<p>");
  m.pages["sec/c.md"] = "---\ntitle: C\n---\n";  // summary is required
  auto compiled = m.compile();
  ASSERT_FALSE(compiled.has_value());
  std::vector<std::string> got;
  for (const auto& e : compiled.error()) got.push_back(to_string(e));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "sec/b.md:6: HTML is forbidden",
                     "sec/c.md:2: summary is required",
                     "sec/z.md:6: blockquotes are forbidden; use :::callout",
                     "sec/z.md:8: blockquotes are forbidden; use :::callout",
                 }));
}

// A heading slug that starts with a digit gets an "h-" prefix, and `{#stopping}` sets the id
// directly. Each heading is reachable as the tag "topic#id", and a command's `tag:` points at its
// topic. The YAML number 3 for `type` and 8080 for `default` are kept as strings.
TEST(Compile, HeadingIdsTagsAndItemIndexes) {
  Manual m;
  m.pages["sec/b.md"] = body_page(
      "## 2 Fast 2 Furious\n\n### Stopping {#stopping}\n\n"
      ":::commands\n- {cmd: zurno up, desc: Start, tag: up-cmd}\n- {cmd: zurno up, desc: Again}\n:::\n\n"
      ":::fields kind=config\n- {key: port, type: 3, desc: The port, default: 8080, required: true}\n:::\n\n"
      "See |sec/b#stopping| and |up-cmd|.");
  auto docs = m.compile();
  ASSERT_TRUE(docs.has_value()) << problems_text(docs.error());
  const Topic* t = docs->find("sec/b");
  ASSERT_EQ(t->headings.size(), 2u);
  EXPECT_EQ(t->headings[0].id, "h-2-fast-2-furious");
  EXPECT_EQ(t->headings[1].id, "stopping");
  EXPECT_EQ(t->headings[1].level, 3);
  ASSERT_TRUE(docs->tags.contains("sec/b#stopping"));
  EXPECT_EQ(docs->tags.at("sec/b#stopping").heading, "stopping");
  EXPECT_EQ(docs->tags.at("up-cmd").topic, "sec/b");
  // The second `zurno up` has no tag and its key (the cmd) is new; both are indexed.
  ASSERT_EQ(docs->commands.size(), 2u);
  ASSERT_EQ(docs->fields.size(), 1u);
  EXPECT_EQ(docs->fields[0].type, "3");
  EXPECT_EQ(docs->fields[0].default_value, "8080");
  EXPECT_EQ(docs->fields[0].required, true);
}

// Within a section, the unordered index page leads. Siblings follow by `order`; the tie between
// alpha and beta at 2 resolves as alpha first. The runner subtree, ordered 15, comes after them,
// its own index first, then start (1) and stop (2). The hidden page is left out even though its
// order is 0.
TEST(Compile, NavigationFollowsOrdersAndIndexPagesLead) {
  Manual m;
  m.manifest = "sections:\n  - {dir: cli, title: CLI}\n";
  m.pages.erase("sec/a.md");
  // Builds a frontmatter-only page, with `order` and `hidden` added only when asked for.
  auto p = [](std::string title, std::optional<int> order, bool hidden = false) {
    std::string fm = "---\ntitle: " + title + "\nsummary: S.\n";
    if (order) fm += "order: " + std::to_string(*order) + "\n";
    if (hidden) fm += "hidden: true\n";
    return fm + "---\n";
  };
  m.pages["cli/index.md"] = p("CLI", std::nullopt);
  m.pages["cli/zeta.md"] = p("Zeta", 1);
  m.pages["cli/alpha.md"] = p("Alpha", 2);
  m.pages["cli/beta.md"] = p("Beta", 2);
  m.pages["cli/runner/index.md"] = p("Runner", 15);
  m.pages["cli/runner/stop.md"] = p("Stop", 2);
  m.pages["cli/runner/start.md"] = p("Start", 1);
  m.pages["cli/secret.md"] = p("Secret", 0, true);
  auto docs = m.compile();
  ASSERT_TRUE(docs.has_value()) << problems_text(docs.error());
  ASSERT_EQ(docs->nav.size(), 1u);
  EXPECT_EQ(docs->nav[0].topics, (std::vector<std::string>{"cli", "cli/zeta", "cli/alpha", "cli/beta", "cli/runner",
                                                          "cli/runner/start", "cli/runner/stop"}));
}

// Unlike LinkToHidden and RelatedHidden, a hidden page may point at another hidden page, both
// through `related` and through a |tag| link.
TEST(Compile, HiddenPagesMayLinkToHiddenPages) {
  Manual m;
  m.pages["sec/h.md"] = "---\ntitle: H\nsummary: H.\nhidden: true\nrelated: [sec/g]\n---\n\nSee |sec/g|.\n";
  m.pages["sec/g.md"] = "---\ntitle: G\nsummary: G.\nhidden: true\n---\n";
  auto docs = m.compile();
  EXPECT_TRUE(docs.has_value()) << problems_text(docs.error());
}

}  // namespace
}  // namespace zurno::manual
