#pragma once
// The kernel's index of task paths, one tree per space, with the tree watches of each space.
// Owned by the kernel and touched only by the kernel task.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "kernel/target.hpp"
#include "kernel/task_path.hpp"
#include "kernel/tree_watches.hpp"

namespace zurno::kernel {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A node of the path tree. Children keep their insertion order; removing one keeps the order of
// the others. Each child has a rank: a number that follows the children's order and stays fixed
// while the child lives, so that adding and removing a child costs O(log n) whatever the number
// of siblings. Invariants: a node that holds a task has no children (`place_task` refuses a path
// that would break it), and every node but the root holds a task or has a child (`prune` removes
// what `clear` and refused batches leave empty).
class TrieNode {
 public:
  struct Child {
    std::string name;
    std::unique_ptr<TrieNode> node;
  };
  using Children = std::map<uint64_t, Child>;  // by rank

  // The task at exactly this node; change it only through insert() and clear() so that the
  // counts below stay right.
  std::optional<TaskId> task;

  TrieNode() = default;
  TrieNode(TrieNode&&) noexcept = default;
  TrieNode& operator=(TrieNode&&) noexcept = default;

  TrieNode* child(std::string_view name);
  const TrieNode* child(std::string_view name) const;
  // The child's rank, or none.
  std::optional<uint64_t> rank(std::string_view name) const;
  // The child with its rank, or null.
  const Children::value_type* find(std::string_view name) const;
  // The child's 0-based index among its siblings, or none (linear in the siblings).
  std::optional<size_t> position(std::string_view name) const;
  // Creates a child at the end, or right after the sibling `after` when it exists.
  TrieNode& add_child(std::string name, std::optional<std::string_view> after = std::nullopt);
  void remove_child(std::string_view name);

  // The children in order.
  const Children& children() const { return children_; }
  size_t child_count() const { return children_.size(); }
  const TrieNode& child_by_rank(uint64_t rank) const { return *children_.at(rank).node; }
  bool empty() const { return !task && children_.empty(); }

  // Tasks in this subtree, this node's own included.
  size_t tasks_below() const { return tasks_below_; }
  // The rank of the nearest child before `rank` whose subtree holds a task, or none.
  std::optional<uint64_t> live_child_before(uint64_t rank) const;

 private:
  friend void insert(TrieNode& root, std::string_view path, TaskId id);
  friend void clear(TrieNode& root, std::string_view path);
  // Spreads the ranks out again when no rank is left between two neighbours.
  void renumber();
  Children children_;
  std::unordered_map<std::string, Children::iterator, StringHash, std::equal_to<>> index_;
  // Ranks of the children whose subtrees hold tasks, so that tree-order lookups skip the empty
  // nodes a batch registration creates ahead of its tasks.
  std::set<uint64_t> live_;
  size_t tasks_below_ = 0;
};

struct SpaceRecord {
  TrieNode root;
  TreeWatches watches;
};

struct PathMatch {
  TaskPath path;
  TaskId id;
  bool operator==(const PathMatch&) const = default;
};

class PathTrie {
 public:
  // The space's record, created empty when new. Records are never removed.
  SpaceRecord& space(const TaskSpaceId& id) { return spaces_[id]; }
  SpaceRecord* find(const TaskSpaceId& id);
  const SpaceRecord* find(const TaskSpaceId& id) const;
  // Every record, spaces by name (the default space first).
  std::map<TaskSpaceId, SpaceRecord>& spaces() { return spaces_; }
  const std::map<TaskSpaceId, SpaceRecord>& spaces() const { return spaces_; }

  // The glob's matches in the spaces the filter selects; each root's matches sorted by path
  // component by component (then by id) and de-duplicated, roots in name order.
  std::vector<PathMatch> matches(const SpaceFilter& filter, std::string_view pattern) const;

 private:
  std::map<TaskSpaceId, SpaceRecord> spaces_;
};

std::vector<std::string_view> split_components(std::string_view path);  // non-empty ones
std::optional<TaskId> lookup(const TrieNode& root, std::string_view path);
TrieNode* node(TrieNode& root, std::string_view path);
const TrieNode* node(const TrieNode& root, std::string_view path);
// Creates the missing nodes at the end of their parents and sets the last node's task, without
// checking the nesting rules (`place_task` does).
void insert(TrieNode& root, std::string_view path, TaskId id);

// Why a path cannot take a new task: a task holds it already, or the two paths would nest (a task
// above the other); `inner` lies under `outer`, and one of them is the path asked for.
struct PathConflict {
  enum class Kind { Taken, Nested };
  Kind kind = Kind::Taken;
  std::string inner;
  std::string outer;
};
// Inserts a task at `path` when no task holds the path, an ancestor of it or a node under it. A
// node created for the task itself goes right after its sibling `after` when there is one.
std::expected<void, PathConflict> place_task(TrieNode& root, std::string_view path, TaskId id,
                                             std::optional<std::string_view> after = std::nullopt);
// Clears the task at `path` (the nodes stay; prune them after).
void clear(TrieNode& root, std::string_view path);
// Removes the empty nodes of `path` from the deepest upward; never the root.
void prune(TrieNode& root, std::string_view path);
std::string join(std::string_view prefix, std::string_view component);
// Every task of the subtree in pre-order.
void collect(const TrieNode& node, const std::string& prefix, std::vector<PathMatch>& out);
std::optional<std::string> first_task_under(const TrieNode& node, const std::string& prefix);
// The task right before the key's node in its space's pre-order.
std::optional<TaskId> task_before(const PathTrie& trie, const TaskKey& key);
void glob(const TrieNode& node, const std::string& prefix, std::span<const std::string_view> pattern,
          std::vector<PathMatch>& out);
// Whether the glob pattern matches the path (the same rule as the expansion above, for one path).
bool path_matches(std::string_view pattern, std::string_view path);
// Component-by-component byte order, a prefix first.
bool path_less(std::string_view a, std::string_view b);

}  // namespace zurno::kernel
