/*
 * Keeps one tree of path components per space, where each node's children sit in a map keyed by
 * sparse 64-bit ranks that follow their order, and a name index points into that map. insert and
 * clear walk the chain from the root to a node, keep each node's tasks_below_ count, and keep the
 * parent's live_ set of ranks of children whose subtrees hold tasks. task_before uses those sets
 * to find the preceding task in pre-order without visiting empty nodes. place_task checks the
 * nesting rules before calling insert, and clear followed by prune removes a task and the nodes it
 * leaves empty. glob expands `*` and `**` patterns over a tree, and path_matches applies the same
 * rule to one path.
 */
#include "kernel/path_trie.hpp"

#include <algorithm>

namespace zurno::kernel {

namespace {
// Room between neighbouring ranks; a child added after a sibling takes the middle of the gap.
constexpr uint64_t kRankGap = uint64_t{1} << 20;
}  // namespace

// index_ maps a name to an iterator into children_, so the child is reached by hash lookup rather
// than by scanning ranks.
TrieNode* TrieNode::child(std::string_view name) {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second->second.node.get();
}

const TrieNode* TrieNode::child(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second->second.node.get();
}

std::optional<uint64_t> TrieNode::rank(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second->first;
}

// Returns the whole map entry so a caller gets the rank (first) and the node (second) together;
// task_before needs the rank for live_child_before.
const TrieNode::Children::value_type* TrieNode::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &*it->second;
}

std::optional<size_t> TrieNode::position(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  // std::distance over a std::map steps from begin, so the cost grows with the child's index.
  return static_cast<size_t>(std::distance(children_.begin(), Children::const_iterator(it->second)));
}

// Rebuilds children_ with ranks kRankGap, 2*kRankGap, … in the current order, for example ranks 5,
// 6, 7 become 1<<20, 2<<20, 3<<20. Because the keys change, every index_ iterator and every live_
// rank must be rewritten in the same pass.
void TrieNode::renumber() {
  Children spread;
  uint64_t next = kRankGap;
  live_.clear();
  for (auto& [_, c] : children_) {
    // live_ is rebuilt from each child's tasks_below_, because the old ranks no longer exist.
    if (c.node->tasks_below_ > 0) live_.insert(next);
    auto [it, ok] = spread.emplace(next, std::move(c));
    index_[it->second.name] = it;
    next += kRankGap;
  }
  children_ = std::move(spread);
}

TrieNode& TrieNode::add_child(std::string name, std::optional<std::string_view> after) {
  // Chooses a rank. Without a known `after`, it is one gap past the last child, or kRankGap for
  // the first child. Otherwise it is the midpoint between after's rank and the next sibling's
  // rank, or after's rank plus a gap when after is last. It yields none when no integer fits:
  // after at 1<<20 with the next at (1<<20)+1 gives hi-lo=1.
  auto place = [&]() -> std::optional<uint64_t> {
    auto a = after ? index_.find(*after) : index_.end();
    if (a == index_.end()) {
      if (children_.empty()) return kRankGap;
      uint64_t last = children_.rbegin()->first;
      // Keeps last + kRankGap from wrapping past UINT64_MAX.
      if (last > UINT64_MAX - kRankGap) return std::nullopt;
      return last + kRankGap;
    }
    uint64_t lo = a->second->first;
    auto next = std::next(a->second);
    // When `after` is the last child, hi is capped at UINT64_MAX instead of wrapping.
    uint64_t hi = next == children_.end() ? (lo > UINT64_MAX - kRankGap ? UINT64_MAX : lo + kRankGap) : next->first;
    if (hi - lo < 2) return std::nullopt;
    return lo + (hi - lo) / 2;
  };
  auto rank = place();
  // When no rank fits, the ranks are spread out and placement runs again on the new gaps.
  if (!rank) {
    renumber();
    rank = place();
  }
  // The new node has no task and a zero count, so live_ needs no entry for it.
  auto it = children_.emplace(*rank, Child{std::move(name), std::make_unique<TrieNode>()}).first;
  index_.emplace(it->second.name, it);
  return *it->second.node;
}

void TrieNode::remove_child(std::string_view name) {
  auto at = index_.find(name);
  if (at == index_.end()) return;
  // The map iterator is copied out before the index entry holding it is erased.
  auto it = at->second;
  index_.erase(at);
  live_.erase(it->first);
  children_.erase(it);
}

