/*
 * Checks the console's action layer: action_description turns an Action into its help text, Action
 * compares and hashes by value through ActionHash, and a KeyLookup built from a config::Keymap
 * maps keys to actions per KeyGroup and actions back to keys. Each case builds actions through
 * Action's factory functions and parses keys from their text form.
 */
#include <gtest/gtest.h>

#include "config/user_config.hpp"
#include "console/action_text.hpp"
#include "console/key_lookup.hpp"

namespace zurno::console {
namespace {

using Kind = Action::Kind;
using command::Command;
using Verb = Command::Verb;

// The parse result is dereferenced without a check, so only key spellings that term::parse_key
// accepts belong here.
term::Key key(const char* text) { return *term::parse_key(text); }

// Scroll texts show the count only for the Line unit: a count of 2 with the Screen unit still
// reads "Scroll down screen". Run actions print the command in its structured form, including
// nested targets and batches.
TEST(ActionDescription, Table) {
  Action rename = Action::of(Kind::RenameTask);
  rename.name = "api";
  Action add = Action::of(Kind::AddTask);
  add.cmd = "npm run dev";
  struct Case {
    Action action;
    std::string text;
  };
  const Case cases[] = {
      {Action::of(Kind::Batch), "Send multiple events"},
      {Action::of(Kind::ShowQuit), "Quit"},
      {Action::of(Kind::Quit), "Stop the runner without saving"},
      {Action::of(Kind::ShowCommandsMenu), "All commands"},
      {Action::of(Kind::VetoTask), "Veto (stopped until started)"},
      {Action::select_task(0), "Select task #0"},
      {rename, "Rename to \"api\""},
      {add, "New task `npm run dev`"},
      {Action::scroll(Kind::ScrollUp, 1, config::ScrollUnit::Line), "Scroll up 1 line"},
      {Action::scroll(Kind::ScrollDown, 3, config::ScrollUnit::Line), "Scroll down 3 lines"},
      {Action::scroll(Kind::ScrollUp, 1, config::ScrollUnit::HalfScreen), "Scroll up half screen"},
      {Action::scroll(Kind::ScrollDown, 2, config::ScrollUnit::Screen), "Scroll down screen"},
      {Action::copy_move(config::MoveDir::Left), "Move selection cursor Left"},
      {Action::send_key(key("<C-c>")), "Send <C-c> key"},
      {Action::of(Kind::ToggleKeymapWindow), "Toggle help"},
      {Action::run(Command::plain(Verb::Down)), "Run Down"},
      {Action::run(Command::targeted(Verb::Start, kernel::Target::of_id(kernel::TaskId{3}))),
       "Run Start { target: Id(3) }"},
      {Action::run(Command::named(Verb::Rename, kernel::Target::glob("web"), "x")),
       "Run Rename { target: Select { runner: None, space: One(\"\"), selector: Glob(\"web\") }, name: \"x\" }"},
      {Action::run(Command::batch({Command::plain(Verb::Up), Command::plain(Verb::Quit)})),
       "Run Batch { commands: [Up, Quit] }"},
  };
  for (const auto& c : cases) EXPECT_EQ(action_description(c.action), c.text);
}

TEST(ActionDescription, EveryActionHasOne) {
  // Each integer from 0 to 39 is cast to Kind and must describe to a non-empty string; the
  // streamed k names the value that failed.
  for (int k = 0; k < 40; ++k) EXPECT_FALSE(action_description(Action::of(static_cast<Kind>(k))).empty()) << k;
}

TEST(ActionEquality, IsStructuralAndHashesAlike) {
  auto a = Action::scroll(Kind::ScrollUp, 3, config::ScrollUnit::Line);
  auto b = Action::scroll(Kind::ScrollUp, 3, config::ScrollUnit::Line);
  EXPECT_EQ(a, b);
  // Equal actions must also hash equally for ActionHash-keyed containers to find them; the count,
  // the direction and a command's glob target all take part in equality.
  EXPECT_EQ(ActionHash{}(a), ActionHash{}(b));
  EXPECT_NE(a, Action::scroll(Kind::ScrollUp, 4, config::ScrollUnit::Line));
  EXPECT_NE(a, Action::scroll(Kind::ScrollDown, 3, config::ScrollUnit::Line));
  auto c1 = Action::run(Command::targeted(Verb::Start, kernel::Target::glob("web")));
  auto c2 = Action::run(Command::targeted(Verb::Start, kernel::Target::glob("web")));
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(ActionHash{}(c1), ActionHash{}(c2));
  EXPECT_NE(c1, Action::run(Command::targeted(Verb::Start, kernel::Target::glob("db"))));
}

// Two keys bound to one action in the same group both resolve to it, but key_for reports the one
// bound last, <j>. Bindings are kept per group, so the Term group sees neither key nor action.
TEST(KeyLookup, LastBoundKeyIsShownAndEveryKeyWorks) {
  config::Keymap map;
  map.tasks.bind(key("<Down>"), Action::of(Kind::NextTask));
  map.tasks.bind(key("<j>"), Action::of(Kind::NextTask));
  map.term.bind(key("<C-a>"), Action::of(Kind::ToggleFocus));
  KeyLookup k = build_key_lookup(map);
  ASSERT_NE(k.action_for(KeyGroup::Tasks, key("<Down>")), nullptr);
  EXPECT_EQ(*k.action_for(KeyGroup::Tasks, key("<j>")), Action::of(Kind::NextTask));
  EXPECT_EQ(k.key_for(KeyGroup::Tasks, Action::of(Kind::NextTask)), key("<j>"));
  EXPECT_EQ(k.key_for(KeyGroup::Term, Action::of(Kind::NextTask)), std::nullopt);
  EXPECT_EQ(k.action_for(KeyGroup::Term, key("<j>")), nullptr);
}

// A Repeat event with NUM_LOCK set still finds the <q> binding, so lookup ignores the event kind
// and state, while a different modifier such as Ctrl gives no match.
TEST(KeyLookup, KindAndStateOfTheEventAreIgnored) {
  KeyLookup k = build_key_lookup(config::default_keymaps());
  term::Key repeat = key("<q>");
  repeat.kind = term::KeyEventKind::Repeat;
  repeat.state = term::KeyEventState::NUM_LOCK;
  ASSERT_NE(k.action_for(KeyGroup::Tasks, repeat), nullptr);
  EXPECT_EQ(*k.action_for(KeyGroup::Tasks, repeat), Action::of(Kind::ShowQuit));
  EXPECT_EQ(k.action_for(KeyGroup::Tasks, key("<C-q>")), nullptr);
}

// Binding a key that already has an action overwrites that action instead of keeping both.
TEST(KeyLookup, RebindingAKeyReplacesItsAction) {
  KeyLookup k;
  k.bind(KeyGroup::Tasks, key("<x>"), Action::of(Kind::StopTask));
  k.bind(KeyGroup::Tasks, key("<x>"), Action::of(Kind::KillTask));
  EXPECT_EQ(*k.action_for(KeyGroup::Tasks, key("<x>")), Action::of(Kind::KillTask));
}

}  // namespace
}  // namespace zurno::console
