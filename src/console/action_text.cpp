/*
 * Turns console actions and kernel commands into display text, and hashes actions for the key
 * tables. `action_description` maps each action kind to a fixed phrase or a formatted one, and
 * hands command actions to `command_structural_text`. That function takes the verb's name from a
 * table indexed by the verb's enum value and renders its fields through small nested helpers for
 * quoting, lists, optionals, targets, programs and environments. `ActionHash` starts from the kind
 * and mixes in only that kind's own fields.
 */
#include "console/action_text.hpp"

#include <functional>

#include <fmt/format.h>

namespace zurno::console {

namespace {

using Kind = Action::Kind;
using command::Command;
using Verb = Command::Verb;

// Indexed by the numeric value of `Command::Verb`, so the order here must follow the enum's
// declaration order, with one entry per verb.
constexpr std::string_view kVerbNames[] = {
    "Batch", "Down", "Quit", "Up", "Start", "Stop", "Kill", "Veto", "Restart", "ForceRestart",
    "Add", "Remove", "Rename", "Duplicate",
};

// fmt's `{:?}` debug form wraps the text in double quotes and escapes quotes, backslashes and
// control characters, so `a"b` shows as `"a\"b"`.
std::string quote_text(std::string_view s) { return fmt::format("{:?}", s); }

// Joins `each(item)` with ", " inside square brackets; an empty vector gives "[]".
template <class T, class F>
std::string list(const std::vector<T>& items, F each) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += each(items[i]);
  }
  return out + "]";
}

std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", quote_text(*v)) : std::string("None");
}

std::string target_text(const kernel::Target& t) {
  if (t.kind == kernel::Target::Kind::Id) return fmt::format("Id({})", t.id.value);
  std::string runner = "None";
  if (t.runner) {
    // Indexed by the runner kind's enum value, so it relies on the order Name, Path, Url.
    static constexpr std::string_view kRunnerKinds[] = {"Name", "Path", "Url"};
    runner = fmt::format("Some({}({}))", kRunnerKinds[static_cast<int>(t.runner->kind)], quote_text(t.runner->text));
  }
  std::string space = t.space.kind == kernel::SpaceFilter::Kind::Any
                          ? std::string("Any")
                          : fmt::format("One({})", quote_text(t.space.space.str()));
  std::string selector = fmt::format("{}({})", t.selector.kind == kernel::Selector::Kind::Glob ? "Glob" : "Tag",
                                     quote_text(t.selector.text));
  // The doubled braces are fmt's escape for literal `{` and `}`.
  return fmt::format("Select {{ runner: {}, space: {}, selector: {} }}", runner, space, selector);
}

// An argv program prints as a list of quoted words, e.g. `["npm", "test"]`; when `argv()` gives
// null the program is read as a script.
std::string program_text(const cfg::CmdOrScript& p) {
  if (const auto* argv = p.argv()) return list(*argv, [](const std::string& s) { return quote_text(s); });
  return fmt::format("Script({})", quote_text(*p.script()));
}

// The outer optional gives "None"; each value is optional too, so an entry with no value shows as
// `"KEY": None`. Entries come out in `std::map` key order.
std::string env_text(const std::optional<std::map<std::string, std::optional<std::string>>>& env) {
  if (!env) return "None";
  std::string out = "Some({";
  bool first = true;
  for (const auto& [k, v] : *env) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", quote_text(k), optional_text(v));
  }
  return out + "})";
}

}  // namespace

std::string command_structural_text(const Command& c) {
  // The verb's name is looked up once; the switch below only decides which fields follow it.
  std::string_view verb = kVerbNames[static_cast<size_t>(c.verb)];
  switch (c.verb) {
    // These verbs carry no fields and print as the bare name.
    case Verb::Down:
    case Verb::Quit:
    case Verb::Up:
      return std::string(verb);
    case Verb::Batch:
      // Nested commands recurse through `list`, e.g. `Batch { commands: [Down, Up] }`.
      return fmt::format("{} {{ commands: {} }}", verb, list(c.commands, command_structural_text));
    case Verb::Rename:
    case Verb::Duplicate:
      return fmt::format("{} {{ target: {}, name: {} }}", verb, target_text(c.target), quote_text(c.name));
    case Verb::Add: {
      // An Add without a spec prints only the verb.
      if (!c.add) return std::string(verb);
      const auto& a = *c.add;
      return fmt::format("{} {{ target: {}, label: {}, cmd: {}, cwd: {}, env: {}, deps: {}, tags: {} }}", verb,
                         target_text(a.target), optional_text(a.label), program_text(a.program),
                         optional_text(a.cwd), env_text(a.env), list(a.deps, target_text),
                         list(a.tags, [](const std::string& s) { return quote_text(s); }));
    }
    // Every other verb, such as Start or Kill, carries only a target: `Start { target: Id(3) }`.
    default:
      return fmt::format("{} {{ target: {} }}", verb, target_text(c.target));
  }
}

