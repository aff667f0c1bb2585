/*
 * Keeps each watch twice: once in a trie of nodes keyed by path component, each node holding exact
 * and deep watcher sets, and once per watcher in by_watcher_, so drop needs no search. add and
 * remove update both stores; the lookups walk the trie from the root.
 */
#include "kernel/tree_watches.hpp"

#include <unordered_set>

#include "kernel/path_trie.hpp"

namespace zurno::kernel {

void TreeWatches::add(TaskId watcher, std::string_view path, bool deep) {
  Node* n = &root_;
  // operator[] creates missing nodes; adding the same watch twice leaves one entry, because both
  // stores are sets.
  for (auto comp : split_components(path)) n = &n->children[std::string(comp)];
  (deep ? n->deep : n->exact).insert(watcher);
  by_watcher_[watcher].emplace(std::string(path), deep);
}

void TreeWatches::remove(TaskId watcher, std::string_view path, bool deep) {
  unwatch_node(watcher, path, deep);
  if (auto it = by_watcher_.find(watcher); it != by_watcher_.end()) {
    it->second.erase({std::string(path), deep});
    if (it->second.empty()) by_watcher_.erase(it);
  }
}

void TreeWatches::drop(TaskId watcher) {
  auto it = by_watcher_.find(watcher);
  if (it == by_watcher_.end()) return;
  // The entries are moved out before the map entry is erased, since unwatch_node needs them
  // afterwards.
  auto entries = std::move(it->second);
  by_watcher_.erase(it);
  for (const auto& [path, deep] : entries) unwatch_node(watcher, path, deep);
}

void TreeWatches::unwatch_node(TaskId watcher, std::string_view path, bool deep) {
  auto comps = split_components(path);
  std::vector<Node*> chain{&root_};
  for (auto c : comps) {
    auto it = chain.back()->children.find(c);
    if (it == chain.back()->children.end()) return;
    chain.push_back(&it->second);
  }
  (deep ? chain.back()->deep : chain.back()->exact).erase(watcher);
  // Prunes from the leaf upward and stops at the first node still in use. The root (index 0) is
  // never erased, and comps[i - 1] is the key under which chain[i] hangs.
  for (size_t i = chain.size() - 1; i > 0; --i) {
    if (!chain[i]->empty()) return;
    chain[i - 1]->children.erase(chain[i - 1]->children.find(comps[i - 1]));
  }
}

bool TreeWatches::covers(TaskId watcher, std::string_view path) const {
  const Node* n = &root_;
  if (n->deep.contains(watcher)) return true;
  for (auto comp : split_components(path)) {
    auto it = n->children.find(comp);
    if (it == n->children.end()) return false;
    n = &it->second;
    // A deep watch on the path itself also counts, so a deep watch on "a" covers both "a" and
    // "a/b/c".
    if (n->deep.contains(watcher)) return true;
  }
  return n->exact.contains(watcher);
}

std::vector<TaskId> TreeWatches::watchers_of(std::string_view path) const {
  std::vector<TaskId> out;
  std::unordered_set<TaskId> seen;
  auto add = [&](const std::set<TaskId>& s) {
    for (auto w : s)
      if (seen.insert(w).second) out.push_back(w);
  };
  const Node* n = &root_;
  add(n->deep);
  for (auto comp : split_components(path)) {
    auto it = n->children.find(comp);
    if (it == n->children.end()) return out;
    n = &it->second;
    add(n->deep);
  }
  add(n->exact);
  return out;
}

}  // namespace zurno::kernel
