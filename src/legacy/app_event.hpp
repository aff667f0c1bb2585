#pragma once
// `AppEvent`: the legacy vocabulary of console events (38 kinds), written as a YAML mapping whose
// key `c` names the event by name or index, with the event's fields beside it. Read from legacy
// keymaps, `on_init`/`on_all_finished` and remote-control connections, and turned at once into
// console `Action`s; written back by the `--ctl` client. Values only; no thread affinity.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cfg/yaml_value.hpp"
#include "config/action.hpp"
#include "error/error.hpp"
#include "term/key.hpp"

namespace zurno::legacy {

struct AppEvent {
  // In the vocabulary's fixed order: the position is the index a reader accepts for `c`.
  enum class Kind : uint8_t {
    Batch, QuitOrAsk, Quit, ForceQuit, ToggleFocus, FocusProcs, FocusTerm, Zoom, ShowCommandsMenu,
    NextProc, PrevProc, SelectProc, StartProc, TermProc, KillProc, RestartProc, RestartAll, RenameProc,
    ForceRestartProc, ForceRestartAll, ShowAddProc, ShowRenameProc, AddProc, DuplicateProc,
    ShowRemoveProc, RemoveProc, CloseCurrentModal, ScrollDownLines, ScrollUpLines, ScrollDown, ScrollUp,
    CopyModeEnter, CopyModeLeave, CopyModeMove, CopyModeEnd, CopyModeCopy, ToggleKeymapWindow, SendKey,
  };
  static constexpr size_t kCount = 38;

  Kind kind = Kind::Quit;
  std::vector<AppEvent> cmds;       // batch
  uint64_t index = 0;               // select-proc
  uint64_t id = 0;                  // remove-proc (a task id)
  uint64_t n = 0;                   // scroll-down-lines, scroll-up-lines
  std::string cmd;                  // add-proc
  std::optional<std::string> name;  // rename-proc (always set), add-proc (optional)
  config::MoveDir dir = config::MoveDir::Up;  // copy-mode-move
  term::Key key{};                  // send-key

  static AppEvent of(Kind kind);
  std::string_view name_of() const;  // "select-proc"
  bool operator==(const AppEvent&) const = default;

  // Exactly one YAML document holding the event. Messages are the readers' own, without a path.
  static ParseResult<AppEvent> from_yaml_text(std::string_view text);
  static ParseResult<AppEvent> from_yaml_value(const cfg::YamlValue& value);
  // `{c: name, fields...}` in the vocabulary's field order; reads back to the same event.
  std::string serialize() const;
};

// The 38 names, in index order.
std::string_view app_event_name(AppEvent::Kind kind);

inline ParseResult<AppEvent> parse_app_event(std::string_view text) { return AppEvent::from_yaml_text(text); }

// The console action the event stands for (the legacy `quit` is `down`).
config::Action app_event_to_action(const AppEvent& event);

}  // namespace zurno::legacy
