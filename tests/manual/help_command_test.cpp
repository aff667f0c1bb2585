#include "manual/help_command.hpp"

#include <gtest/gtest.h>

#include "cli/cli_tree.hpp"
#include "manual/compile.hpp"

namespace zurno::manual {
namespace {

const cli::CommandSpec& tree() {
  static const cli::CommandSpec t = cli::build_cli();
  return t;
}

const Docs& real_docs() {
  static const Docs d = *compile_docs(tree());
  return d;
}

// A manual with a hidden section and pages sharing a last segment, for the lookup rules the real
// manual does not exercise.
const Docs& small_docs() {
  static const Docs d = [] {
    static const std::vector<std::pair<std::string, std::string>> pages = {
        {"index.md", "---\ntitle: Home\nsummary: H.\n---\n"},
        {"ops/deploy.md", "---\ntitle: Shipping It\nsummary: How to deploy.\n---\n\n## Rolling back\n\nText.\n"},
        {"ops/status.md", "---\ntitle: Ops status\nsummary: S.\n---\n"},
        {"rpc/index.md", "---\ntitle: RPC\nsummary: Requests.\nhidden: true\n---\n\n## Frames\n\nText.\n"},
        {"rpc/status.md", "---\ntitle: RPC status\nsummary: S.\nhidden: true\n---\n"},
    };
    std::vector<EmbeddedPage> table;
    for (const auto& [p, t] : pages) table.push_back({p, t});
    auto docs = compile_docs(tree(), table, "sections:\n  - {dir: ops, title: Ops}\n  - {dir: rpc, title: RPC}\n", "0.10.1");
    if (!docs) std::abort();
    return *docs;
  }();
  return d;
}

struct Lookup {
  std::string query;
  std::optional<std::string> topic;
};

void expect_lookups(const Docs& docs, const std::vector<Lookup>& cases) {
  for (const auto& c : cases) {
    const Topic* t = find_topic(docs, c.query);
    EXPECT_EQ(t ? std::optional(t->id) : std::nullopt, c.topic) << c.query;
  }
}

TEST(HelpLookup, FindsTopicsByTheSixRules) {
  const std::vector<Lookup> real = {
      {"cli/runner/stop", "cli/runner/stop"},       // a tag: the topic id
      {"runner stop", "cli/runner/stop"},           // the command words
      {"zurno runner stop", "cli/runner/stop"},     // with the program name
      {"ls", "cli/ls"},                             // a command word
      {"zurno", "cli"},                             // the root command
      {"cli/help#output", "cli/help"},              // a heading anchor selects the whole topic
      {"cli/help#no-such-heading", "cli/help"},     // the base is an id
      {"targets", "start/targets"},                 // the last segment, when only one page has it
      {"status", std::nullopt},                     // shared by two pages: not found
      {"ZURNO RUNNER STOP", "cli/runner/stop"},     // the title, ignoring ASCII case
      {"what is zurno", "index"},                   // the home page by its title
      {"index", "index"},                           // the home page by its id
      {"no-such-topic", std::nullopt},
      // The words people type for what a page covers under another name.
      {"env", "config/tasks"},
      {"environment", "config/tasks"},
      {"backoff", "config/tasks"},
      {"back-off", "config/tasks"},
      {"restarting", "config/tasks"},
      {"std.env", "js/env"},
      {"copy-mode", "config/user"},
      {"keymap", "config/user"},
      {"detach", "cli/attach"},
  };
  expect_lookups(real_docs(), real);
  const std::vector<Lookup> small = {
      {"rpc", "rpc"},                    // hidden topics are found
      {"ops/deploy#rolling-back", "ops/deploy"},
      {"deploy", "ops/deploy"},
      {"shipping it", "ops/deploy"},
      {"status", std::nullopt},
  };
  expect_lookups(small_docs(), small);
}

TEST(HelpLookup, NotFoundSuggestsVisibleTopicsOnly) {
  EXPECT_EQ(not_found_text(small_docs(), "status"),
            "no help topic 'status'.\n"
            "Did you mean:\n"
            "  ops/status                   Ops status\n"
            "Run `zurno help` for the index.\n");
  // Only a hidden page holds "frames": no suggestion at all.
  EXPECT_EQ(not_found_text(small_docs(), "Frames"), "no help topic 'Frames'.\nRun `zurno help` for the index.\n");
  // A heading text and a command of a usage block suggest their pages.
  EXPECT_NE(not_found_text(small_docs(), "ROLLING").find("  ops/deploy "), std::string::npos);
  std::string upgrade = not_found_text(real_docs(), "runner upg");
  EXPECT_NE(upgrade.find("  cli/runner/upgrade "), std::string::npos) << upgrade;
  EXPECT_NE(upgrade.find("  cli/runner           "), std::string::npos) << upgrade;
  // Words of a heading suggest its page: copy mode beside std.fs.copy, restarting everything.
  for (const auto& [query, page] : std::vector<std::pair<std::string, std::string>>{
           {"copy", "config/user"}, {"copy", "js/fs"}, {"copy mode", "config/user"}, {"restart all", "cli/restart"}}) {
    std::string text = not_found_text(real_docs(), query);
    EXPECT_NE(text.find("  " + page + " "), std::string::npos) << query << "\n" << text;
  }
}

TEST(HelpIndex, MarkdownListsSectionsWithoutHomeOrHiddenPages) {
  EXPECT_EQ(index_markdown(small_docs()),
            "# zurno help\n\nDocumentation topics. Open one with `zurno help <topic>`; a command's name, a page name, or a "
            "tag all work.\n"
            "\n## Ops\n\n- `ops/deploy` \u2014 How to deploy.\n- `ops/status` \u2014 S.\n"
            "\n## RPC\n\n"
            "\n`zurno <command> --help` shows a command's flags only; `zurno help <command>` shows its page.\n");
}

TEST(HelpIndex, TerminalAlignsSummariesAfterTheWidestId) {
  auto text = render_lines(index_lines(small_docs(), 40), false);
  EXPECT_EQ(text,
            "zurno help\n"
            "Documentation topics. Open one with\n"
            "zurno help <topic>; a command's name, a\n"
            "page name, or a tag all work.\n"
            "\n"
            "Ops\n"
            "  ops/deploy  How to deploy.\n"
            "  ops/status  S.\n"
            "\n"
            "RPC\n"
            "\n"
            "zurno <command> --help shows a command's\n"
            "flags only; zurno help <command> shows\n"
            "its page.\n");
}

TEST(HelpTopic, MarkdownFrameHasTitleSummaryAndRelated) {
  const Topic* stop = real_docs().find("cli/runner/stop");
  std::string md = topic_markdown(real_docs(), *stop);
  EXPECT_TRUE(md.starts_with("# zurno runner stop\n\nStop the selected runner without saving its tasks\n\n")) << md;
  EXPECT_NE(md.find("\n```\nzurno runner stop [OPTIONS] [RUNNER]\n```\n"), std::string::npos) << md;
  EXPECT_NE(md.find("| `[RUNNER]` | Runner: host, project, or a path (default: the discovered runner) |\n"), std::string::npos);
  EXPECT_TRUE(md.ends_with("\n## Related\n\n- `zurno help cli/down` \u2014 zurno down\n"
                           "- `zurno help cli/runner/start` \u2014 zurno runner start\n"))
      << md;
}

TEST(HelpTopic, TerminalFrameWrapsAndAlignsRelated) {
  const Topic* stop = real_docs().find("cli/runner/stop");
  auto lines = topic_lines(real_docs(), *stop, 60);
  std::string text = render_lines(lines, false);
  EXPECT_TRUE(text.starts_with("zurno runner stop\nStop the selected runner without saving its tasks\n\n")) << text;
  EXPECT_TRUE(text.ends_with("\nRelated\n"
                             "  zurno help cli/down          zurno down\n"
                             "  zurno help cli/runner/start  zurno runner start\n"))
      << text;
  // The title is bold, the related command in the command style and its title faint.
  EXPECT_EQ(lines.front().front().style, bold_style());
  EXPECT_EQ(lines.back()[1].style, command_style());
  EXPECT_EQ(lines.back()[3].style, faint_style());
}

TEST(HelpWidth, CappedAtHundredWithEightyWhenUnknown) {
  EXPECT_EQ(help_width(60), 60u);
  EXPECT_EQ(help_width(200), 100u);
  EXPECT_EQ(help_width(0), 80u);
  EXPECT_EQ(help_width(std::nullopt), 80u);
}

TEST(HelpCommand, CompileFailureListsEveryProblem) {
  Error e = compile_failure({{"a.md", 3, std::nullopt, "HTML is forbidden"}, {"b.md", 6, 5, "unclosed code span"}});
  EXPECT_EQ(e.message(), "the embedded docs failed to compile:\na.md:3: HTML is forbidden\nb.md:6:5: unclosed code span");
}

}  // namespace
}  // namespace zurno::manual