std::string action_description(const Action& a) {
  switch (a.kind) {
    case Kind::Batch: return "Send multiple events";
    case Kind::ShowQuit: return "Quit";
    case Kind::Detach: return "Detach";
    case Kind::Down: return "Stop the runner and save";
    case Kind::Quit: return "Stop the runner without saving";
    // A command action without a command reads "Run " with nothing after it.
    case Kind::Command: return "Run " + (a.command ? command_structural_text(*a.command) : std::string());
    case Kind::ToggleFocus: return "Toggle focus";
    case Kind::FocusTasks: return "Focus task list";
    case Kind::FocusTerm: return "Focus terminal";
    case Kind::Zoom: return "Zoom";
    case Kind::ShowCommandsMenu: return "All commands";
    case Kind::NextTask: return "Next";
    case Kind::PrevTask: return "Prev";
    case Kind::Expand: return "Expand group";
    case Kind::Collapse: return "Collapse group";
    case Kind::SelectTask: return fmt::format("Select task #{}", a.index);
    case Kind::StartTask: return "Start";
    case Kind::StopTask: return "Stop";
    case Kind::KillTask: return "Kill";
    case Kind::VetoTask: return "Veto (stopped until started)";
    case Kind::RestartTask: return "Restart";
    case Kind::RestartAll: return "Restart all";
    case Kind::RenameTask: return fmt::format("Rename to \"{}\"", a.name.value_or(""));
    case Kind::ForceRestartTask: return "Force restart";
    case Kind::ForceRestartAll: return "Force restart all";
    case Kind::ShowAddTask: return "New task dialog";
    case Kind::ShowRenameTask: return "Rename task dialog";
    case Kind::AddTask: return fmt::format("New task `{}`", a.cmd);
    case Kind::DuplicateTask: return "Duplicate current task";
    case Kind::ShowRemoveTask: return "Remove task dialog";
    case Kind::CloseCurrentModal: return "Close current modal";
    case Kind::ScrollUp:
    case Kind::ScrollDown: {
      std::string_view dir = a.kind == Kind::ScrollUp ? "up" : "down";
      switch (a.unit) {
        // The unit word follows the count: n = 1 gives "Scroll up 1 line", n = 3 gives "Scroll
        // down 3 lines".
        case config::ScrollUnit::Line: return fmt::format("Scroll {} {} {}", dir, a.n, a.n == 1 ? "line" : "lines");
        case config::ScrollUnit::HalfScreen: return fmt::format("Scroll {} half screen", dir);
        case config::ScrollUnit::Screen: return fmt::format("Scroll {} screen", dir);
      }
      // Reached only for a unit outside the enumerators; gives an empty string.
      return {};
    }
    case Kind::CopyModeEnter: return "Enter copy mode";
    case Kind::CopyModeLeave: return "Leave copy mode";
    case Kind::CopyModeMove: return fmt::format("Move selection cursor {}", config::move_dir_name(a.dir));
    case Kind::CopyModeEnd: return "Select end position";
    case Kind::CopyModeCopy: return "Copy selected text";
    case Kind::ToggleKeymapWindow: return "Toggle help";
    case Kind::SendKey: return fmt::format("Send {} key", a.key.fmt());
  }
  // Reached only for a kind outside the enumerators; gives an empty string.
  return {};
}

// Equal actions hash equal because only fields that equality also compares are mixed in. Fields
// left out (a batch's contents, a command's target) only cause collisions, which equality then
// settles.
std::size_t ActionHash::operator()(const Action& a) const {
  std::size_t h = static_cast<std::size_t>(a.kind);
  // Each value is combined with a fixed constant and shifted copies of `h`, then xored in, so both
  // the values and their order change the result.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  switch (a.kind) {
    // A batch contributes only its length, so two batches of the same size land in the same
    // bucket.
    case Kind::Batch: mix(a.cmds.size()); break;
    case Kind::Command: if (a.command) mix(static_cast<std::size_t>(a.command->verb)); break;
    case Kind::SelectTask: mix(a.index); break;
    case Kind::RenameTask:
    case Kind::AddTask:
      // A missing name hashes like the empty string, so `None` and `Some("")` give the same hash.
      mix(std::hash<std::string>{}(a.name.value_or("")));
      mix(std::hash<std::string>{}(a.cmd));
      break;
    case Kind::ScrollUp:
    case Kind::ScrollDown:
      mix(a.n);
      mix(static_cast<std::size_t>(a.unit));
      break;
    case Kind::CopyModeMove: mix(static_cast<std::size_t>(a.dir)); break;
    case Kind::SendKey:
      // Code kind, code value and modifier bits all count, so `<C-c>` and `c` hash differently.
      mix(static_cast<std::size_t>(a.key.code.kind));
      mix(a.key.code.value);
      mix(a.key.mods.bits);
      break;
    default: break;
  }
  return h;
}

}  // namespace zurno::console
