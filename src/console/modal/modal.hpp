#pragma once
// Modals: small boxes drawn over the console that take every key while open (the quit question,
// the add, rename and remove dialogs, the commands menu). The console holds at most one; it owns
// it and calls it from the console task only.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "config/action.hpp"
#include "console/draw.hpp"
#include "console/key_lookup.hpp"
#include "console/widgets/text_input.hpp"
#include "kernel/task_path.hpp"
#include "term/key.hpp"

namespace zurno::console {

struct ModalOutcome {
  enum class Kind { Ignore, Close, Act, Detach };
  Kind kind = Kind::Ignore;
  std::optional<Action> action;  // Act

  static ModalOutcome ignore() { return {}; }
  static ModalOutcome close() { return {Kind::Close, std::nullopt}; }
  static ModalOutcome detach() { return {Kind::Detach, std::nullopt}; }
  static ModalOutcome act(Action a) { return {Kind::Act, std::move(a)}; }
};

struct ModalSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

class Modal {
 public:
  virtual ~Modal() = default;
  virtual ModalOutcome handle_key(const term::Key& key) = 0;
  virtual ModalSize size(Rect area) const = 0;
  // Draws over the grid; may place the grid's cursor (`cursor_pos`, `cursor_style`).
  virtual void render(Grid& grid, Rect area, const KeyLookup& keys) = 0;
  Rect rect(Rect area) const {
    ModalSize s = size(area);
    return centered_rect(area, s.width, s.height);
  }
};

// What quitting can do: a runner saves its tasks on `q` and keeps them running when its console is
// left (`d`); a console in the user's own process has no saver and ends with that process, so
// it offers stopping only, with no word of saving (`q` and `x` both stop everything), and `d` is
// just another key.
enum class QuitChoices { Runner, StopOnly };

class QuitModal final : public Modal {
 public:
  explicit QuitModal(QuitChoices choices = QuitChoices::Runner) : choices_(choices) {}
  ModalOutcome handle_key(const term::Key& key) override;
  ModalSize size(Rect) const override;
  void render(Grid& grid, Rect area, const KeyLookup& keys) override;
  QuitChoices choices() const { return choices_; }

 private:
  QuitChoices choices_;
};

class RemoveTaskModal final : public Modal {
 public:
  explicit RemoveTaskModal(kernel::TaskId task) : task_(task) {}
  ModalOutcome handle_key(const term::Key& key) override;
  ModalSize size(Rect) const override { return {36, 3}; }
  void render(Grid& grid, Rect area, const KeyLookup& keys) override;
  kernel::TaskId task() const { return task_; }

 private:
  kernel::TaskId task_;
};

class RenameTaskModal final : public Modal {
 public:
  explicit RenameTaskModal(std::string text = {}) : input_(std::move(text)) {}
  ModalOutcome handle_key(const term::Key& key) override;
  ModalSize size(Rect) const override { return {42, 3}; }
  void render(Grid& grid, Rect area, const KeyLookup& keys) override;
  const TextInput& input() const { return input_; }

 private:
  TextInput input_;
};

class AddTaskModal final : public Modal {
 public:
  AddTaskModal() = default;
  AddTaskModal(std::string text, std::optional<std::string> message)
      : input_(std::move(text)), message_(std::move(message)) {}
  ModalOutcome handle_key(const term::Key& key) override;
  ModalSize size(Rect area) const override;
  void render(Grid& grid, Rect area, const KeyLookup& keys) override;
  const TextInput& input() const { return input_; }
  const std::optional<std::string>& message() const { return message_; }

 private:
  TextInput input_;
  std::optional<std::string> message_;
};

// Places the grid's cursor at `pos` with a style (`CursorStyle`), for modals with an input.
void show_cursor(Grid& grid, term::Pos pos, std::uint8_t style = 0);

}  // namespace zurno::console
