#include "kernel/path_trie.hpp"

#include <algorithm>

namespace zurno {

TrieNode* TrieNode::child(std::string_view name) {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : children_[it->second].second.get();
}

const TrieNode* TrieNode::child(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : children_[it->second].second.get();
}

std::optional<size_t> TrieNode::position(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

TrieNode& TrieNode::add_child(std::string name, std::optional<std::string_view> after) {
  size_t at = children_.size();
  if (after)
    if (auto pos = position(*after)) at = *pos + 1;
  auto node = std::make_unique<TrieNode>();
  auto& ref = *node;
  children_.emplace(children_.begin() + static_cast<std::ptrdiff_t>(at), std::move(name), std::move(node));
  reindex(at);
  return ref;
}

void TrieNode::remove_child(std::string_view name) {
  auto pos = position(name);
  if (!pos) return;
  index_.erase(index_.find(name));
  children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(*pos));
  reindex(*pos);
}

void TrieNode::reindex(size_t from) {
  if (from >= children_.size() && (live_.empty() || *live_.rbegin() < from)) return;
  for (size_t i = from; i < children_.size(); ++i) index_[children_[i].first] = i;
  live_.erase(live_.lower_bound(from), live_.end());
  for (size_t i = from; i < children_.size(); ++i)
    if (children_[i].second->tasks_below_ > 0) live_.insert(i);
}

std::optional<size_t> TrieNode::live_child_before(size_t pos) const {
  auto it = live_.lower_bound(pos);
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

const TrieNode* node(const TrieNode& root, std::string_view path) {
  const TrieNode* n = &root;
  for (auto comp : split_components(path)) {
    n = n->child(comp);
    if (!n) return nullptr;
  }
  return n;
}

TrieNode* node(TrieNode& root, std::string_view path) {
  return const_cast<TrieNode*>(node(static_cast<const TrieNode&>(root), path));
}

std::optional<TaskId> lookup(const TrieNode& root, std::string_view path) {
  auto n = node(root, path);
  return n ? n->task : std::nullopt;
}

// Walks to the node at `path` (creating missing nodes at the end of their parents), returning
// the chain of (node, position in its parent) from the root.
static std::vector<std::pair<TrieNode*, size_t>> chain_to(TrieNode& root, std::string_view path, bool create) {
  std::vector<std::pair<TrieNode*, size_t>> chain{{&root, 0}};
  for (auto comp : split_components(path)) {
    TrieNode* n = chain.back().first;
    TrieNode* next = n->child(comp);
    if (!next) {
      if (!create) return {};
      next = &n->add_child(std::string(comp));
    }
    chain.emplace_back(next, *n->position(comp));
  }
  return chain;
}

void insert(TrieNode& root, std::string_view path, TaskId id) {
  auto chain = chain_to(root, path, true);
  TrieNode* last = chain.back().first;
  bool had = last->task.has_value();
  last->task = id;
  if (had) return;
  for (size_t i = chain.size(); i-- > 0;) {
    if (chain[i].first->tasks_below_++ == 0 && i > 0) chain[i - 1].first->live_.insert(chain[i].second);
  }
}

void clear(TrieNode& root, std::string_view path) {
  auto chain = chain_to(root, path, false);
  if (chain.empty() || !chain.back().first->task) return;
  chain.back().first->task.reset();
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
  for (size_t i = chain.size() - 1; i > 0; --i) {
    if (!chain[i]->empty()) return;
    chain[i - 1]->remove_child(comps[i - 1]);
  }
}

std::string join(std::string_view prefix, std::string_view component) {
  if (prefix.empty()) return std::string(component);
  std::string out;
  out.reserve(prefix.size() + 1 + component.size());
  out.append(prefix).append("/").append(component);
  return out;
}

static void push_match(std::vector<PathMatch>& out, const std::string& path, TaskId id) {
  if (auto p = TaskPath::parse(path)) out.push_back({std::move(*p), id});
}

void collect(const TrieNode& n, const std::string& prefix, std::vector<PathMatch>& out) {
  if (n.task) push_match(out, prefix, *n.task);
  for (size_t i = 0; i < n.child_count(); ++i) collect(n.child_at(i), join(prefix, n.child_name(i)), out);
}

std::optional<std::string> first_task_under(const TrieNode& n, const std::string& prefix) {
  if (n.task) return prefix;
  for (size_t i = 0; i < n.child_count(); ++i)
    if (auto p = first_task_under(n.child_at(i), join(prefix, n.child_name(i)))) return p;
  return std::nullopt;
}

static std::optional<TaskId> last_task(const TrieNode& n) {
  if (auto live = n.live_child_before(n.child_count())) return last_task(n.child_at(*live));
  return n.task;
}

std::optional<TaskId> task_before(const PathTrie& trie, const TaskKey& key) {
  auto rec = trie.find(key.space);
  if (!rec) return std::nullopt;
  const TrieNode* n = &rec->root;
  std::optional<TaskId> found;
  for (auto comp : split_components(key.path.str())) {
    auto pos = n->position(comp);
    if (!pos) return std::nullopt;
    if (auto live = n->live_child_before(*pos)) found = last_task(n->child_at(*live));
    n = &n->child_at(*pos);
  }
  return found;
}

void glob(const TrieNode& n, const std::string& prefix, std::span<const std::string_view> pattern,
          std::vector<PathMatch>& out) {
  if (pattern.empty()) {
    if (n.task) push_match(out, prefix, *n.task);
    return;
  }
  auto first = pattern.front();
  if (first == "**") {
    glob(n, prefix, pattern.subspan(1), out);
    for (size_t i = 0; i < n.child_count(); ++i) glob(n.child_at(i), join(prefix, n.child_name(i)), pattern, out);
  } else if (first == "*") {
    for (size_t i = 0; i < n.child_count(); ++i)
      glob(n.child_at(i), join(prefix, n.child_name(i)), pattern.subspan(1), out);
  } else if (auto c = n.child(first)) {
    glob(*c, join(prefix, first), pattern.subspan(1), out);
  }
}

bool path_less(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  for (;;) {
    bool a_done = i >= a.size(), b_done = j >= b.size();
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
    std::sort(found.begin(), found.end(), [](const PathMatch& x, const PathMatch& y) {
      if (path_less(x.path.str(), y.path.str())) return true;
      if (path_less(y.path.str(), x.path.str())) return false;
      return x.id < y.id;
    });
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::move(found.begin(), found.end(), std::back_inserter(out));
  };
  if (filter.kind == SpaceFilter::Kind::Any) {
    for (const auto& [_, rec] : spaces_) one_root(rec.root);
  } else if (auto rec = find(filter.space)) {
    one_root(rec->root);
  }
  return out;
}

}  // namespace zurno
