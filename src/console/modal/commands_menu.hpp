#pragma once
// The commands menu: every action a user may want without knowing its key, filtered as they
// type, with its description, name and the key bound to it in the task list.
#include <string>
#include <vector>

#include "console/list_view.hpp"
#include "console/modal/modal.hpp"

namespace zurno::console {

struct MenuItem {
  Action action;
  std::string description;
  std::string name;  // "restart-task"
};

class CommandsMenu final : public Modal {
 public:
  CommandsMenu();

  // The matching candidates in their fixed order: the lowercased filter is a substring of the
  // name or of the lowercased description.
  static std::vector<MenuItem> items(const std::string& filter);

  ModalOutcome handle_key(const term::Key& key) override;
  ModalSize size(Rect) const override { return {60, 30}; }
  void render(Grid& grid, Rect area, const KeyLookup& keys) override;

  const std::vector<MenuItem>& shown() const { return items_; }
  const ListView& view() const { return view_; }
  const TextInput& filter() const { return filter_; }

 private:
  TextInput filter_;
  std::vector<MenuItem> items_;
  ListView view_;
};

}  // namespace zurno::console
