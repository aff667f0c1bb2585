// The manual built into the executable: it compiles, it documents every visible command of the
// live tree, and its command pages keep the fixed structure.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cli/cli_tree.hpp"
#include "manual/compile.hpp"
#include "manual/help_command.hpp"
#include "manual/usage.hpp"

namespace zurno::manual {
namespace {

// Builds the command tree once per test process, so every test and docs() read the same instance.
const cli::CommandSpec& tree() {
  static const cli::CommandSpec t = cli::build_cli();
  return t;
}

// Compiles the manual once for all the tests below. On failure it records every error and aborts,
// because the dereference at the end would otherwise read a result that holds no manual.
const Docs& docs() {
  static const auto compiled = compile_docs(tree());
  if (!compiled) {
    std::string all;
    for (const auto& e : compiled.error()) all += to_string(e) + "\n";
    ADD_FAILURE() << "the embedded manual does not compile:\n" << all;
    // ADD_FAILURE only records the failure, so the abort is what stops execution before that
    // dereference.
    std::abort();
  }
  return *compiled;
}

// Compiles a fresh copy instead of calling docs(), so compile problems show up as an ordinary test
// failure with every error listed, not as an abort.
TEST(EmbeddedManual, CompilesWithoutProblems) {
  auto compiled = compile_docs(tree());
  std::string all;
  if (!compiled)
    for (const auto& e : compiled.error()) all += to_string(e) + "\n";
  // Every problem is printed, with its file, line and column.
  EXPECT_TRUE(compiled.has_value()) << all;
}

TEST(EmbeddedManual, PagesAreOneTableInByteOrder) {
  auto pages = embedded_pages();
  ASSERT_FALSE(pages.empty());
  // Strict less-than on each neighbouring pair checks the byte order and also rejects duplicates:
  // two pages with the same path fail here.
  for (size_t i = 1; i < pages.size(); ++i) EXPECT_LT(pages[i - 1].path, pages[i].path);
  EXPECT_FALSE(embedded_manifest().empty());
}

// Every visible command, as the words of its `cli` text.
void visible_commands(const cli::CommandSpec& c, const std::string& words, std::vector<std::string>& out) {
  // Pre-order walk: a command's words are added before its children's. The root is always added,
  // and a hidden subcommand is pruned together with its whole subtree.
  out.push_back(words);
  for (const auto& sub : c.subcommands)
    if (!sub.hidden) visible_commands(sub, words + " " + sub.name, out);
}

TEST(EmbeddedManual, EveryVisibleCommandHasItsPage) {
  std::vector<std::string> commands;
  visible_commands(tree(), "zurno", commands);
  // 31 is the root, 19 top-level commands, 8 runner subcommands and 3 kernel subcommands. This
  // matches the 31 rows of the table further down.
  EXPECT_EQ(commands.size(), 31u);
  for (const auto& cli : commands) {
    // Topic::cli is optional, and comparing it with a string matches only when it is set and
    // equal.
    auto page = std::find_if(docs().topics.begin(), docs().topics.end(), [&](const Topic& t) { return t.cli == cli; });
    EXPECT_NE(page, docs().topics.end()) << "no page documents `" << cli << "`";
  }
}

TEST(EmbeddedManual, EveryCliNamesACommand) {
  for (const auto& t : docs().topics) {
    // Pages with no cli are skipped. Every other page must name a visible command whose about text
    // is exactly the page summary.
    if (!t.cli) continue;
    // The returned path lists the commands from the root down, so back() is the command the page
    // documents.
    auto path = find_command(tree(), *t.cli);
    ASSERT_TRUE(path.has_value()) << t.source << ": " << *t.cli;
    EXPECT_FALSE(path->back()->hidden) << t.source;
    EXPECT_EQ(t.summary, path->back()->about) << t.source;
  }
}

// One expected command page. order is left empty only for the root page "cli".
struct CliPage {
  std::string id;
  std::string title;
  std::string cli;
  std::optional<double> order;
};

TEST(EmbeddedManual, CommandPagesKeepTheirPathsTitlesAndOrders) {
  const std::vector<CliPage> expected = {
      {"cli/attach", "zurno attach", "zurno attach", 1},
      {"cli/down", "zurno down", "zurno down", 3},
      {"cli/help", "zurno help", "zurno help", 18},
      {"cli", "CLI", "zurno", std::nullopt},
      {"cli/kernel/clear-default", "zurno kernel clear-default", "zurno kernel clear-default", 3},
      {"cli/kernel", "zurno kernel", "zurno kernel", 16},
      {"cli/kernel/set-default", "zurno kernel set-default", "zurno kernel set-default", 2},
      {"cli/kernel/status", "zurno kernel status", "zurno kernel status", 1},
      {"cli/kill", "zurno kill", "zurno kill", 9},
      {"cli/ls", "zurno ls", "zurno ls", 4},
      {"cli/restart", "zurno restart", "zurno restart", 11},
      {"cli/rm", "zurno rm", "zurno rm", 14},
      {"cli/run", "zurno run", "zurno run", 13},
      {"cli/runner/clean", "zurno runner clean", "zurno runner clean", 5},
      {"cli/runner", "zurno runner", "zurno runner", 15},
      {"cli/runner/list", "zurno runner list", "zurno runner list", 4},
      {"cli/runner/restart", "zurno runner restart", "zurno runner restart", 8},
      {"cli/runner/run", "zurno runner run", "zurno runner run", 6},
      {"cli/runner/start", "zurno runner start", "zurno runner start", 1},
      {"cli/runner/status", "zurno runner status", "zurno runner status", 3},
      {"cli/runner/stop", "zurno runner stop", "zurno runner stop", 2},
      {"cli/runner/upgrade", "zurno runner upgrade", "zurno runner upgrade", 7},
      {"cli/screen", "zurno screen", "zurno screen", 6},
      {"cli/spawn", "zurno spawn", "zurno spawn", 12},
      {"cli/start", "zurno start", "zurno start", 7},
      {"cli/stop", "zurno stop", "zurno stop", 8},
      {"cli/up", "zurno up", "zurno up", 2},
      {"cli/update", "zurno update", "zurno update", 17},
      {"cli/veto", "zurno veto", "zurno veto", 10},
      {"cli/why", "zurno why", "zurno why", 5},
      {"cli/wimsel", "zurno wimsel", "zurno wimsel", 17},
  };
  // Comparing the count catches a cli-section page that is missing from the table; the loop below
  // only catches pages that are missing from the manual.
  size_t cli_pages = std::count_if(docs().topics.begin(), docs().topics.end(), [](const Topic& t) { return t.section == "cli"; });
  EXPECT_EQ(cli_pages, expected.size());
  for (const auto& e : expected) {
    const Topic* t = docs().find(e.id);
    ASSERT_NE(t, nullptr) << e.id;
    EXPECT_EQ(t->title, e.title) << e.id;
    EXPECT_EQ(t->cli, e.cli) << e.id;
    // A missing order is compared as 0, so the root page must carry order 0.
    EXPECT_EQ(t->order, e.order.value_or(0)) << e.id;
    EXPECT_FALSE(t->hidden) << e.id;
    EXPECT_FALSE(t->related.empty()) << e.id;
    // The usage line became the code block built from the tree.
    auto usage = std::find_if(t->blocks.begin(), t->blocks.end(), [](const Block& b) { return b.kind == Block::Kind::Code && !b.lang; });
    ASSERT_NE(usage, t->blocks.end()) << e.id;
    // The usage text begins with the command words, for example "zurno runner stop [OPTIONS]
    // [RUNNER]" for "zurno runner stop".
    EXPECT_TRUE(usage->text.starts_with(e.cli)) << e.id << ": " << usage->text;
  }
}

TEST(EmbeddedManual, HomePageEndsWithItsFootnoteAndIsNotListed) {
  const Topic* home = docs().find("index");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->title, "What is zurno");
  EXPECT_EQ(home->blocks.back().kind, Block::Kind::Footnote);
  // The home page must appear in no nav section, yet it must be the last entry of topics.
  for (const auto& s : docs().nav) EXPECT_EQ(std::count(s.topics.begin(), s.topics.end(), "index"), 0);
  EXPECT_EQ(docs().topics.back().id, "index");
}

TEST(EmbeddedManual, UsageBlocksFollowTheTree) {
  // The root page lists the global options and every visible top-level command.
  const Topic* root = docs().find("cli");
  ASSERT_NE(root, nullptr);
  std::vector<std::string> keys, commands;
  // Gathers option keys and command rows across all blocks, in page order.
  for (const auto& b : root->blocks) {
    for (const auto& f : b.fields) keys.push_back(f.key);
    for (const auto& c : b.commands) commands.push_back(c.cmd);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"[FILES]...", "-C, --chdir <DIR>", "--json"}));
  EXPECT_EQ(commands.size(), 19u);
  EXPECT_EQ(commands.front(), "zurno attach");
  // Even though "zurno runner resume" is marked hidden, it still exists in the tree, so this
  // checks the filter rather than the tree's contents.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "zurno runner resume"), 0);  // hidden
  // A subcommand page lists no global option; a hidden option is left out; a command without
  // arguments and subcommands has only its usage line.
  auto blocks_of = [](std::string_view cli) { return cli_usage_block(tree(), cli, "t"); };
  auto stop = blocks_of("zurno runner stop");
  // Two blocks: the usage line, then one block holding the single argument. No global option
  // appears in it.
  ASSERT_EQ(stop.size(), 2u);
  ASSERT_EQ(stop[1].fields.size(), 1u);
  EXPECT_EQ(stop[1].fields[0].key, "[RUNNER]");
  auto run = blocks_of("zurno runner run");
  std::vector<std::string> run_keys;
  for (const auto& f : run[1].fields) run_keys.push_back(f.key);
  EXPECT_EQ(run_keys, (std::vector<std::string>{"--dir <DIR>", "--log-level <LOG_LEVEL>"}));
  auto list = blocks_of("zurno runner list");
  // With no arguments and no subcommands, only the usage line block is produced.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].text, "zurno runner list [OPTIONS]");
  auto spawn = blocks_of("zurno spawn");
  EXPECT_EQ(spawn[1].fields[0].key, "<TARGET>");
  EXPECT_EQ(spawn[1].fields[1].key, "<CMD>...");
  auto runner = blocks_of("zurno runner");
  ASSERT_EQ(runner.size(), 2u);
  EXPECT_EQ(runner[1].commands.front().cmd, "zurno runner run");
  // An unknown command yields no blocks at all, not an error.
  EXPECT_TRUE(blocks_of("zurno fly").empty());
}

}  // namespace
}  // namespace zurno::manual
