/*
 * Builds the console's default key bindings and applies the user's config file over them and over
 * the UI settings. `read_user_config_file` loads the YAML and warns about unknown top-level keys.
 * It hands `tui` and `keymap` to readers that write straight into the caller's records, so a
 * section that fails part-way keeps what it stored before the error. Each keymap group is a list
 * of key and action pairs that `bind`, `unbind` and `find` search linearly.
 */
#include "config/user_config.hpp"

#include <array>

#include "config/config.hpp"

namespace zurno::config {

namespace fs = std::filesystem;
using cfg::CfgMap;
using cfg::CfgNode;
using term::Key;

namespace {

constexpr std::array<std::string_view, 3> kTuiKeys = {"sidebar", "tips", "zoom_tip"};
constexpr std::array<std::string_view, 2> kSidebarKeys = {"title", "width"};
constexpr std::array<std::string_view, 1> kTipsKeys = {"show"};
constexpr std::array<std::string_view, 3> kKeymapKeys = {"tasks", "term", "term_copy"};

// The parse result is dereferenced unchecked, so only texts that parse may be passed; every call
// here uses a built-in literal.
Key key(std::string_view text) { return *term::parse_key(text); }

using A = Action::Kind;

// The scroll bindings shared by the task list and copy mode.
void bind_scrolling(KeymapGroup& g) {
  g.bind(key("<C-y>"), Action::scroll(A::ScrollUp, 3, ScrollUnit::Line));
  g.bind(key("<C-e>"), Action::scroll(A::ScrollDown, 3, ScrollUnit::Line));
  g.bind(key("<C-u>"), Action::scroll(A::ScrollUp, 1, ScrollUnit::HalfScreen));
  g.bind(key("<C-d>"), Action::scroll(A::ScrollDown, 1, ScrollUnit::HalfScreen));
  g.bind(key("<PageUp>"), Action::scroll(A::ScrollUp, 1, ScrollUnit::Screen));
  g.bind(key("<PageDown>"), Action::scroll(A::ScrollDown, 1, ScrollUnit::Screen));
}

// Stores each value as soon as it is read, so values before an error stay.
Result<void> read_tui(const CfgNode& node, TuiConfig& tui) {
  auto map = TRY(node.object());
  TRY(map.check_keys(kTuiKeys));
  // Title and width are written only when given. `tips.show` and `zoom_tip` default to their
  // current values, so an absent key keeps what was there.
  if (auto sidebar = map.get("sidebar")) {
    auto sb = TRY(sidebar->object());
    TRY(sb.check_keys(kSidebarKeys));
    auto title = TRY(sb.opt_string("title"));
    if (title) tui.sidebar_title = *title;
    auto width = TRY(sb.opt_u64("width"));
    if (width) tui.sidebar_width = *width;
  }
  if (auto tips = map.get("tips")) {
    auto t = TRY(tips->object());
    TRY(t.check_keys(kTipsKeys));
    tui.tips_show = TRY(t.opt_bool("show", tui.tips_show));
  }
  tui.zoom_tip = TRY(map.opt_bool("zoom_tip", tui.zoom_tip));
  return {};
}

Result<void> read_keymap(const CfgNode& node, Keymap& keymap) {
  auto map = TRY(node.object());
  TRY(map.check_keys(kKeymapKeys));
  // Lines up with `kKeymapKeys` by index (tasks, term, term_copy), so reordering one means
  // reordering the other.
  KeymapGroup* groups[] = {&keymap.tasks, &keymap.term, &keymap.term_copy};
  for (size_t i = 0; i < kKeymapKeys.size(); ++i)
    if (auto g = map.get(kKeymapKeys[i]))
      TRY(parse_keymap_group(*groups[i], *g));
  return {};
}

}  // namespace

// `bind` is the only method that adds entries and it never adds a key twice, so each key appears
// at most once and `find` can stop at the first match.
void KeymapGroup::bind(Key key, Action action) {
  for (auto& [k, a] : bindings_)
    if (k == key) {
      a = std::move(action);
      return;
    }
  bindings_.emplace_back(key, std::move(action));
}

void KeymapGroup::unbind(const Key& key) {
  // Removing a key that is not bound does nothing.
  std::erase_if(bindings_, [&](const auto& b) { return b.first == key; });
}

// The pointer is into `bindings_` and is invalidated by the next change to the group.
const Action* KeymapGroup::find(const Key& key) const {
  for (const auto& [k, a] : bindings_)
    if (k == key) return &a;
  return nullptr;
}

// The order of the `bind` calls is the order `bindings()` lists. In `tasks`, `<C-c>` sends that
// same key rather than running an action of its own; `term` binds only `<C-a>`.
Keymap default_keymaps() {
  Keymap m;
  KeymapGroup& t = m.tasks;
  t.bind(key("<C-a>"), Action::of(A::ToggleFocus));
  t.bind(key("<q>"), Action::of(A::ShowQuit));
  t.bind(key("<Q>"), Action::of(A::Down));
  t.bind(key("<p>"), Action::of(A::ShowCommandsMenu));
  t.bind(key("<Down>"), Action::of(A::NextTask));
  t.bind(key("<j>"), Action::of(A::NextTask));
  t.bind(key("<Up>"), Action::of(A::PrevTask));
  t.bind(key("<k>"), Action::of(A::PrevTask));
  t.bind(key("<Left>"), Action::of(A::Collapse));
  t.bind(key("<h>"), Action::of(A::Collapse));
  t.bind(key("<Right>"), Action::of(A::Expand));
  t.bind(key("<l>"), Action::of(A::Expand));
  t.bind(key("<s>"), Action::of(A::StartTask));
  t.bind(key("<x>"), Action::of(A::StopTask));
  t.bind(key("<X>"), Action::of(A::KillTask));
  t.bind(key("<r>"), Action::of(A::RestartTask));
  t.bind(key("<R>"), Action::of(A::ForceRestartTask));
  t.bind(key("<e>"), Action::of(A::ShowRenameTask));
  t.bind(key("<C-c>"), Action::send_key(key("<C-c>")));
  t.bind(key("<a>"), Action::of(A::ShowAddTask));
  t.bind(key("<C>"), Action::of(A::DuplicateTask));
  t.bind(key("<d>"), Action::of(A::ShowRemoveTask));
  bind_scrolling(t);
  t.bind(key("<z>"), Action::of(A::Zoom));
  t.bind(key("<?>"), Action::of(A::ToggleKeymapWindow));
  t.bind(key("<v>"), Action::of(A::CopyModeEnter));
  // `<M-1>` through `<M-8>` select tasks by zero-based index, so `<M-3>` selects 2.
  for (int i = 1; i <= 8; ++i) t.bind(key(fmt::format("<M-{}>", i)), Action::select_task(uint64_t(i - 1)));

  m.term.bind(key("<C-a>"), Action::of(A::ToggleFocus));

  KeymapGroup& c = m.term_copy;
  c.bind(key("<C-a>"), Action::of(A::ToggleFocus));
  bind_scrolling(c);
  c.bind(key("<Esc>"), Action::of(A::CopyModeLeave));
  c.bind(key("<v>"), Action::of(A::CopyModeEnd));
  c.bind(key("<c>"), Action::of(A::CopyModeCopy));
  c.bind(key("<Up>"), Action::copy_move(MoveDir::Up));
  c.bind(key("<k>"), Action::copy_move(MoveDir::Up));
  c.bind(key("<Right>"), Action::copy_move(MoveDir::Right));
  c.bind(key("<l>"), Action::copy_move(MoveDir::Right));
  c.bind(key("<Down>"), Action::copy_move(MoveDir::Down));
  c.bind(key("<j>"), Action::copy_move(MoveDir::Down));
  c.bind(key("<Left>"), Action::copy_move(MoveDir::Left));
  c.bind(key("<h>"), Action::copy_move(MoveDir::Left));
  return m;
}

Result<void> parse_keymap_group(KeymapGroup& group, const CfgNode& value) {
  auto map = TRY(value.object());
  // `reset` is looked up before the loop, wherever it sits among the keys, so `reset: true` clears
  // the group before any binding in the same section; `reset: false` does nothing.
  if (auto reset = map.get("reset")) {
    auto b = TRY(reset->as_bool());
    if (b) group.clear();
  }
  for (auto& [text, node] : map.entries()) {
    if (text == "reset") continue;
    // A key text that does not parse ends the group, and the bindings applied before it stay.
    auto k = TRY(term::parse_key(text));
    if (node.value().is_null()) {
      group.unbind(k);
      continue;
    }
    auto action = Action::from_yaml(node.value());
    if (!action) return fail(action.error());
    group.bind(k, std::move(*action));
  }
  return {};
}

// Each failure becomes a warning and reading goes on where it can. A load error or a root that is
// not a mapping skips the whole file. An unknown key is listed but does not stop `tui` or
// `keymap`, and each of those two is skipped on its own.
void read_user_config_file(const fs::path& file, TuiConfig& tui, Keymap& keymap, std::vector<std::string>& warnings) {
  const std::string name = file.string();
  auto doc = read_yaml_file(file, cfg::JsExpansion{file.parent_path(), {}});
  if (!doc) {
    warnings.push_back(
        fmt::format("ignoring the user config: {}", std::move(doc.error()).context("failed to load " + name).full()));
    return;
  }
  auto root = cfg::CfgNode::root(*doc).object();
  if (!root) {
    warnings.push_back(fmt::format("ignoring the user config: {}", root.error().full()));
    return;
  }
  for (const auto& [k, _] : root->entries())
    if (k != "tui" && k != "keymap") warnings.push_back(fmt::format("ignoring unknown key '{}' in {}", k, name));
  if (auto node = root->get("tui"))
    if (auto r = read_tui(*node, tui); !r)
      warnings.push_back(fmt::format("ignoring 'tui' in {}: {}", name, r.error().full()));
  if (auto node = root->get("keymap"))
    if (auto r = read_keymap(*node, keymap); !r)
      warnings.push_back(fmt::format("ignoring 'keymap' in {}: {}", name, r.error().full()));
}

}  // namespace zurno::config