std::optional<uint64_t> TrieNode::live_child_before(uint64_t rank) const {
  // lower_bound finds the first live rank >= rank, so the entry before it is the nearest strictly
  // smaller one.
  auto it = live_.lower_bound(rank);
  if (it == live_.begin()) return std::nullopt;
  return *std::prev(it);
}

SpaceRecord* PathTrie::find(const TaskSpaceId& id) {
  auto it = spaces_.find(id);
  return it == spaces_.end() ? nullptr : &it->second;
}

const SpaceRecord* PathTrie::find(const TaskSpaceId& id) const {
  auto it = spaces_.find(id);
  return it == spaces_.end() ? nullptr : &it->second;
}

// Leading, trailing and repeated slashes give no component: "a//b/" yields {"a","b"}, and ""
// yields {}. The `<=` lets the text after the last slash be taken, and start = end + 1 moving past
// the end stops the loop.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// An empty path returns the root itself.
const TrieNode* node(const TrieNode& root, std::string_view path) {
  const TrieNode* n = &root;
  for (auto comp : split_components(path)) {
    n = n->child(comp);
    if (!n) return nullptr;
  }
  return n;
}

TrieNode* node(TrieNode& root, std::string_view path) {
  // Reuses the const walk and casts the result back, since the root passed in is mutable.
  return const_cast<TrieNode*>(node(static_cast<const TrieNode&>(root), path));
}

std::optional<TaskId> lookup(const TrieNode& root, std::string_view path) {
  auto n = node(root, path);
  return n ? n->task : std::nullopt;
}

// Walks to the node at `path` (creating missing nodes at the end of their parents), returning
// the chain of (node, rank in its parent) from the root.
static std::vector<std::pair<TrieNode*, uint64_t>> chain_to(TrieNode& root, std::string_view path, bool create) {
  // The root's rank 0 is a placeholder; callers read chain[i].second only for i > 0.
  std::vector<std::pair<TrieNode*, uint64_t>> chain{{&root, 0}};
  for (auto comp : split_components(path)) {
    TrieNode* n = chain.back().first;
    TrieNode* next = n->child(comp);
    if (!next) {
      // Without create, a missing component gives an empty chain, which clear treats as nothing to
      // do.
      if (!create) return {};
      next = &n->add_child(std::string(comp));
    }
    // The rank is read after add_child, which may have renumbered n's children. Earlier entries
    // hold ranks in other parents, so they stay valid.
    chain.emplace_back(next, *n->rank(comp));
  }
  return chain;
}

void insert(TrieNode& root, std::string_view path, TaskId id) {
  auto chain = chain_to(root, path, true);
  TrieNode* last = chain.back().first;
  bool had = last->task.has_value();
  last->task = id;
  // Overwriting an existing task leaves every count unchanged.
  if (had) return;
  // Walks from the node up to the root, incrementing counts. A count going from 0 to 1 adds that
  // node's rank to its parent's live_. For the first task at a/b, a's live_ gains b, root's live_
  // gains a, and root's count rises.
  for (size_t i = chain.size(); i-- > 0;) {
    if (chain[i].first->tasks_below_++ == 0 && i > 0) chain[i - 1].first->live_.insert(chain[i].second);
  }
}

std::expected<void, PathConflict> place_task(TrieNode& root, std::string_view path, TaskId id,
                                             std::optional<std::string_view> after) {
  auto comps = split_components(path);
  const TrieNode* n = &root;
  // Checks every proper ancestor for a task and stops at the first missing node, since nothing
  // exists below it.
  for (size_t k = 0; k + 1 < comps.size(); ++k) {
    n = n->child(comps[k]);
    if (!n) break;
    if (n->task) {
      // outer ends at comps[k] and is cut from the original text by pointer offset, so slashes
      // stay as written: a task at "a/b" gives outer "a/b" for path "a/b/c".
      auto outer = path.substr(0, static_cast<size_t>(comps[k].data() + comps[k].size() - path.data()));
      return std::unexpected(PathConflict{PathConflict::Kind::Nested, std::string(path), std::string(outer)});
    }
  }
  // At the node itself, its own task means Taken, and any task deeper in its subtree means Nested
  // with that task's path as inner.
  if (const TrieNode* at = node(root, path)) {
    if (at->task) return std::unexpected(PathConflict{PathConflict::Kind::Taken, std::string(path), {}});
    if (auto under = first_task_under(*at, std::string(path)))
      return std::unexpected(PathConflict{PathConflict::Kind::Nested, std::move(*under), std::string(path)});
  }
  // When `after` is given and the parent exists, the node is created here in its place; insert
  // then finds it. Otherwise insert creates it at the end.
  if (auto parent_path = TaskPath::parent(path); after && parent_path) {
    TrieNode* parent = node(root, *parent_path);
    if (parent && !parent->child(comps.back())) parent->add_child(std::string(comps.back()), *after);
  }
  insert(root, path, id);
  return {};
}

