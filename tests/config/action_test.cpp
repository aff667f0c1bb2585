/*
 * Tests reading actions from YAML and the built-in keymaps. read parses the text and hands the
 * node to Action::from_yaml, turning a parse failure into its full message, so both kinds of
 * failure compare as strings. An action may be a bare name or a mapping tagged by its action
 * field, and the refusal table pins the reader's exact messages. The keymap tests flatten a
 * KeymapGroup into "key action args" strings to check binding order, and that bind and unbind keep
 * it.
 */
#include "config/action.hpp"
#include "config/user_config.hpp"

#include <gtest/gtest.h>

namespace zurno::config {
namespace {

std::expected<Action, std::string> read(std::string_view yaml) {
  auto doc = cfg::parse_yaml(yaml);
  if (!doc) return std::unexpected(doc.error().full());
  return Action::from_yaml(*doc);
}

TEST(ActionReader, NamesAndMappingsReadTheirVariants) {
  using K = Action::Kind;
  auto scroll = read("scroll-down");
  ASSERT_TRUE(scroll);
  // A bare name takes the defaults: scroll-down alone means n 1 in half-screen units.
  EXPECT_EQ(*scroll, Action::scroll(K::ScrollDown, 1, ScrollUnit::HalfScreen));
  // Mapping fields may come in any order, and a field the action does not read, like extra on
  // zoom, is ignored.
  EXPECT_EQ(*read("{action: scroll-down, n: 3, unit: line}"), Action::scroll(K::ScrollDown, 3, ScrollUnit::Line));
  EXPECT_EQ(*read("{unit: screen, action: scroll-up}"), Action::scroll(K::ScrollUp, 1, ScrollUnit::Screen));
  EXPECT_EQ(*read("{action: zoom, extra: 1}"), Action::of(K::Zoom));
  EXPECT_EQ(*read("restart-task"), *read("{action: restart-task}"));
  EXPECT_EQ(*read("{action: select-task, index: 4}"), Action::select_task(4));
  // Direction names are capitalised; the lowercase "down" is refused below.
  EXPECT_EQ(*read("{action: copy-mode-move, dir: Left}"), Action::copy_move(MoveDir::Left));
  EXPECT_EQ(*read("{action: send-key, key: '<C-c>'}"), Action::send_key(*term::parse_key("<C-c>")));
  auto add = read("{action: add-task, cmd: 'npm test'}");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->cmd, "npm test");
  // The name of an add-task action is optional.
  EXPECT_FALSE(add->name);
  EXPECT_EQ(read("{action: add-task, cmd: x, name: t}")->name, "t");
  EXPECT_EQ(read("{action: rename-task, name: api}")->name, "api");
  auto cmd = read("{action: command, command: {command: restart, target: web}}");
  ASSERT_TRUE(cmd);
  // The nested command is read as a command object and serialised back to JSON.
  EXPECT_EQ(cmd->command->to_json().dump(), R"({"command":"restart","target":"web"})");
  auto batch = read("{action: batch, cmds: [{action: focus-term}, {action: send-key, key: '<C-c>'}]}");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->cmds, (std::vector<Action>{Action::of(K::FocusTerm), Action::send_key(*term::parse_key("<C-c>"))}));
  auto nested = read("{action: batch, cmds: [{action: batch, cmds: []}]}");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->cmds.at(0).kind, K::Batch);
  // An empty batch nested in a batch is accepted, and its clone compares equal to it.
  EXPECT_EQ(nested->clone(), *nested);
  EXPECT_EQ(move_dir_from_name("Down"), MoveDir::Down);
  EXPECT_EQ(move_dir_from_name("down"), std::nullopt);
}

TEST(ActionReader, RefusalsCarryTheReaderMessages) {
  struct Case {
    std::string_view in;
    std::string message;
  };
  // Each refusal carries its reader's message word for word: missing and duplicate fields, unknown
  // variants with the allowed names, negative or mistyped numbers, and the key parser's own error.
  const Case cases[] = {
      {"select-task", "missing field `index`"},
      {"{index: 1}", "missing field `action`"},
      {"{action: zoom, action: quit}", "duplicate field `action`"},
      {"{action: scroll-up, n: 1, n: 2}", "duplicate field `n`"},
      {"batch", "missing field `cmds`"},
      {"command", "missing field `command`"},
      {"rename-task", "missing field `name`"},
      {"add-task", "missing field `cmd`"},
      {"copy-mode-move", "missing field `dir`"},
      {"send-key", "missing field `key`"},
      {"{action: copy-mode-move, dir: up}", "unknown variant `up`, expected one of `Up`, `Right`, `Left`, `Down`"},
      {"{action: scroll-up, unit: page}", "unknown variant `page`, expected one of `line`, `half-screen`, `screen`"},
      {"{action: select-task, index: -1}", "invalid value: integer `-1`, expected an unsigned integer"},
      {"{action: scroll-up, n: -2}", "invalid value: integer `-2`, expected an unsigned integer"},
      {"{action: scroll-up, n: two}", "invalid type: string \"two\", expected an unsigned integer"},
      {"{action: rename-task, name: 5}", "invalid type: integer `5`, expected a string"},
      {"{action: batch, cmds: focus-term}", "invalid type: string \"focus-term\", expected a sequence"},
      {"{action: batch, cmds: [focus-term]}", "invalid type: string \"focus-term\", expected internally tagged enum Action"},
      {"{action: send-key, key: '<x-a>'}", "Wrong key modifier: \"x\""},
      {"{action: command, command: {command: start}}", "missing field `target`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Action"},
      {"{action: 5}", "invalid type: integer `5`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto r = read(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.message) << c.in;
  }
  // The unknown-name message lists the known names; only its start and end are pinned.
  auto unknown = read("toggle-focuss");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with(
      "unknown variant `toggle-focuss`, expected one of `batch`, `show-quit`, `detach`, `down`, `quit`, `command`, "))
      << unknown.error();
  EXPECT_TRUE(unknown.error().ends_with("`copy-mode-copy`, `toggle-keymap-window`, `send-key`")) << unknown.error();
}

