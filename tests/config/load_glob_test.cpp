/*
 * Checks the glob layer. glob_match_component matches one name against one pattern component.
 * expand_glob walks a real directory tree for a whole pattern and returns the matches in sorted
 * order, or an error whose bad_pattern flag separates a malformed pattern from a filesystem
 * failure. A GlobWork counter passed to expand_glob lets a test bound how many steps the walk
 * takes.
 */
#include "config/load_glob.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/temp_env.hpp"

namespace zurno::config {
namespace {

namespace fs = std::filesystem;

// The expectations: '*' also matches a leading dot, matching is case-sensitive, and '?' takes one
// character even when it spans several bytes (é). Brackets make metacharacters literal, a ']'
// placed first in a class is literal, and an empty pattern matches the empty name.
TEST(GlobComponent, WildcardsClassesAndEscapedLiterals) {
  struct Case {
    std::string_view pattern, name;
    bool match;
  };
  const Case cases[] = {
      {"*.yaml", "a.yaml", true},   {"*.yaml", ".hidden.yaml", true}, {"*.yaml", "a.yml", false},
      {"*.yaml", "A.YAML", false},  {"a?c", "abc", true},            {"a?c", "ac", false},
      {"?.yaml", "é.yaml", true},   {"[ab]*", "b1", true},            {"[ab]*", "c1", false},
      {"[!ab]*", "c1", true},       {"[a-c]x", "bx", true},           {"[a-c]x", "dx", false},
      {"my[[]x[]]", "my[x]", true}, {"[*]", "*", true},               {"[*]", "a", false},
      {"[?]", "?", true},           {"[]]", "]", true},               {"**", "anything", true},
      {"a*b*c", "aXbYc", true},     {"a*b*c", "aXbY", false},         {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match_component(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  // Many stars against a long near-miss: must not backtrack exponentially.
  EXPECT_FALSE(glob_match_component("*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(400, 'a')));
}

TEST(GlobExpand, WalksDirectoriesWithoutFollowingLinkLoops) {
  testing::TempEnv env;
  fs::path root = fs::canonical(env.root());
  // .h is a hidden directory, which checks that '**' descends into it.
  for (auto rel : {"d/a.yaml", "d/b.yaml", "d/x/c.yaml", "d/x/y/e.yaml", "d/.h/f.yaml"}) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "tasks: {}\n";
  }
  fs::create_directory_symlink(root / "d", root / "d/x/loop");
  auto rel = [&](const std::vector<fs::path>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.lexically_relative(root).string());
    return out;
  };
  auto all = expand_glob((root / "d/**/*.yaml").string());
  ASSERT_TRUE(all);
  // Results are sorted by path, so ".h" precedes "a.yaml"; nothing is reported through d/x/loop,
  // so d is not walked again through the link.
  EXPECT_EQ(rel(*all), (std::vector<std::string>{"d/.h/f.yaml", "d/a.yaml", "d/b.yaml", "d/x/c.yaml", "d/x/y/e.yaml"}));
  auto one = expand_glob((root / "d/*/c.yaml").string());
  EXPECT_EQ(rel(*one), std::vector<std::string>{"d/x/c.yaml"});
  // A base directory that does not exist gives an empty success, not an error.
  auto none = expand_glob((root / "nope/*.yaml").string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An unclosed class is a pattern error, marked bad_pattern.
  auto bad = expand_glob((root / "d/[x").string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().bad_pattern);
  if (::geteuid() != 0) {  // root reads every directory
    fs::permissions(root / "d/x", fs::perms::none);
    auto denied = expand_glob((root / "d/x/*.yaml").string());
    // Permissions are restored before the assertions so a failure does not leave a directory the
    // temporary environment cannot remove.
    fs::permissions(root / "d/x", fs::perms::owner_all);
    ASSERT_FALSE(denied);
    EXPECT_FALSE(denied.error().bad_pattern);
  }
}

// Two links up per level make 2^n spellings of one directory: each is walked once per pattern
// position, so the walk stays linear in the pattern and finds the file once.
TEST(GlobExpand, DirectoriesReachedThroughManyLinksAreWalkedOnce) {
  testing::TempEnv env;
  fs::path root = fs::canonical(env.root());
  fs::create_directories(root / "d");
  std::ofstream(root / "d/x.yaml") << "tasks: {}\n";
  fs::create_directory_symlink("..", root / "d/up1");
  fs::create_directory_symlink("..", root / "d/up2");
  std::string pattern = root.string();
  for (int i = 0; i < 40; ++i) pattern += "/d/*";
  pattern += "/d/x.yaml";
  GlobWork work;
  auto found = expand_glob(pattern, &work);
  // Each position sees `d` once and its three entries: 2^40 spellings would be walked otherwise.
  size_t positions = std::count(pattern.begin(), pattern.end(), '/');
  // Four steps for each '/' keeps the walk linear in the pattern length.
  EXPECT_LE(work.steps, 4 * positions);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_TRUE(fs::equivalent(found->front(), root / "d/x.yaml"));
  // Of the equal spellings, the kept one begins through up1, the link name that sorts first.
  EXPECT_TRUE(found->front().string().starts_with(root.string() + "/d/up1/d/up1/")) << found->front();
}

}  // namespace
}  // namespace zurno::config