void clear(TrieNode& root, std::string_view path) {
  auto chain = chain_to(root, path, false);
  // Nothing is decremented when the path is missing or holds no task, so counts stay exact.
  if (chain.empty() || !chain.back().first->task) return;
  chain.back().first->task.reset();
  // Mirrors insert: a count falling to 0 removes the node's rank from its parent's live_.
  for (size_t i = chain.size(); i-- > 0;) {
    if (--chain[i].first->tasks_below_ == 0 && i > 0) chain[i - 1].first->live_.erase(chain[i].second);
  }
}

void prune(TrieNode& root, std::string_view path) {
  auto comps = split_components(path);
  std::vector<TrieNode*> chain{&root};
  for (auto comp : comps) {
    TrieNode* next = chain.back()->child(comp);
    if (!next) break;
    chain.push_back(next);
  }
  // chain[i] is the node for comps[i-1]. The walk goes from the deepest node found upward, stops
  // at the first non-empty node, and never reaches the root.
  for (size_t i = chain.size() - 1; i > 0; --i) {
    if (!chain[i]->empty()) return;
    chain[i - 1]->remove_child(comps[i - 1]);
  }
}

std::string join(std::string_view prefix, std::string_view component) {
  // An empty prefix means top level: join("", "a") is "a", and join("a", "b") is "a/b".
  if (prefix.empty()) return std::string(component);
  std::string out;
  out.reserve(prefix.size() + 1 + component.size());
  out.append(prefix).append("/").append(component);
  return out;
}

static void push_match(std::vector<PathMatch>& out, const std::string& path, TaskId id) {
  // Paths that TaskPath::parse rejects are dropped without error.
  if (auto p = TaskPath::parse(path)) out.push_back({std::move(*p), id});
}

void collect(const TrieNode& n, const std::string& prefix, std::vector<PathMatch>& out) {
  if (n.task) push_match(out, prefix, *n.task);
  // Children come in rank order, so matches come out in pre-order.
  for (const auto& [_, c] : n.children()) collect(*c.node, join(prefix, c.name), out);
}

std::optional<std::string> first_task_under(const TrieNode& n, const std::string& prefix) {
  if (n.task) return prefix;
  for (const auto& [_, c] : n.children())
    if (auto p = first_task_under(*c.node, join(prefix, c.name))) return p;
  return std::nullopt;
}

static std::optional<TaskId> last_task(const TrieNode& n) {
  // The last task of a subtree in pre-order lies in its last live child, repeated downward; only
  // when a node has no live child is its own task the answer.
  if (auto live = n.live_child_before(UINT64_MAX)) return last_task(n.child_by_rank(*live));
  return n.task;
}

// At each level down the key's path, the last task under the nearest live earlier sibling becomes
// the candidate, and deeper levels overwrite it because they come later in pre-order. With tasks
// a/x and b/y and key b/z, found is a/x after the root level and b/y after level b.
std::optional<TaskId> task_before(const PathTrie& trie, const TaskKey& key) {
  auto rec = trie.find(key.space);
  if (!rec) return std::nullopt;
  const TrieNode* n = &rec->root;
  std::optional<TaskId> found;
  for (auto comp : split_components(key.path.str())) {
    auto at = n->find(comp);
    // A missing component gives none, even when a candidate was already found.
    if (!at) return std::nullopt;
    if (auto live = n->live_child_before(at->first)) found = last_task(n->child_by_rank(*live));
    n = at->second.node.get();
  }
  return found;
}

