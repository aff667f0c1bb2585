#pragma once
// A queue of timers keyed by an id, each firing at an instant and carrying a generation, so that
// a timer whose owner has moved on can be recognised as stale. At most one entry per key.
// Single-owner; not thread-safe.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "runtime/clock.hpp"

namespace zurno::rt {

template <class Key>
class DelayQueue {
 public:
  struct Entry {
    Instant at;
    Key key;
    uint64_t generation;
  };

  // Inserts or replaces the key's entry.
  void insert(const Key& key, Instant at, uint64_t generation) {
    remove(key);
    uint64_t seq = next_seq_++;
    order_.emplace(at, seq, key);
    by_key_.emplace(key, Slot{at, seq, generation});
  }

  void remove(const Key& key) {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return;
    order_.erase({it->second.at, it->second.seq, key});
    by_key_.erase(it);
  }

  std::optional<Entry> find(const Key& key) const {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    return Entry{it->second.at, key, it->second.generation};
  }

  std::optional<Instant> next_deadline() const {
    if (order_.empty()) return std::nullopt;
    return std::get<0>(*order_.begin());
  }

  // Removes and returns the earliest entry due at `now`, if any (ties in insertion order).
  std::optional<Entry> pop_expired(Instant now) {
    if (order_.empty() || std::get<0>(*order_.begin()) > now) return std::nullopt;
    auto [at, seq, key] = *order_.begin();
    Entry e{at, key, by_key_.at(key).generation};
    order_.erase(order_.begin());
    by_key_.erase(key);
    return e;
  }

  size_t size() const { return by_key_.size(); }
  bool empty() const { return by_key_.empty(); }

 private:
  struct Slot {
    Instant at;
    uint64_t seq;
    uint64_t generation;
  };
  std::set<std::tuple<Instant, uint64_t, Key>> order_;
  std::map<Key, Slot> by_key_;
  uint64_t next_seq_ = 0;
};

}  // namespace zurno::rt
