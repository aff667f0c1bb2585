#pragma once
// The user's own settings, shared by every project: the console's UI settings (`tui`) and its key
// bindings (`keymap`), read from `config.yaml` in the user config directory. Nothing in that file
// can stop a runner: each error skips its section with one warning. Values only.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cfg/cfg.hpp"
#include "config/action.hpp"
#include "term/key.hpp"

namespace zurno::config {

struct TuiConfig {
  std::string sidebar_title = "Tasks";
  uint64_t sidebar_width = 30;  // columns, not range-checked
  bool tips_show = true;
  bool zoom_tip = true;
  bool operator==(const TuiConfig&) const = default;
};

// Bindings of one focus state, in insertion order: rebinding a key replaces its action in place,
// a new key goes to the end, removing one keeps the order of the others.
class KeymapGroup {
 public:
  void bind(term::Key key, Action action);
  void unbind(const term::Key& key);
  void clear() { bindings_.clear(); }
  const Action* find(const term::Key& key) const;
  const std::vector<std::pair<term::Key, Action>>& bindings() const { return bindings_; }
  KeymapGroup clone() const { return *this; }
  bool operator==(const KeymapGroup&) const = default;

 private:
  std::vector<std::pair<term::Key, Action>> bindings_;
};

struct Keymap {
  KeymapGroup tasks;      // the task list has focus
  KeymapGroup term;       // the task's terminal has focus
  KeymapGroup term_copy;  // the focused screen is in copy mode
  bool operator==(const Keymap&) const = default;
};

// The built-in bindings, also the starting point of legacy mode.
Keymap default_keymaps();

// Applies one group's section of the user config to `group`: `reset: true` empties it first, a
// null value unbinds a key, any other value binds an action. The first error ends the group;
// what was applied before it stays.
Result<void> parse_keymap_group(KeymapGroup& group, const cfg::CfgNode& value);

// Reads `file` (which exists) into `tui` and `keymap`, appending a warning for each problem.
void read_user_config_file(const std::filesystem::path& file, TuiConfig& tui, Keymap& keymap,
                           std::vector<std::string>& warnings);

}  // namespace zurno::config
