#pragma once
// The tree watches of one space: which tasks watch which paths, either the path alone (exact) or
// the path and everything under it (deep). Owned by its space's record in the kernel's path trie
// and touched only by the kernel task. It knows nothing of the tasks themselves: whether a path
// holds a task is the trie's business, delivering an event the kernel's.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/task_path.hpp"

namespace zurno::kernel {

class TreeWatches {
 public:
  void add(TaskId watcher, std::string_view path, bool deep);
  void remove(TaskId watcher, std::string_view path, bool deep);
  // Every watch of `watcher` (a removed task's).
  void drop(TaskId watcher);

  // Whether an event about `path` already reaches `watcher` through one of its watches.
  bool covers(TaskId watcher, std::string_view path) const;
  // The watchers an event about `path` goes to, each once: the deep watchers of the root and of
  // each ancestor, nearest the root first, then the watchers of the path itself.
  std::vector<TaskId> watchers_of(std::string_view path) const;

  bool empty() const { return by_watcher_.empty(); }

 private:
  struct Node {
    std::set<TaskId> exact;
    std::set<TaskId> deep;
    std::map<std::string, Node, std::less<>> children;
    bool empty() const { return exact.empty() && deep.empty() && children.empty(); }
  };
  // Takes the watcher off the node of `path`, then removes the nodes left empty.
  void unwatch_node(TaskId watcher, std::string_view path, bool deep);

  Node root_;
  // watcher -> the (path, deep) pairs it watches, so that its watches go in one step.
  std::unordered_map<TaskId, std::set<std::pair<std::string, bool>>> by_watcher_;
};

}  // namespace zurno::kernel
