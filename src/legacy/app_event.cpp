/*
 * Reads and writes AppEvents as YAML mappings whose "c" key names the event, and maps them to
 * config::Action. One table, kEvents, gives each kind its name, the keys of up to two fields and
 * its action. read_event picks the row by the "c" value and reads only that row's fields; to_value
 * writes them back in the row's order. Batch events nest, so reading, writing and mapping all
 * recurse through their cmds.
 */
#include "legacy/app_event.hpp"

#include <array>

#include <fmt/format.h>

#include "command/command.hpp"
#include "json/strict_json.hpp"
#include "legacy/yaml_val.hpp"

namespace zurno::legacy {

using cfg::YamlValue;
using config::Action;
using Kind = AppEvent::Kind;
using AKind = Action::Kind;

namespace {

using Fail = std::unexpected<std::string>;

// The payload fields an event can carry; field_key gives the mapping key of each one.
enum class Field : uint8_t { None, Cmds, Index, Id, N, Name, Cmd, Dir, Key };

struct EventRow {
  Kind kind;
  std::string_view name;
  std::array<Field, 2> fields;  // in writing order; None ends the list
  AKind action;                 // for events that map one to one
};

// Rows must follow the order of AppEvent::Kind: row_of indexes this table by kind, and read_event
// indexes it by the position of a name in kNames. The Command actions of force-quit and
// remove-proc are never used, because app_event_to_action builds those commands itself.
constexpr std::array<EventRow, AppEvent::kCount> kEvents = {{
    {Kind::Batch, "batch", {Field::Cmds}, AKind::Batch},
    {Kind::QuitOrAsk, "quit-or-ask", {}, AKind::ShowQuit},
    {Kind::Quit, "quit", {}, AKind::Down},
    {Kind::ForceQuit, "force-quit", {}, AKind::Command},
    {Kind::ToggleFocus, "toggle-focus", {}, AKind::ToggleFocus},
    {Kind::FocusProcs, "focus-procs", {}, AKind::FocusTasks},
    {Kind::FocusTerm, "focus-term", {}, AKind::FocusTerm},
    {Kind::Zoom, "zoom", {}, AKind::Zoom},
    {Kind::ShowCommandsMenu, "show-commands-menu", {}, AKind::ShowCommandsMenu},
    {Kind::NextProc, "next-proc", {}, AKind::NextTask},
    {Kind::PrevProc, "prev-proc", {}, AKind::PrevTask},
    {Kind::SelectProc, "select-proc", {Field::Index}, AKind::SelectTask},
    {Kind::StartProc, "start-proc", {}, AKind::StartTask},
    {Kind::TermProc, "term-proc", {}, AKind::StopTask},
    {Kind::KillProc, "kill-proc", {}, AKind::KillTask},
    {Kind::RestartProc, "restart-proc", {}, AKind::RestartTask},
    {Kind::RestartAll, "restart-all", {}, AKind::RestartAll},
    {Kind::RenameProc, "rename-proc", {Field::Name}, AKind::RenameTask},
    {Kind::ForceRestartProc, "force-restart-proc", {}, AKind::ForceRestartTask},
    {Kind::ForceRestartAll, "force-restart-all", {}, AKind::ForceRestartAll},
    {Kind::ShowAddProc, "show-add-proc", {}, AKind::ShowAddTask},
    {Kind::ShowRenameProc, "show-rename-proc", {}, AKind::ShowRenameTask},
    {Kind::AddProc, "add-proc", {Field::Cmd, Field::Name}, AKind::AddTask},
    {Kind::DuplicateProc, "duplicate-proc", {}, AKind::DuplicateTask},
    {Kind::ShowRemoveProc, "show-remove-proc", {}, AKind::ShowRemoveTask},
    {Kind::RemoveProc, "remove-proc", {Field::Id}, AKind::Command},
    {Kind::CloseCurrentModal, "close-current-modal", {}, AKind::CloseCurrentModal},
    {Kind::ScrollDownLines, "scroll-down-lines", {Field::N}, AKind::ScrollDown},
    {Kind::ScrollUpLines, "scroll-up-lines", {Field::N}, AKind::ScrollUp},
    {Kind::ScrollDown, "scroll-down", {}, AKind::ScrollDown},
    {Kind::ScrollUp, "scroll-up", {}, AKind::ScrollUp},
    {Kind::CopyModeEnter, "copy-mode-enter", {}, AKind::CopyModeEnter},
    {Kind::CopyModeLeave, "copy-mode-leave", {}, AKind::CopyModeLeave},
    {Kind::CopyModeMove, "copy-mode-move", {Field::Dir}, AKind::CopyModeMove},
    {Kind::CopyModeEnd, "copy-mode-end", {}, AKind::CopyModeEnd},
    {Kind::CopyModeCopy, "copy-mode-copy", {}, AKind::CopyModeCopy},
    {Kind::ToggleKeymapWindow, "toggle-keymap-window", {}, AKind::ToggleKeymapWindow},
    {Kind::SendKey, "send-key", {Field::Key}, AKind::SendKey},
}};

// Built from the table at compile time, so a name's index here is its row's index.
constexpr std::array<std::string_view, kEvents.size()> kNames = [] {
  std::array<std::string_view, kEvents.size()> out{};
  for (size_t i = 0; i < kEvents.size(); ++i) out[i] = kEvents[i].name;
  return out;
}();
// Read by index as well as by name and then cast to MoveDir, so 3 reads as "Down"; to_value writes
// the same table back.
constexpr std::array<std::string_view, 4> kDirs = {"Up", "Right", "Left", "Down"};

const EventRow& row_of(Kind kind) { return kEvents[static_cast<size_t>(kind)]; }

std::string_view field_key(Field f) {
  switch (f) {
    case Field::Cmds: return "cmds";
    case Field::Index: return "index";
    case Field::Id: return "id";
    case Field::N: return "n";
    case Field::Name: return "name";
    case Field::Cmd: return "cmd";
    case Field::Dir: return "dir";
    case Field::Key: return "key";
    case Field::None: break;
  }
  return "";
}

// Aliases are already expanded by the reader; tags are seen through, as for any value.
const YamlValue& untagged(const YamlValue& v) {
  const YamlValue* p = &v;
  while (const auto* t = p->as_tagged()) p = t->value.get();
  return *p;
}

ParseResult<uint64_t> read_u64(const YamlValue& raw) {
  const YamlValue& v = untagged(raw);
  const auto* n = v.as_number();
  if (n && n->kind == cfg::YamlNumber::Kind::Unsigned) return n->u;
  // A signed number gets an invalid-value message; any other kind of value gets an invalid-type
  // message naming what was found.
  if (n && n->kind == cfg::YamlNumber::Kind::Signed)
    return Fail(fmt::format("invalid value: {}, expected u64", cfg::describe(v)));
  return Fail(cfg::invalid_type(v, "u64"));
}

ParseResult<std::string> read_string(const YamlValue& raw) {
  const YamlValue& v = untagged(raw);
  if (const auto* s = v.as_string()) return *s;
  return Fail(cfg::invalid_type(v, "a string"));
}

// A variant named by its text or by its index.
template <size_t N>
ParseResult<size_t> read_variant(const YamlValue& raw, const std::array<std::string_view, N>& names) {
  const YamlValue& v = untagged(raw);
  if (const auto* s = v.as_string()) {
    auto it = std::find(names.begin(), names.end(), *s);
    if (it == names.end()) return Fail(json::unknown_variant(*s, names));
    return size_t(it - names.begin());
  }
  // With kDirs (N = 4), "Left" gives 2, while 4 fails with "expected variant index 0 <= i < 4",
  // and any value of another kind fails as an invalid type.
  if (const auto* n = v.as_number(); n && n->kind == cfg::YamlNumber::Kind::Unsigned) {
    if (n->u >= N) return Fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", n->u, N));
    return size_t(n->u);
  }
  return Fail(cfg::invalid_type(v, "variant identifier"));
}

// Declared ahead because a batch's cmds are read through read_event, recursively.
ParseResult<AppEvent> read_event(const YamlValue& raw);

ParseResult<void> read_field(Field f, const YamlValue& v, AppEvent& e) {
  switch (f) {
    case Field::Cmds: {
      const auto* seq = untagged(v).as_sequence();
      if (!seq) return Fail(cfg::invalid_type(untagged(v), "a sequence"));
      // Each item is a full event, nested batches included; the first item that fails ends the
      // read with its error.
      for (const auto& item : *seq) e.cmds.push_back(TRY(read_event(item)));
      return {};
    }
    case Field::Index: e.index = TRY(read_u64(v)); return {};
    case Field::Id: e.id = TRY(read_u64(v)); return {};
    case Field::N: e.n = TRY(read_u64(v)); return {};
    case Field::Cmd: e.cmd = TRY(read_string(v)); return {};
    case Field::Name:
      // Only add-proc accepts null, which leaves the name absent; for rename-proc a null fails as
      // a non-string.
      if (e.kind == Kind::AddProc && untagged(v).is_null()) {
        e.name.reset();
        return {};
      }
      e.name = TRY(read_string(v));
      return {};
    case Field::Dir: e.dir = static_cast<config::MoveDir>(TRY(read_variant(v, kDirs))); return {};
    case Field::Key: {
      auto key = term::parse_key(TRY(read_string(v)));
      // term::parse_key checks the key text, and its full error text becomes the message.
      if (!key) return Fail(key.error().full());
      e.key = *key;
      return {};
    }
    case Field::None: return {};
  }
  return {};
}

ParseResult<AppEvent> read_event(const YamlValue& raw) {
  const YamlValue& value = untagged(raw);
  const auto* map = value.as_mapping();
  if (!map) return Fail(cfg::invalid_type(value, "internally tagged enum AppEvent"));
  const YamlValue* tag = nullptr;
  for (const auto& entry : *map) {
    // The tag is found in a first pass, so "c" may appear anywhere in the mapping; a second "c"
    // fails as a duplicate.
    if (const auto* k = entry.key.as_string(); k && *k == "c") {
      if (tag) return Fail(json::duplicate_field("c"));
      tag = &entry.value;
    }
  }
  if (!tag) return Fail(json::missing_field("c"));
  const EventRow& row = kEvents[TRY(read_variant(*tag, kNames))];
  // Starting from of() means a rename-proc event begins with an empty name before any field is
  // read.
  AppEvent e = AppEvent::of(row.kind);
  std::array<bool, 2> seen{};
  for (const auto& entry : *map) {
    const auto* key = entry.key.as_string();
    // Non-string keys, "c" itself and keys the row does not list are all skipped, so unknown keys
    // are ignored.
    if (!key) continue;
    for (size_t i = 0; i < row.fields.size() && row.fields[i] != Field::None; ++i) {
      if (field_key(row.fields[i]) != *key) continue;
      // seen runs parallel to row.fields, so a key given twice fails instead of overwriting the
      // first value.
      if (seen[i]) return Fail(json::duplicate_field(*key));
      seen[i] = true;
      TRY(read_field(row.fields[i], entry.value, e));
    }
  }
  for (size_t i = 0; i < row.fields.size() && row.fields[i] != Field::None; ++i) {
    // add-proc's name is the only optional field: {c: add-proc, cmd: make} reads with no name,
    // while {c: rename-proc} fails for a missing "name".
    bool optional = row.kind == Kind::AddProc && row.fields[i] == Field::Name;
    if (!seen[i] && !optional) return Fail(json::missing_field(field_key(row.fields[i])));
  }
  return e;
}

YamlValue to_value(const AppEvent& e) {
  const EventRow& row = row_of(e.kind);
  cfg::YamlMapping map;
  auto put = [&](std::string_view key, YamlValue v) { map.push_back({YamlValue::string(std::string(key)), std::move(v)}); };
  // The tag goes first, then the fields in the row's order, under the same keys that read_event
  // looks for.
  put("c", YamlValue::string(std::string(row.name)));
  for (Field f : row.fields) {
    switch (f) {
      case Field::None: break;
      case Field::Cmds: {
        cfg::YamlSequence seq;
        for (const auto& c : e.cmds) seq.push_back(to_value(c));
        put("cmds", YamlValue(YamlValue::Variant(std::move(seq))));
        break;
      }
      case Field::Index: put("index", YamlValue::unsigned_number(e.index)); break;
      case Field::Id: put("id", YamlValue::unsigned_number(e.id)); break;
      case Field::N: put("n", YamlValue::unsigned_number(e.n)); break;
      case Field::Cmd: put("cmd", YamlValue::string(e.cmd)); break;
      case Field::Name: put("name", e.name ? YamlValue::string(*e.name) : YamlValue()); break;
      case Field::Dir: put("dir", YamlValue::string(std::string(kDirs[static_cast<size_t>(e.dir)]))); break;
      case Field::Key: put("key", YamlValue::string(e.key.fmt())); break;
    }
  }
  return YamlValue(YamlValue::Variant(std::move(map)));
}

}  // namespace

std::string_view app_event_name(Kind kind) { return row_of(kind).name; }

AppEvent AppEvent::of(Kind kind) {
  AppEvent e;
  e.kind = kind;
  // Rename-proc always holds a name, so a rename event made here without one maps to an empty
  // name.
  if (kind == Kind::RenameProc) e.name = std::string();
  return e;
}

std::string_view AppEvent::name_of() const { return app_event_name(kind); }

ParseResult<AppEvent> AppEvent::from_yaml_text(std::string_view text) {
  auto doc = cfg::parse_yaml(text);
  // A YAML syntax error is returned as its full message text, before any event reading starts.
  if (!doc) return Fail(doc.error().full());
  return read_event(*doc);
}

ParseResult<AppEvent> AppEvent::from_yaml_value(const YamlValue& value) { return read_event(value); }

std::string AppEvent::serialize() const { return write_yaml(to_value(*this)); }

Action app_event_to_action(const AppEvent& e) {
  const EventRow& row = row_of(e.kind);
  switch (e.kind) {
    case Kind::Batch: {
      Action a = Action::of(AKind::Batch);
      for (const auto& c : e.cmds) a.cmds.push_back(app_event_to_action(c));
      return a;
    }
    case Kind::ForceQuit: {
      using command::Command;
      std::vector<Command> steps;
      // Force-quit kills every task matching ** in the default space and then runs Down, all as
      // one batch command.
      steps.push_back(Command::targeted(Command::Verb::Kill, kernel::Target::glob("**")));
      steps.push_back(Command::plain(Command::Verb::Down));
      return Action::run(Command::batch(std::move(steps)));
    }
    case Kind::RemoveProc:
      // The event's id becomes the TaskId of the target as it is; no lookup happens here.
      return Action::run(command::Command::targeted(command::Command::Verb::Remove, kernel::Target::of_id(kernel::TaskId{e.id})));
    case Kind::SelectProc: return Action::select_task(e.index);
    case Kind::RenameProc: {
      Action a = Action::of(AKind::RenameTask);
      // Falls back to "" when the name is absent.
      a.name = e.name.value_or("");
      return a;
    }
    case Kind::AddProc: {
      Action a = Action::of(AKind::AddTask);
      a.cmd = e.cmd;
      a.name = e.name;
      return a;
    }
    case Kind::ScrollDownLines:
    // The line-count scrolls take their direction from the row's action and move n lines; plain
    // scroll-down and scroll-up move one half screen.
    case Kind::ScrollUpLines: return Action::scroll(row.action, e.n, config::ScrollUnit::Line);
    case Kind::ScrollDown:
    case Kind::ScrollUp: return Action::scroll(row.action, 1, config::ScrollUnit::HalfScreen);
    case Kind::CopyModeMove: return Action::copy_move(e.dir);
    case Kind::SendKey: return Action::send_key(e.key);
    // Every other kind maps to its row's action with no payload.
    default: return Action::of(row.action);
  }
}

}  // namespace zurno::legacy
