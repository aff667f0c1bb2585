#pragma once
// `Action`: what a console key binding does. Read from the user config's keymap (a name, or a
// mapping tagged by `action` with the variant's fields), built by hooks and legacy mode, and
// applied by the console. Values only; no thread affinity.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cfg/yaml_value.hpp"
#include "command/command.hpp"
#include "term/key.hpp"

namespace zurno::config {

enum class ScrollUnit : uint8_t { Line, HalfScreen, Screen };
// Written with a capital letter in configs and in the legacy event vocabulary.
enum class MoveDir : uint8_t { Up, Right, Left, Down };

std::optional<MoveDir> move_dir_from_name(std::string_view name);  // "Up", "Right", "Left", "Down"
std::string_view move_dir_name(MoveDir dir);
std::optional<ScrollUnit> scroll_unit_from_name(std::string_view name);  // "line", "half-screen", "screen"
std::string_view scroll_unit_name(ScrollUnit unit);

struct Action {
  // In the vocabulary's fixed order.
  enum class Kind : uint8_t {
    Batch, ShowQuit, Detach, Down, Quit, Command, ToggleFocus, FocusTasks, FocusTerm, Zoom,
    ShowCommandsMenu, NextTask, PrevTask, Expand, Collapse, SelectTask, StartTask, StopTask, KillTask,
    VetoTask, RestartTask, RestartAll, RenameTask, ForceRestartTask, ForceRestartAll, ShowAddTask,
    ShowRenameTask, AddTask, DuplicateTask, ShowRemoveTask, CloseCurrentModal, ScrollUp, ScrollDown,
    CopyModeEnter, CopyModeLeave, CopyModeMove, CopyModeEnd, CopyModeCopy, ToggleKeymapWindow, SendKey,
  };

  Kind kind = Kind::ShowQuit;
  std::vector<Action> cmds;            // batch
  std::optional<zurno::command::Command> command;  // command
  uint64_t index = 0;                  // select-task
  std::optional<std::string> name;     // rename-task (always set), add-task (optional)
  std::string cmd;                     // add-task
  uint64_t n = 1;                      // scroll-up, scroll-down
  ScrollUnit unit = ScrollUnit::HalfScreen;
  MoveDir dir = MoveDir::Up;           // copy-mode-move
  term::Key key{};                     // send-key

  static Action of(Kind kind);
  static Action scroll(Kind kind, uint64_t n, ScrollUnit unit);
  static Action select_task(uint64_t index);
  static Action copy_move(MoveDir dir);
  static Action send_key(term::Key key);
  static Action run(zurno::command::Command command);

  Action clone() const { return *this; }
  bool operator==(const Action&) const = default;

  std::string_view name_of() const;  // "toggle-focus"

  // One keymap value: a name, or a mapping whose `action` names the variant. Errors carry no path.
  static ParseResult<Action> from_yaml(const cfg::YamlValue& value);
};

std::optional<Action::Kind> action_kind_from_name(std::string_view name);

}  // namespace zurno::config
