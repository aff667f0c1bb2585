// The manual's pages as shipped: the page list with its titles, orders and hidden flags, and every
// `zurno.yaml` and `config.yaml` snippet of a page read by the real loaders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cli/cli_tree.hpp"
#include "config/config.hpp"
#include "manual/compile.hpp"
#include "support/temp_env.hpp"

namespace zurno::manual {
namespace {

namespace fs = std::filesystem;

// Builds the CLI tree and compiles the shipped manual once, shared by every test here. A compile
// failure throws from the first call instead of yielding an empty Docs, so each test using docs()
// fails at that point rather than passing on nothing.
const Docs& docs() {
  static const cli::CommandSpec tree = cli::build_cli();
  static const Docs d = [] {
    auto compiled = compile_docs(tree);
    if (!compiled) throw std::runtime_error("the manual does not compile");
    return std::move(*compiled);
  }();
  return d;
}

// One expected page. The order is a double and is compared exactly against Topic::order, so a page
// moved by any amount shows as a mismatch.
struct PageRow {
  std::string_view id;
  std::string_view title;
  double order;
  bool hidden;
};

// Every page of the manual: a page added, lost or renamed shows here.
constexpr PageRow kPages[] = {
    {"index", "What is zurno", 0, false},
    {"start/agents", "Using zurno from an agent", 40, true},
    {"start/from-wimsel", "Coming from wimsel", 50, false},
    {"start/getting-started", "Getting started", 10, false},
    {"start/runners", "Runners", 30, false},
    {"start/targets", "Targets", 20, false},
    {"cli/attach", "zurno attach", 1, false},
    {"cli/down", "zurno down", 3, false},
    {"cli/help", "zurno help", 18, false},
    {"cli", "CLI", 0, false},
    {"cli/kernel/clear-default", "zurno kernel clear-default", 3, false},
    {"cli/kernel", "zurno kernel", 16, false},
    {"cli/kernel/set-default", "zurno kernel set-default", 2, false},
    {"cli/kernel/status", "zurno kernel status", 1, false},
    {"cli/kill", "zurno kill", 9, false},
    {"cli/ls", "zurno ls", 4, false},
    {"cli/restart", "zurno restart", 11, false},
    {"cli/rm", "zurno rm", 14, false},
    {"cli/run", "zurno run", 13, false},
    {"cli/runner/clean", "zurno runner clean", 5, false},
    {"cli/runner", "zurno runner", 15, false},
    {"cli/runner/list", "zurno runner list", 4, false},
    {"cli/runner/restart", "zurno runner restart", 8, false},
    {"cli/runner/run", "zurno runner run", 6, false},
    {"cli/runner/start", "zurno runner start", 1, false},
    {"cli/runner/status", "zurno runner status", 3, false},
    {"cli/runner/stop", "zurno runner stop", 2, false},
    {"cli/runner/upgrade", "zurno runner upgrade", 7, false},
    {"cli/screen", "zurno screen", 6, false},
    {"cli/spawn", "zurno spawn", 12, false},
    {"cli/start", "zurno start", 7, false},
    {"cli/stop", "zurno stop", 8, false},
    {"cli/up", "zurno up", 2, false},
    {"cli/update", "zurno update", 17, false},
    {"cli/veto", "zurno veto", 10, false},
    {"cli/why", "zurno why", 5, false},
    {"cli/wimsel", "zurno wimsel", 17, false},
    {"config/hooks", "Hooks", 40, false},
    {"config", "Configuration", 0, false},
    {"config/kernel", "Kernel", 30, false},
    {"config/load", "Load", 20, false},
    {"config/tasks", "Tasks", 10, false},
    {"config/user", "User settings", 50, false},
    {"js/env", "std.env", 40, false},
    {"js/fs", "std.fs", 20, false},
    {"js", "JavaScript", 0, false},
    {"js/path", "std.path", 30, false},
    {"js/process", "std.process", 50, false},
    {"js/tui", "std.tui", 60, true},
    {"js/zurno", "std.zurno", 10, false},
    {"rpc/attach", "Attach sessions", 20, true},
    {"rpc", "Protocol", 0, true},
    {"rpc/requests", "Requests", 10, true},
};

// Checks the page list both ways: the size check catches pages that are not in kPages, and the
// lookup per row catches pages that are missing.
TEST(ManualPages, ListTitlesOrdersAndHiddenFlags) {
  std::map<std::string, const Topic*> topics;
  // Topics are keyed by id, so two topics sharing an id collapse into one entry and also make the
  // size check fail.
  for (const auto& t : docs().topics) topics[t.id] = &t;
  EXPECT_EQ(topics.size(), std::size(kPages));
  for (const auto& row : kPages) {
    auto it = topics.find(std::string(row.id));
    if (it == topics.end()) {
      ADD_FAILURE() << "missing page " << row.id;
      continue;
    }
    const Topic& t = *it->second;
    EXPECT_EQ(t.title, row.title) << row.id;
    EXPECT_EQ(t.order, row.order) << row.id;
    EXPECT_EQ(t.hidden, row.hidden) << row.id;
    // Only command pages go without a summary of their own.
    if (!t.cli) EXPECT_FALSE(t.summary.empty()) << row.id;
    // Every page, hidden or not, must link to at least one related topic.
    EXPECT_FALSE(t.related.empty()) << row.id;
  }
  std::vector<std::string> sections;
  // Sections are compared as "id:title" strings in nav order, so reordering or renaming a section
  // fails here.
  for (const auto& s : docs().nav) sections.push_back(s.id + ":" + s.title);
  EXPECT_EQ(sections, (std::vector<std::string>{"start:Start", "cli:CLI", "config:Config", "js:JavaScript", "rpc:RPC"}));
  // The protocol pages exist but none is listed.
  EXPECT_TRUE(docs().nav.back().topics.empty());
}

// Only presence is checked: the six ids may come in any order, and other headings may sit among
// them.
TEST(ManualPages, TaskPageHasItsSixHeadingIds) {
  const Topic* tasks = nullptr;
  for (const auto& t : docs().topics)
    if (t.id == "config/tasks") tasks = &t;
  ASSERT_NE(tasks, nullptr);
  std::vector<std::string> ids;
  for (const auto& h : tasks->headings) ids.push_back(h.id);
  for (std::string_view want : {"commands", "ready", "jobs", "restarting", "stopping", "logs"})
    EXPECT_NE(std::find(ids.begin(), ids.end(), want), ids.end()) << want;
}

// A ```yaml block of a page. A first line `# name` names the file it shows: `config.yaml` is the
// user's settings, another name a fragment beside `zurno.yaml`; without one it is `zurno.yaml`.
struct Snippet {
  // The topic's source path. Snippets are grouped by it, so each page gets its own temporary
  // environment.
  std::string page;
  // Taken from the `# name` first line; for example "# kernel/x.yaml\nkey: 1" gives
  // "kernel/x.yaml".
  std::string file;
  // The whole block, including any `# name` line, which YAML reads as a comment.
  std::string text;
};

// Collects yaml code blocks at the top level of each page and one level down, such as inside a
// callout. Blocks nested deeper are not visited.
std::vector<Snippet> yaml_snippets() {
  std::vector<Snippet> out;
  auto visit = [&](const Topic& t, const Block& b) {
    if (b.kind != Block::Kind::Code || b.lang != "yaml") return;
    std::string file = "zurno.yaml";
    // If the block is a single line with no newline, find returns npos, so the count is huge and
    // substr takes the rest of the text.
    if (b.text.starts_with("# ")) file = b.text.substr(2, b.text.find('\n') - 2);
    out.push_back({t.source, file, b.text});
  };
  for (const auto& t : docs().topics)
    for (const auto& b : t.blocks) {
      visit(t, b);
      for (const auto& inner : b.blocks) visit(t, inner);
    }
  return out;
}

TEST(ManualSnippets, EveryConfigSnippetLoads) {
  auto snippets = yaml_snippets();
  // Guards against the extractor silently finding too few snippets, which would let the loops
  // below pass on almost nothing.
  ASSERT_GT(snippets.size(), 12u);
  size_t project_files = 0, user_files = 0;
  std::map<std::string, std::vector<const Snippet*>> by_page;
  for (const auto& s : snippets) by_page[s.page].push_back(&s);
  for (const auto& [page, list] : by_page) {
    // The fragments a page shows are written first, so its project snippets can load them.
    testing::TempEnv env;
    // Project snippets are written under a fresh directory per page, so fragments and zurno.yaml
    // from one page never reach another.
    fs::path project = env.root() / "project";
    for (const Snippet* s : list) {
      if (s->file == "zurno.yaml" || s->file == "config.yaml") continue;
      // A fragment name may hold directories, so its parent is created first.
      fs::create_directories((project / s->file).parent_path());
      std::ofstream(project / s->file) << s->text;
    }
    for (const Snippet* s : list) {
      if (s->file == "config.yaml") {
        // The user settings go under the temporary root's XDG_CONFIG_HOME/zurno. They are loaded
        // against a directory where this loop writes no zurno.yaml.
        fs::path dir = env.root() / "XDG_CONFIG_HOME" / "zurno";
        fs::create_directories(dir);
        std::ofstream(dir / "config.yaml") << s->text;
        auto loaded = config::load_config(env.root() / "XDG_RUNTIME_DIR");
        ASSERT_TRUE(loaded.has_value()) << page;
        // The streamed message runs only when the expectation fails, that is when warnings is
        // non-empty, so front() has an element.
        EXPECT_TRUE(loaded->warnings.empty()) << page << ": " << loaded->warnings.front() << "\n" << s->text;
        // Removed after the check, so a later snippet of the same page is loaded without this
        // settings file.
        fs::remove(dir / "config.yaml");
        ++user_files;
      } else if (s->file == "zurno.yaml") {
        fs::create_directories(project);
        // Each project snippet overwrites the previous zurno.yaml, while the fragments written
        // above stay in place.
        std::ofstream(project / "zurno.yaml") << s->text;
        auto loaded = config::load_config(project);
        // error() is read only when loading failed.
        EXPECT_TRUE(loaded.has_value()) << page << ": " << (loaded ? "" : loaded.error().message()) << "\n" << s->text;
        if (loaded) EXPECT_TRUE(loaded->warnings.empty()) << page << ": " << loaded->warnings.front();
        ++project_files;
      }
    }
  }
  // The floors make sure both kinds of file were actually exercised, not just extracted.
  EXPECT_GT(project_files, 10u);
  EXPECT_GE(user_files, 2u);
}

}  // namespace
}  // namespace zurno::manual
