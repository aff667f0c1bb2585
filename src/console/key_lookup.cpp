/*
 * Maps keys to console actions and actions back to the key shown for them, with one table pair per
 * key group. build_key_lookup fills the tables once from the user's keymap through bind;
 * action_for then answers key presses and key_for supplies the keys shown in help rows and menus.
 */
#include "console/key_lookup.hpp"

namespace zurno::console {

// Writes both directions; a later binding of the same key replaces its action, and a later key for
// the same action becomes the one shown.
void KeyLookup::bind(KeyGroup group, const term::Key& key, const Action& action) {
  KeyTable& t = tables_[static_cast<int>(group)];
  t.keys.insert_or_assign(KeyOf(key), action);
  t.hints.insert_or_assign(action, key);
}

// Returns a pointer into the table, valid while the lookup is not rebound.
const Action* KeyLookup::action_for(KeyGroup group, const term::Key& key) const {
  const KeyTable& t = tables_[static_cast<int>(group)];
  auto it = t.keys.find(KeyOf(key));
  return it == t.keys.end() ? nullptr : &it->second;
}

std::optional<term::Key> KeyLookup::key_for(KeyGroup group, const Action& action) const {
  const KeyTable& t = tables_[static_cast<int>(group)];
  auto it = t.hints.find(action);
  if (it == t.hints.end()) return std::nullopt;
  return it->second;
}

KeyLookup build_key_lookup(const config::Keymap& keymap) {
  KeyLookup lookup;
  // Order must match KeyGroup's values, since the loop index is cast straight to KeyGroup.
  const config::KeymapGroup* groups[] = {&keymap.tasks, &keymap.term, &keymap.term_copy};
  for (int g = 0; g < 3; ++g)
    for (const auto& [key, action] : groups[g]->bindings()) lookup.bind(static_cast<KeyGroup>(g), key, action);
  return lookup;
}

}  // namespace zurno::console
