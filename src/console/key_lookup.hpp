#pragma once
// The console's key tables: for each focus state (`KeymapGroup`) the action of every bound key,
// and for every bound action the key shown for it (the one bound last). Built once from the
// user's keymap and then only read. Values only.
#include <cstddef>
#include <optional>
#include <unordered_map>

#include "config/user_config.hpp"
#include "console/action_text.hpp"
#include "term/key.hpp"

namespace zurno::console {

enum class KeyGroup : std::uint8_t { Tasks, Term, TermCopy };

// Keys compare by code and modifiers only: a repeat or a key with a lock state is the same key.
struct KeyOf {
  term::KeyCode code;
  term::KeyModifiers mods;
  explicit KeyOf(const term::Key& k) : code(k.code), mods(k.mods) {}
  bool operator==(const KeyOf&) const = default;
};
struct KeyOfHash {
  std::size_t operator()(const KeyOf& k) const {
    return (static_cast<std::size_t>(k.code.kind) << 40) ^ (static_cast<std::size_t>(k.code.value) << 8) ^ k.mods.bits;
  }
};

struct KeyTable {
  std::unordered_map<KeyOf, Action, KeyOfHash> keys;
  std::unordered_map<Action, term::Key, ActionHash> hints;
};

class KeyLookup {
 public:
  // Adds one binding: the key's action is replaced, and the action shows this key from now on.
  void bind(KeyGroup group, const term::Key& key, const Action& action);
  const Action* action_for(KeyGroup group, const term::Key& key) const;
  std::optional<term::Key> key_for(KeyGroup group, const Action& action) const;

 private:
  KeyTable tables_[3];
};

// The groups `tasks`, `term`, `term_copy` in turn, each binding in its order.
KeyLookup build_key_lookup(const config::Keymap& keymap);

}  // namespace zurno::console
