/*
 * Checks the path trie that stores task ids by path within each space. The trie expands glob
 * patterns into sorted matches, agreeing with the single-path matcher. It prunes empty nodes and
 * finds the nearest task before a key in tree order. It keeps children in insertion order even
 * when many are placed after one sibling, and place_task refuses taken or nested paths. The
 * fixture shares one trie and a running id counter across its helpers. A final test covers
 * TreeWatches, which list who watches a path either exactly or with everything below it.
 */
#include "kernel/path_trie.hpp"

#include <gtest/gtest.h>

namespace zurno::kernel {
namespace {

class PathTrieTest : public ::testing::Test {
 protected:
  // Registers tasks at the given paths in the default space, ids 1, 2, ... in order.
  void add(std::initializer_list<const char*> paths, TaskSpaceId space = {}) {
    // Ids come from one counter shared by all calls, so the first path ever added gets id 1,
    // whatever space it is in.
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
  // Matches come out in path_less order, component by component, so everything under 'a/' comes
  // before 'a-b'. A single '*' reaches only top-level tasks.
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

// The one-path match and the tree expansion must select the same tasks.
TEST_F(PathTrieTest, SinglePathMatchAgreesWithExpansion) {
  const std::vector<const char*> all = {"web", "db", "services/api", "a/web", "b/web", "a/b/web", "a-b", "a/c", "x/y/z/w"};
  for (auto p : all) add({p});
  const char* patterns[] = {"**", "**/**", "services/**", "*", "*/web", "**/web", "web", "missing", "services",
                            "a/**", "a/**/web", "**/b/**", "*/*", "*/*/*/*", "**/*/*", "x/**/w", "x/**/z/w", "x/*/**/w",
                            "**/y/**", "a/b", "**/a"};
  for (auto pattern : patterns) {
    // path_matches tests one path at a time. Both lists are sorted so that only the chosen sets
    // are compared.
    V expanded = paths(pattern), matched;
    for (auto p : all)
      if (path_matches(pattern, p)) matched.push_back(p);
    std::sort(expanded.begin(), expanded.end());
    std::sort(matched.begin(), matched.end());
    EXPECT_EQ(matched, expanded) << pattern;
  }
}

// The raw expansion reaches each task once, however many `**` the pattern holds: routes through
// repeated `**` would otherwise multiply (a task 12 levels down has hundreds of routes through
// `**/*` six times).
TEST_F(PathTrieTest, RepeatedDeepWildcardsReachEachTaskOnce) {
  std::string deep = "l";
  // Builds a 12-component path 'l/l/…/l'.
  for (int i = 1; i < 12; ++i) deep += "/l";
  add({"a/web", "a/b/web"});
  insert(trie.space({}).root, deep, TaskId{++last});
  std::string many = "**";
  // Builds 5001 '**' components.
  for (int i = 0; i < 5000; ++i) many += "/**";
  struct Case {
    std::string pattern;
    size_t found;
  };
  // The expected counts are: two tasks end in 'web', and only the 12-level path is deep enough for
  // six '*'. With `many` alone, all three tasks match.
  const Case cases[] = {
      {"**/**/**/web", 2},
      {"**/*/**/*/**/*/**/*/**/*/**/*", 1},
      {many + "/web", 2},
      {many, 3},
  };
  for (const auto& c : cases) {
    auto comps = split_components(c.pattern);
    std::vector<PathMatch> out;
    // Calls glob directly, so the count is whatever the expansion itself yields. Each task must
    // appear once.
    glob(trie.space({}).root, "", comps, out);
    EXPECT_EQ(out.size(), c.found) << c.pattern.substr(0, 40);
  }
}

TEST_F(PathTrieTest, SpacesAreSeparateAndAnyTakesThemByName) {
  add({"web"});
  add({"console"}, TaskSpaceId::reserved());
  add({"x"}, *TaskSpaceId::parse("ops"));
  EXPECT_EQ(paths("**"), V{"web"});
  // Names seem to be taken in sorted order, with the default space's empty name first, then 'ops',
  // then 'zurno'.
  EXPECT_EQ(paths("**", SpaceFilter::any()), (V{"web", "x", "console"}));
  EXPECT_EQ(paths("**", SpaceFilter::one(*TaskSpaceId::parse("nope"))), V{});
}

TEST_F(PathTrieTest, PruneRemovesEmptyAncestorsOnly) {
  add({"a/b/c", "a/d"});
  auto& root = trie.space({}).root;
  // clear removes the task from 'a/b/c', then prune drops the nodes left empty above it. 'a' stays
  // because 'a/d' still hangs under it.
  clear(root, "a/b/c");
  prune(root, "a/b/c");
  EXPECT_EQ(node(root, "a/b"), nullptr);
  ASSERT_NE(node(root, "a"), nullptr);  // still has a/d
  clear(root, "a/d");
  prune(root, "a/d");
  EXPECT_EQ(node(root, "a"), nullptr);
  EXPECT_EQ(root.child_count(), 0u);
  // A root emptied by pruning still accepts new tasks.
  insert(root, "a", TaskId{9});
  EXPECT_EQ(lookup(root, "a"), TaskId{9});
}

TEST_F(PathTrieTest, TaskBeforeAndFirstTaskUnder) {
  add({"a/1", "a/2", "b/w", "b/x"});
  auto key = [](const char* p) { return TaskKey{{}, *TaskPath::parse(p)}; };
  // 'a/1' is the first task, so nothing comes before it. The task before 'b/w' is 'a/2' (id 2) in
  // the sibling subtree. 'c' is not in the trie, so there is no answer.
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
  // The empty 'pending' nodes come between 'b/x' and 'b/z' but hold no task, so the answer is
  // 'b/x', id 4. Once pending1 holds id 10, it is the nearest, until it is cleared again.
  EXPECT_EQ(task_before(trie, key("b/z")), TaskId{4});
  insert(trie.space({}).root, "b/pending1", TaskId{10});
  EXPECT_EQ(task_before(trie, key("b/z")), TaskId{10});
  clear(trie.space({}).root, "b/pending1");
  EXPECT_EQ(task_before(trie, key("b/z")), TaskId{4});
}

TEST_F(PathTrieTest, ChildrenKeepInsertionOrderAcrossInsertAfterAndRemoval) {
  TrieNode root;
  for (auto n : {"x", "y", "z"}) root.add_child(n);
  // The second argument names the sibling to insert after.
  root.add_child("after-x", "x");
  root.remove_child("y");
  std::vector<std::string> names;
  for (const auto& [_, c] : root.children()) names.push_back(c.name);
  EXPECT_EQ(names, (V{"x", "after-x", "z"}));
  // Positions count from 0 in child order: x is 0, after-x is 1, z is 2.
  EXPECT_EQ(root.position("z"), 2u);
  EXPECT_EQ(root.position("y"), std::nullopt);
}

// Children placed again and again right after one sibling run out of room between two ranks;
// the order, the positions and the tree-order lookups must survive the ranks being spread out.
TEST_F(PathTrieTest, CrowdedInsertAfterKeepsOrderAndTreeLookups) {
  add({"p/x", "p/z"});  // ids 1, 2
  auto& root = trie.space({}).root;
  auto& p = *node(root, "p");
  V expected{"x"};
  // Each new child goes right after 'x', so the latest one comes first: x, n63, …, n0, z. That
  // puts z at position 65.
  for (int i = 0; i < 64; ++i) p.add_child(fmt::format("n{}", i), "x");
  for (int i = 63; i >= 0; --i) expected.push_back(fmt::format("n{}", i));
  expected.push_back("z");
  V names;
  for (const auto& [_, c] : p.children()) names.push_back(c.name);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(p.position("z"), 65u);
  EXPECT_EQ(p.position("n63"), 1u);
  for (size_t i = 1; i < expected.size(); ++i)
    EXPECT_LT(*p.rank(expected[i - 1]), *p.rank(expected[i])) << expected[i];

  auto key = [](const char* path) { return TaskKey{{}, *TaskPath::parse(path)}; };
  insert(root, "p/n40", TaskId{10});
  EXPECT_EQ(task_before(trie, key("p/z")), TaskId{10});
  // n41 to n63 lie between 'x' and 'n40' and hold no task, so the answer is 'x', id 1.
  EXPECT_EQ(task_before(trie, key("p/n40")), TaskId{1}) << "the empty siblings between are skipped";
  // Still more after x, with tasks in place: the live children move with the ranks.
  for (int i = 64; i < 128; ++i) p.add_child(fmt::format("n{}", i), "x");
  EXPECT_EQ(task_before(trie, key("p/z")), TaskId{10});
  insert(root, "p/n100", TaskId{11});
  // The new children land after 'x', so the order is x, n127…n64, n63…n0, z. n100 now comes before
  // n40 and holds id 11.
  EXPECT_EQ(task_before(trie, key("p/n40")), TaskId{11});
  EXPECT_EQ(paths("p/*").size(), 4u);

  for (int i = 0; i < 128; ++i)
    if (i != 40 && i != 100) p.remove_child(fmt::format("n{}", i));
  names.clear();
  for (const auto& [_, c] : p.children()) names.push_back(c.name);
  EXPECT_EQ(names, (V{"x", "n100", "n40", "z"}));
  EXPECT_EQ(p.position("n40"), 2u);
  EXPECT_EQ(task_before(trie, key("p/z")), TaskId{10});
}

TEST(PathLess, ComparesComponentsAsBytes) {
  // Paths compare component by component: 'a' comes before 'a-b', so 'a/b' is less. A byte-by-byte
  // comparison of the whole strings would give the opposite, since '/' is 0x2F and '-' is 0x2D.
  EXPECT_TRUE(path_less("a/b", "a-b"));
  EXPECT_TRUE(path_less("a", "a/b"));
  EXPECT_FALSE(path_less("a/b", "a"));
  EXPECT_FALSE(path_less("a", "a"));
  EXPECT_TRUE(path_less("ab/c", "b"));
}

// The trie keeps its own nesting rule: a task's node never has children.
TEST_F(PathTrieTest, PlaceTaskRefusesTakenAndNestedPaths) {
  auto& root = trie.space({}).root;
  for (auto p : {"web", "svc/api", "svc/db/main"}) ASSERT_TRUE(place_task(root, p, TaskId{++last})) << p;
  struct Case {
    const char* path;
    PathConflict::Kind kind;
    const char* inner;
    const char* outer;
  };
  // For Taken, inner is the requested path and outer is empty. For Nested, inner is the deeper
  // path and outer is the shallower one. When the requested path is the shallower one, inner is
  // the task already under it, for example 'svc/api' for 'svc'.
  const Case cases[] = {
      {"web", PathConflict::Kind::Taken, "web", ""},
      {"web/x", PathConflict::Kind::Nested, "web/x", "web"},
      {"svc/db/main/deeper/still", PathConflict::Kind::Nested, "svc/db/main/deeper/still", "svc/db/main"},
      {"svc", PathConflict::Kind::Nested, "svc/api", "svc"},
      {"svc/db", PathConflict::Kind::Nested, "svc/db/main", "svc/db"},
  };
  for (const auto& c : cases) {
    auto r = place_task(root, c.path, TaskId{99});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    EXPECT_EQ(r.error().inner, c.inner) << c.path;
    EXPECT_EQ(r.error().outer, c.outer) << c.path;
  }
  EXPECT_EQ(paths("**"), (V{"svc/api", "svc/db/main", "web"})) << "a refusal changes nothing";
  EXPECT_FALSE(lookup(root, "web/x"));

  // A new node goes after the named sibling; an existing node keeps its place.
  ASSERT_TRUE(place_task(root, "svc/cache", TaskId{++last}, "api"));
  // When the named sibling does not exist, the new node is appended after the last child.
  ASSERT_TRUE(place_task(root, "svc/zz", TaskId{++last}, "missing"));
  std::vector<std::string> order;
  for (const auto& [_, c] : node(root, "svc")->children()) order.push_back(c.name);
  EXPECT_EQ(order, (V{"api", "cache", "db", "zz"}));
}

TEST(TreeWatches, EachWatcherHearsOfAPathOnceNearestTheRootFirst) {
  TreeWatches w;
  const TaskId a{1}, b{2}, c{3};
  // The third argument marks a deep watch, which also covers every path below the one given.
  // watchers_of lists root watches before deeper ones: a (the root), then b (svc), then c (the
  // exact svc/api).
  w.add(c, "svc/api", false);
  w.add(b, "svc", true);
  w.add(a, "", true);
  w.add(b, "svc/api", false);  // b already hears of svc/api through its deep watch
  using Ids = std::vector<TaskId>;
  EXPECT_EQ(w.watchers_of("svc/api"), (Ids{a, b, c}));
  EXPECT_EQ(w.watchers_of("svc/api/x"), (Ids{a, b})) << "an exact watch covers its path alone";
  EXPECT_EQ(w.watchers_of("web"), (Ids{a}));
  EXPECT_TRUE(w.covers(b, "svc/db"));
  EXPECT_FALSE(w.covers(c, "svc"));

  // Removing b's deep watch on 'svc' leaves its exact watch on 'svc/api' in place.
  w.remove(b, "svc", true);
  EXPECT_EQ(w.watchers_of("svc/db"), (Ids{a}));
  EXPECT_TRUE(w.covers(b, "svc/api")) << "its exact watch stays";
  w.drop(b);
  w.drop(a);
  EXPECT_EQ(w.watchers_of("svc/api"), (Ids{c}));
  w.remove(c, "svc/api", false);
  // Once every watch is removed or dropped, nothing is left.
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(w.watchers_of("svc/api"), Ids{});
}

}  // namespace
}  // namespace zurno::kernel