namespace {

// (node, components left) pairs already expanded. Only a pattern with two or more `**` can reach
// one node with the same components left by several routes; without this the routes multiply
// with every further `**`.
using GlobSeen = std::set<std::pair<const TrieNode*, size_t>>;

void glob_at(const TrieNode& n, const std::string& prefix, std::span<const std::string_view> pattern,
             std::vector<PathMatch>& out, GlobSeen* seen) {
  // The remaining pattern is a suffix, so its size identifies it in the seen key.
  if (seen && !seen->emplace(&n, pattern.size()).second) return;
  if (pattern.empty()) {
    if (n.task) push_match(out, prefix, *n.task);
    return;
  }
  auto first = pattern.front();
  // `**` either matches zero components (drop it here) or one more (keep it for each child).
  if (first == "**") {
    glob_at(n, prefix, pattern.subspan(1), out, seen);
    for (const auto& [_, c] : n.children()) glob_at(*c.node, join(prefix, c.name), pattern, out, seen);
  } else if (first == "*") {
    for (const auto& [_, c] : n.children())
      glob_at(*c.node, join(prefix, c.name), pattern.subspan(1), out, seen);
  } else if (auto c = n.child(first)) {
    glob_at(*c, join(prefix, first), pattern.subspan(1), out, seen);
  }
}

}  // namespace

void glob(const TrieNode& n, const std::string& prefix, std::span<const std::string_view> pattern,
          std::vector<PathMatch>& out) {
  // `**/**` matches what `**` matches: a run of them is expanded as one.
  std::vector<std::string_view> comps;
  comps.reserve(pattern.size());
  size_t deep = 0;
  for (auto c : pattern) {
    if (c == "**" && !comps.empty() && comps.back() == "**") continue;
    deep += c == "**";
    comps.push_back(c);
  }
  GlobSeen seen;
  // Only a pattern with two or more `**` gets the seen set.
  glob_at(n, prefix, comps, out, deep >= 2 ? &seen : nullptr);
}

bool path_matches(std::string_view pattern, std::string_view path) {
  std::vector<std::string_view> pat;
  for (auto c : split_components(pattern))
    if (!(c == "**" && !pat.empty() && pat.back() == "**")) pat.push_back(c);
  const auto comps = split_components(path);
  // reach[j]: the first i pattern components can match the first j path components.
  std::vector<char> reach(comps.size() + 1, 0), next(comps.size() + 1);
  reach[0] = 1;
  for (auto c : pat) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t j = 0; j <= comps.size(); ++j) {
      if (c == "**") {
        next[j] = reach[j] || (j > 0 && next[j - 1]);
      } else if (j > 0 && reach[j - 1]) {
        next[j] = c == "*" || c == comps[j - 1];
      }
    }
    reach.swap(next);
  }
  return reach[comps.size()];
}

// For "a/b" against "a-c", component "a" is less than "a-c", so this returns true, while a
// whole-string compare sees '/' after '-' and returns false.
bool path_less(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  for (;;) {
    bool a_done = i >= a.size(), b_done = j >= b.size();
    // When both paths run out, they are equal and neither is less.
    if (a_done || b_done) return a_done && !b_done;
    size_t ae = a.find('/', i), be = b.find('/', j);
    if (ae == std::string_view::npos) ae = a.size();
    if (be == std::string_view::npos) be = b.size();
    auto ca = a.substr(i, ae - i), cb = b.substr(j, be - j);
    if (ca != cb) return ca < cb;
    i = ae + 1;
    j = be + 1;
  }
}

std::vector<PathMatch> PathTrie::matches(const SpaceFilter& filter, std::string_view pattern) const {
  auto comps = split_components(pattern);
  std::vector<PathMatch> out;
  auto one_root = [&](const TrieNode& root) {
    std::vector<PathMatch> found;
    glob(root, std::string(), comps, found);
    // Sorting by path then id puts equal matches side by side, which std::unique needs to drop
    // repeats.
    std::sort(found.begin(), found.end(), [](const PathMatch& x, const PathMatch& y) {
      if (path_less(x.path.str(), y.path.str())) return true;
      if (path_less(y.path.str(), x.path.str())) return false;
      return x.id < y.id;
    });
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::move(found.begin(), found.end(), std::back_inserter(out));
  };
  if (filter.kind == SpaceFilter::Kind::Any) {
    // Any takes spaces in map key order; an unknown single space yields no matches.
    for (const auto& [_, rec] : spaces_) one_root(rec.root);
  } else if (auto rec = find(filter.space)) {
    one_root(rec->root);
  }
  return out;
}

}  // namespace zurno::kernel