TEST(ActionReader, EveryNameReadsBack) {
  // Walks kinds 0 to 39 and checks that each kind's name maps back to that same kind.
  for (int i = 0; i < 40; ++i) {
    Action a = Action::of(static_cast<Action::Kind>(i));
    EXPECT_EQ(action_kind_from_name(a.name_of()), a.kind) << a.name_of();
  }
}

}  // namespace
}  // namespace zurno::config

namespace zurno::config {
namespace {

std::vector<std::string> describe(const KeymapGroup& g) {
  std::vector<std::string> out;
  // Parameters are appended only for the actions that have them: scroll count and unit, select
  // index, move direction and sent key.
  for (const auto& [key, action] : g.bindings()) {
    std::string s = key.fmt() + " " + std::string(action.name_of());
    if (action.kind == Action::Kind::ScrollUp || action.kind == Action::Kind::ScrollDown)
      s += fmt::format(" {} {}", action.n, scroll_unit_name(action.unit));
    if (action.kind == Action::Kind::SelectTask) s += fmt::format(" {}", action.index);
    if (action.kind == Action::Kind::CopyModeMove) s += fmt::format(" {}", move_dir_name(action.dir));
    if (action.kind == Action::Kind::SendKey) s += " " + action.key.fmt();
    out.push_back(s);
  }
  return out;
}

TEST(DefaultKeymap, HoldsTheBuiltInBindingsInOrder) {
  Keymap m = default_keymaps();
  const std::vector<std::string> scroll = {
      "<C-y> scroll-up 3 line", "<C-e> scroll-down 3 line", "<C-u> scroll-up 1 half-screen",
      "<C-d> scroll-down 1 half-screen", "<PageUp> scroll-up 1 screen", "<PageDown> scroll-down 1 screen"};
  std::vector<std::string> tasks = {
      "<C-a> toggle-focus", "<q> show-quit", "<Q> down", "<p> show-commands-menu", "<Down> next-task",
      "<j> next-task", "<Up> prev-task", "<k> prev-task", "<Left> collapse", "<h> collapse", "<Right> expand",
      "<l> expand", "<s> start-task", "<x> stop-task", "<X> kill-task", "<r> restart-task",
      "<R> force-restart-task", "<e> show-rename-task", "<C-c> send-key <C-c>", "<a> show-add-task",
      "<C> duplicate-task", "<d> show-remove-task"};
  // The shared scroll bindings come after the task bindings, followed by zoom, the keymap window
  // and copy mode.
  tasks.insert(tasks.end(), scroll.begin(), scroll.end());
  for (auto s : {"<z> zoom", "<?> toggle-keymap-window", "<v> copy-mode-enter"}) tasks.push_back(s);
  // <M-1> to <M-8> select tasks 0 to 7, since the index is zero-based.
  for (int i = 1; i <= 8; ++i) tasks.push_back(fmt::format("<M-{}> select-task {}", i, i - 1));
  EXPECT_EQ(describe(m.tasks), tasks);
  EXPECT_EQ(describe(m.term), std::vector<std::string>{"<C-a> toggle-focus"});
  std::vector<std::string> copy = {"<C-a> toggle-focus"};
  copy.insert(copy.end(), scroll.begin(), scroll.end());
  for (auto s : {"<Esc> copy-mode-leave", "<v> copy-mode-end", "<c> copy-mode-copy", "<Up> copy-mode-move Up",
                 "<k> copy-mode-move Up", "<Right> copy-mode-move Right", "<l> copy-mode-move Right",
                 "<Down> copy-mode-move Down", "<j> copy-mode-move Down", "<Left> copy-mode-move Left",
                 "<h> copy-mode-move Left"})
    copy.push_back(s);
  EXPECT_EQ(describe(m.term_copy), copy);
}

TEST(DefaultKeymap, RebindingKeepsPlaceAndRemovingKeepsOrder) {
  KeymapGroup g = default_keymaps().term_copy;
  auto key = [](std::string_view k) { return *term::parse_key(k); };
  // <v> is bound to copy-mode-end at position 8 of term_copy (toggle-focus, six scroll bindings,
  // then <Esc>), and rebinding it replaces the action in place.
  g.bind(key("<v>"), Action::of(Action::Kind::Zoom));
  EXPECT_EQ(describe(g).at(8), "<v> zoom");
  // Removing <Esc> at position 7 moves every later binding up by one.
  g.unbind(key("<Esc>"));
  EXPECT_EQ(describe(g).at(7), "<v> zoom");
  // A key that was not bound before is added at the end.
  g.bind(key("<F5>"), Action::of(Action::Kind::Detach));
  EXPECT_EQ(describe(g).back(), "<F5> detach");
  // Unbinding a key that is not bound changes nothing, so one removal and one addition leave the
  // size where it began.
  g.unbind(key("<F6>"));
  EXPECT_EQ(g.bindings().size(), default_keymaps().term_copy.bindings().size());
}

}  // namespace
}  // namespace zurno::config
