/*
 * Reads keymap actions from YAML values. `kActions` gives each `Kind` its wire name and at most
 * two fields. `read_mapping` finds the `action` tag, picks the matching row, and then reads each
 * of the row's fields from the mapping, refusing duplicates and missing required fields. `batch`
 * nests by calling `read_mapping` again for each element. Several lookups turn table positions
 * into enum values and back, so the `kActions`, `kUnits` and `kDirs` orders must match the `Kind`,
 * `ScrollUnit` and `MoveDir` declarations.
 */
#include "config/action.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "json/strict_json.hpp"

namespace zurno::config {

using cfg::YamlValue;
using Kind = Action::Kind;

namespace {

using Fail = std::unexpected<std::string>;

// The fields an action variant can take.
enum class Field : uint8_t { Cmds, Command, Index, Name, Cmd, OptName, N, Unit, Dir, Key };

// `fields` has two slots, but only the first `field_count` are ever read; unused slots are left
// zero.
struct ActionRow {
  Kind kind;
  std::string_view name;
  std::array<Field, 2> fields;
  size_t field_count;
};

// `name_of` indexes this array by `Kind` value, so the rows must stay in `Kind`'s declaration
// order.
constexpr std::array<ActionRow, 40> kActions = {{
    {Kind::Batch, "batch", {Field::Cmds}, 1},
    {Kind::ShowQuit, "show-quit", {}, 0},
    {Kind::Detach, "detach", {}, 0},
    {Kind::Down, "down", {}, 0},
    {Kind::Quit, "quit", {}, 0},
    {Kind::Command, "command", {Field::Command}, 1},
    {Kind::ToggleFocus, "toggle-focus", {}, 0},
    {Kind::FocusTasks, "focus-tasks", {}, 0},
    {Kind::FocusTerm, "focus-term", {}, 0},
    {Kind::Zoom, "zoom", {}, 0},
    {Kind::ShowCommandsMenu, "show-commands-menu", {}, 0},
    {Kind::NextTask, "next-task", {}, 0},
    {Kind::PrevTask, "prev-task", {}, 0},
    {Kind::Expand, "expand", {}, 0},
    {Kind::Collapse, "collapse", {}, 0},
    {Kind::SelectTask, "select-task", {Field::Index}, 1},
    {Kind::StartTask, "start-task", {}, 0},
    {Kind::StopTask, "stop-task", {}, 0},
    {Kind::KillTask, "kill-task", {}, 0},
    {Kind::VetoTask, "veto-task", {}, 0},
    {Kind::RestartTask, "restart-task", {}, 0},
    {Kind::RestartAll, "restart-all", {}, 0},
    {Kind::RenameTask, "rename-task", {Field::Name}, 1},
    {Kind::ForceRestartTask, "force-restart-task", {}, 0},
    {Kind::ForceRestartAll, "force-restart-all", {}, 0},
    {Kind::ShowAddTask, "show-add-task", {}, 0},
    {Kind::ShowRenameTask, "show-rename-task", {}, 0},
    {Kind::AddTask, "add-task", {Field::Cmd, Field::OptName}, 2},
    {Kind::DuplicateTask, "duplicate-task", {}, 0},
    {Kind::ShowRemoveTask, "show-remove-task", {}, 0},
    {Kind::CloseCurrentModal, "close-current-modal", {}, 0},
    {Kind::ScrollUp, "scroll-up", {Field::N, Field::Unit}, 2},
    {Kind::ScrollDown, "scroll-down", {Field::N, Field::Unit}, 2},
    {Kind::CopyModeEnter, "copy-mode-enter", {}, 0},
    {Kind::CopyModeLeave, "copy-mode-leave", {}, 0},
    {Kind::CopyModeMove, "copy-mode-move", {Field::Dir}, 1},
    {Kind::CopyModeEnd, "copy-mode-end", {}, 0},
    {Kind::CopyModeCopy, "copy-mode-copy", {}, 0},
    {Kind::ToggleKeymapWindow, "toggle-keymap-window", {}, 0},
    {Kind::SendKey, "send-key", {Field::Key}, 1},
}};

// The key each field is written under, and whether it must be given.
struct FieldInfo {
  std::string_view key;
  bool required;
};
// `OptName` shares the `name` key with `Name` but is optional, so `add-task` may omit it while
// `rename-task` may not.
FieldInfo info(Field f) {
  switch (f) {
    case Field::Cmds: return {"cmds", true};
    case Field::Command: return {"command", true};
    case Field::Index: return {"index", true};
    case Field::Name: return {"name", true};
    case Field::Cmd: return {"cmd", true};
    case Field::OptName: return {"name", false};
    case Field::N: return {"n", false};
    case Field::Unit: return {"unit", false};
    case Field::Dir: return {"dir", true};
    case Field::Key: return {"key", true};
  }
  // Reached only for a value outside the enum.
  return {"", false};
}

// A name's position is cast directly to `ScrollUnit` or `MoveDir`. For example, `half-screen` at
// index 1 becomes the enum value 1.
constexpr std::array<std::string_view, 3> kUnits = {"line", "half-screen", "screen"};
constexpr std::array<std::string_view, 4> kDirs = {"Up", "Right", "Left", "Down"};

ParseResult<std::string> read_text(const YamlValue& v) {
  if (const auto* s = v.as_string()) return *s;
  return Fail(cfg::invalid_type(v, "a string"));
}

// A negative number gets a value error such as "invalid value: …, expected an unsigned integer",
// while a non-number gets a type error.
ParseResult<uint64_t> read_unsigned(const YamlValue& v) {
  const auto* n = v.as_number();
  if (n && n->kind == cfg::YamlNumber::Kind::Unsigned) return n->u;
  if (n && n->kind == cfg::YamlNumber::Kind::Signed)
    return Fail(fmt::format("invalid value: {}, expected an unsigned integer", cfg::describe(v)));
  return Fail(cfg::invalid_type(v, "an unsigned integer"));
}

// A name from a fixed list, read as a variant identifier.
template <size_t N>
ParseResult<size_t> read_variant(const YamlValue& v, const std::array<std::string_view, N>& names) {
  const auto* s = v.as_string();
  if (!s) return Fail(cfg::invalid_type(v, "variant identifier"));
  auto it = std::find(names.begin(), names.end(), *s);
  if (it == names.end()) return Fail(json::unknown_variant(*s, names));
  return size_t(it - names.begin());
}

// Declared ahead so that `read_field` can recurse into the elements of `batch`.
ParseResult<Action> read_mapping(const cfg::YamlMapping& map);

ParseResult<void> read_field(Field f, const YamlValue& v, Action& a) {
  switch (f) {
    case Field::Cmds: {
      const auto* seq = v.as_sequence();
      if (!seq) return Fail(cfg::invalid_type(v, "a sequence"));
      // Each element must be a mapping; the bare-string shorthand of `from_yaml` is not accepted
      // inside `cmds`. The first bad element ends the read.
      for (const auto& item : *seq) {
        const auto* map = item.as_mapping();
        if (!map) return Fail(cfg::invalid_type(item, "internally tagged enum Action"));
        a.cmds.push_back(TRY(read_mapping(*map)));
      }
      return {};
    }
    case Field::Command: {
      a.command = TRY(command::Command::from_yaml(v));
      return {};
    }
    case Field::Index:
    case Field::N: {
      (f == Field::Index ? a.index : a.n) = TRY(read_unsigned(v));
      return {};
    }
    case Field::Name:
    case Field::OptName:
    case Field::Cmd: {
      // `Name` and `OptName` both fill `a.name`; only `Cmd` fills `a.cmd`.
      auto s = TRY(read_text(v));
      if (f == Field::Cmd) a.cmd = std::move(s);
      else a.name = std::move(s);
      return {};
    }
    case Field::Unit: {
      a.unit = static_cast<ScrollUnit>(TRY(read_variant(v, kUnits)));
      return {};
    }
    case Field::Dir: {
      a.dir = static_cast<MoveDir>(TRY(read_variant(v, kDirs)));
      return {};
    }
    case Field::Key: {
      auto key = term::parse_key(TRY(read_text(v)));
      // A key text that fails to parse reports the parser's full error text.
      if (!key) return Fail(key.error().full());
      a.key = *key;
      return {};
    }
  }
  return {};
}

ParseResult<Action> read_mapping(const cfg::YamlMapping& map) {
  // The first pass only locates the tag. A second `action` key fails even if both keys hold the
  // same value.
  const YamlValue* tag = nullptr;
  for (const auto& e : map) {
    if (const auto* k = e.key.as_string(); k && *k == "action") {
      if (tag) return Fail(json::duplicate_field("action"));
      tag = &e.value;
    }
  }
  if (!tag) return Fail(json::missing_field("action"));
  // The variant names are rebuilt from the table on every call, so `read_variant` sees them in row
  // order.
  std::array<std::string_view, kActions.size()> names;
  for (size_t i = 0; i < kActions.size(); ++i) names[i] = kActions[i].name;
  // `read_variant` returns a position in `names`, which is the same row index in `kActions`.
  const ActionRow& row = kActions[TRY(read_variant(*tag, names))];
  Action a = Action::of(row.kind);
  // One flag per field slot of the row, used to catch both duplicate and missing fields.
  std::array<bool, 2> seen{};
  for (const auto& e : map) {
    const auto* key = e.key.as_string();
    // Non-string keys are skipped. String keys that match none of the row's fields, including
    // `action` itself, are ignored rather than refused.
    if (!key) continue;
    for (size_t i = 0; i < row.field_count; ++i) {
      if (info(row.fields[i]).key != *key) continue;
      if (seen[i]) return Fail(json::duplicate_field(*key));
      seen[i] = true;
      TRY(read_field(row.fields[i], e.value, a));
    }
  }
  // Required fields are checked only after the whole mapping is read, so a duplicate error comes
  // before a missing-field error.
  for (size_t i = 0; i < row.field_count; ++i)
    if (!seen[i] && info(row.fields[i]).required) return Fail(json::missing_field(info(row.fields[i]).key));
  return a;
}

}  // namespace

std::optional<MoveDir> move_dir_from_name(std::string_view name) {
  auto it = std::find(kDirs.begin(), kDirs.end(), name);
  if (it == kDirs.end()) return std::nullopt;
  return static_cast<MoveDir>(it - kDirs.begin());
}
// The inverse of `move_dir_from_name`: the enum value indexes `kDirs`.
std::string_view move_dir_name(MoveDir dir) { return kDirs[static_cast<size_t>(dir)]; }

std::optional<ScrollUnit> scroll_unit_from_name(std::string_view name) {
  auto it = std::find(kUnits.begin(), kUnits.end(), name);
  if (it == kUnits.end()) return std::nullopt;
  return static_cast<ScrollUnit>(it - kUnits.begin());
}
std::string_view scroll_unit_name(ScrollUnit unit) { return kUnits[static_cast<size_t>(unit)]; }

// A linear search over the 40 rows; the first row with a matching name wins.
std::optional<Action::Kind> action_kind_from_name(std::string_view name) {
  for (const auto& row : kActions)
    if (row.name == name) return row.kind;
  return std::nullopt;
}

Action Action::of(Kind kind) {
  Action a;
  a.kind = kind;
  // A `RenameTask` built directly, not parsed, carries an empty name rather than none.
  if (kind == Kind::RenameTask) a.name = std::string();
  return a;
}

Action Action::scroll(Kind kind, uint64_t n, ScrollUnit unit) {
  Action a = of(kind);
  a.n = n;
  a.unit = unit;
  return a;
}

Action Action::select_task(uint64_t index) {
  Action a = of(Kind::SelectTask);
  a.index = index;
  return a;
}

Action Action::copy_move(MoveDir dir) {
  Action a = of(Kind::CopyModeMove);
  a.dir = dir;
  return a;
}

Action Action::send_key(term::Key key) {
  Action a = of(Kind::SendKey);
  a.key = key;
  return a;
}

Action Action::run(zurno::command::Command command) {
  Action a = of(Kind::Command);
  a.command = std::move(command);
  return a;
}

// Relies on `kActions` rows following `Kind` order.
std::string_view Action::name_of() const { return kActions[static_cast<size_t>(kind)].name; }

ParseResult<Action> Action::from_yaml(const YamlValue& value) {
  // A bare string such as `zoom` is read as `{action: zoom}`. So `select-task` given alone fails
  // with a missing `index` field.
  if (const auto* s = value.as_string()) {
    cfg::YamlMapping map;
    map.push_back(cfg::YamlEntry{YamlValue::string("action"), YamlValue::string(*s)});
    return read_mapping(map);
  }
  if (const auto* map = value.as_mapping()) return read_mapping(*map);
  return Fail(cfg::invalid_type(value, "internally tagged enum Action"));
}

}  // namespace zurno::config
