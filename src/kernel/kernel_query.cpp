// Listings (ls) and explanations (why), in the one listing order.
#include <algorithm>

#include "kernel/kernel.hpp"
#include "kernel/kernel_internal.hpp"

namespace zurno::kernel {

// Positioned keys sort before unpositioned ones. Positioned keys compare by space text, then by
// their rank lists, lexicographically. Unpositioned keys, and full ties, fall back to the id.
// Example: [0,2] sorts before [1], and a parent's [0] sorts before its child's [0,1].
bool Kernel::OrderKey::operator<(const OrderKey& o) const {
  if (positioned != o.positioned) return positioned;
  if (positioned) {
    if (space->str() != o.space->str()) return space->str() < o.space->str();
    if (positions != o.positions)
      return std::lexicographical_compare(positions.begin(), positions.end(), o.positions.begin(), o.positions.end());
  }
  return id < o.id;
}

// Walks the task's space trie along its path components and records each component's rank among
// its siblings. A task with no path, no trie for its space or a component missing from the trie
// keeps an id-only key.
Kernel::OrderKey Kernel::order_key(TaskId id) const {
  OrderKey key;
  key.id = id;
  auto e = entry(id);
  if (!e || !e->path) return key;
  auto rec = trie_.find(e->space);
  if (!rec) return key;
  const TrieNode* n = &rec->root;
  for (auto comp : split_components(e->path->str())) {
    auto at = n->find(comp);
    if (!at) {
      // A half-walked rank list is cleared so that it is never compared.
      key.positions.clear();
      return key;
    }
    key.positions.push_back(at->first);
    n = at->second.node.get();
  }
  key.positioned = true;
  // Points into the task's entry, so the key is only valid while that entry lives; sort_by_order
  // uses keys at once.
  key.space = &e->space;
  return key;
}

void Kernel::sort_by_order(std::vector<TaskId>& ids) const {
  if (ids.size() < 2) return;
  std::vector<std::pair<OrderKey, TaskId>> keyed;
  keyed.reserve(ids.size());
  for (auto id : ids) keyed.emplace_back(order_key(id), id);
  // std::sort is not stable, but every key ends in a unique id, so the order is still
  // deterministic.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = keyed[i].second;
}

std::string Kernel::name_of(TaskId id) const {
  auto e = entry(id);
  if (!e) return fmt::format("<task:{}>", id.value);
  return display_name(id, e->space, e->path);
}

QueryAnswer Kernel::query(const KernelQuery& q) const {
  QueryAnswer answer;
  answer.kind = q.kind;
  auto ids = resolve(q.target);
  // resolve may return ids that are no longer registered; they are dropped here.
  std::erase_if(ids, [&](TaskId id) { return !tasks_.contains(id); });
  if (q.kind == KernelQuery::Kind::Ls) {
    sort_by_order(ids);
    for (auto id : ids) {
      const auto& e = tasks_.at(id);
      answer.ls.push_back(TaskInfo{e.space, e.path, e.label, e.state, id, e.screen});
    }
    return answer;
  }
  for (auto id : ids) {
    const auto& e = tasks_.at(id);
    WhyInfo w;
    std::vector<TaskId> required;
    if (auto r = dependents_.find(id); r != dependents_.end())
      for (auto f : r->second) {
        // Id 0 is the pin edge from set_pinned. It is shown as `pinned`, not listed as a
        // dependent.
        if (f.value == 0) w.pinned = true;
        else required.push_back(f);
      }
    sort_by_order(required);
    for (auto f : required) w.required_by.push_back(name_of(f));
    std::vector<TaskId> deps;
    if (auto d = deps_.find(id); d != deps_.end()) deps.assign(d->second.begin(), d->second.end());
    sort_by_order(deps);
    for (auto dep : deps) {
      WhyDep wd;
      wd.name = name_of(dep);
      // A dep without an entry keeps a default state and false flags.
      if (auto de = entry(dep)) {
        wd.state = de->state;
        wd.wanted = de->wanted;
        wd.satisfied = de->satisfied();
      }
      w.deps.push_back(std::move(wd));
    }
    w.name = name_of(id);
    w.state = e.state;
    w.id = id;
    w.attempts = e.attempts;
    w.wanted = e.wanted;
    w.supported = e.supported;
    w.vetoed = e.vetoed;
    w.saved_pin = e.saved_pin;
    answer.why.push_back(std::move(w));
  }
  return answer;
}

}  // namespace zurno::kernel
