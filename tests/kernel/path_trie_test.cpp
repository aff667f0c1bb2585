#include "kernel/path_trie.hpp"

#include <gtest/gtest.h>

namespace zurno {
namespace {

class PathTrieTest : public ::testing::Test {
 protected:
  // Registers tasks at the given paths in the default space, ids 1, 2, ... in order.
  void add(std::initializer_list<const char*> paths, TaskSpaceId space = {}) {
    for (auto p : paths) insert(trie.space(space).root, p, TaskId{++last});
  }
  std::vector<std::string> paths(std::string_view pattern, SpaceFilter filter = {}) {
    std::vector<std::string> out;
    for (auto& m : trie.matches(filter, pattern)) out.push_back(m.path.str());
    return out;
  }
  using V = std::vector<std::string>;
  PathTrie trie;
  uint64_t last = 0;
};

TEST_F(PathTrieTest, GlobExpansion) {
  add({"web", "db", "services/api", "a/web", "b/web", "a/b/web", "a-b", "a/c"});
  struct Case {
    const char* pattern;
    V expected;
  };
  const Case cases[] = {
      {"**", {"a/b/web", "a/c", "a/web", "a-b", "b/web", "db", "services/api", "web"}},
      {"**/**", {"a/b/web", "a/c", "a/web", "a-b", "b/web", "db", "services/api", "web"}},
      {"services/**", {"services/api"}},
      {"*", {"a-b", "db", "web"}},
      {"*/web", {"a/web", "b/web"}},
      {"**/web", {"a/b/web", "a/web", "b/web", "web"}},
      {"web", {"web"}},
      {"missing", {}},
      {"services", {}},  // an inner node holds no task
  };
  for (const auto& c : cases) EXPECT_EQ(paths(c.pattern), c.expected) << c.pattern;
}

TEST_F(PathTrieTest, SpacesAreSeparateAndAnyTakesThemByName) {
  add({"web"});
  add({"console"}, TaskSpaceId::reserved());
  add({"x"}, *TaskSpaceId::parse("ops"));
  EXPECT_EQ(paths("**"), V{"web"});
  EXPECT_EQ(paths("**", SpaceFilter::any()), (V{"web", "x", "console"}));
  EXPECT_EQ(paths("**", SpaceFilter::one(*TaskSpaceId::parse("nope"))), V{});
}

TEST_F(PathTrieTest, PruneRemovesEmptyAncestorsOnly) {
  add({"a/b/c", "a/d"});
  auto& root = trie.space({}).root;
  clear(root, "a/b/c");
  prune(root, "a/b/c");
  EXPECT_EQ(node(root, "a/b"), nullptr);
  ASSERT_NE(node(root, "a"), nullptr);  // still has a/d
  clear(root, "a/d");
  prune(root, "a/d");
  EXPECT_EQ(node(root, "a"), nullptr);
  EXPECT_EQ(root.child_count(), 0u);
  insert(root, "a", TaskId{9});
  EXPECT_EQ(lookup(root, "a"), TaskId{9});
}

TEST_F(PathTrieTest, TaskBeforeAndFirstTaskUnder) {
  add({"a/1", "a/2", "b/w", "b/x"});
  auto key = [](const char* p) { return TaskKey{{}, *TaskPath::parse(p)}; };
  EXPECT_EQ(task_before(trie, key("a/1")), std::nullopt);
  EXPECT_EQ(task_before(trie, key("b/x")), TaskId{3});
  EXPECT_EQ(task_before(trie, key("b/w")), TaskId{2});
  EXPECT_EQ(task_before(trie, key("c")), std::nullopt);
  EXPECT_EQ(first_task_under(trie.space({}).root, ""), "a/1");
  EXPECT_EQ(first_task_under(*node(trie.space({}).root, "b"), "b"), "b/w");
  // Empty nodes made ahead of their tasks (as a batch does) are skipped.
  auto& b = *node(trie.space({}).root, "b");
  b.add_child("pending1");
  b.add_child("pending2");
  insert(trie.space({}).root, "b/z", TaskId{9});
  EXPECT_EQ(task_before(trie, key("b/z")), TaskId{4});
  insert(trie.space({}).root, "b/pending1", TaskId{10});
  EXPECT_EQ(task_before(trie, key("b/z")), TaskId{10});
  clear(trie.space({}).root, "b/pending1");
  EXPECT_EQ(task_before(trie, key("b/z")), TaskId{4});
}

TEST_F(PathTrieTest, ChildrenKeepInsertionOrderAcrossInsertAfterAndRemoval) {
  TrieNode root;
  for (auto n : {"x", "y", "z"}) root.add_child(n);
  root.add_child("after-x", "x");
  root.remove_child("y");
  std::vector<std::string> names;
  for (size_t i = 0; i < root.child_count(); ++i) names.push_back(root.child_name(i));
  EXPECT_EQ(names, (V{"x", "after-x", "z"}));
  EXPECT_EQ(root.position("z"), 2u);
  EXPECT_EQ(root.position("y"), std::nullopt);
}

TEST(PathLess, ComparesComponentsAsBytes) {
  EXPECT_TRUE(path_less("a/b", "a-b"));
  EXPECT_TRUE(path_less("a", "a/b"));
  EXPECT_FALSE(path_less("a/b", "a"));
  EXPECT_FALSE(path_less("a", "a"));
  EXPECT_TRUE(path_less("ab/c", "b"));
}

}  // namespace
}  // namespace zurno
