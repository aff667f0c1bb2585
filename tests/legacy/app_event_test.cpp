/*
 * Checks reading of legacy app events from YAML-style text. Each event kind is read by name and by
 * index, converted to a config Action, written back out and read again. The event table has to be
 * in kind-index order, because the test compares each row's position with the parsed kind. Further
 * cases cover particular conversions (quit, force-quit, scroll, add, remove, select) and the exact
 * messages for bad input.
 */
#include "legacy/app_event.hpp"

#include <gtest/gtest.h>

namespace zurno::legacy {
namespace {

using config::Action;
using AK = Action::Kind;

struct EventCase {
  std::string text;  // the event written by hand
  // Each row holds the hand-written event text and the Action kind it must convert to.
  AK action;         // the kind of action it becomes
};

// All 38 events, in index order, each with its fields.
const std::vector<EventCase>& all_events() {
  static const std::vector<EventCase> cases = {
      {"{c: batch, cmds: [{c: zoom}, {c: next-proc}]}", AK::Batch},
      {"{c: quit-or-ask}", AK::ShowQuit},
      {"{c: quit}", AK::Down},
      {"{c: force-quit}", AK::Command},
      {"{c: toggle-focus}", AK::ToggleFocus},
      {"{c: focus-procs}", AK::FocusTasks},
      {"{c: focus-term}", AK::FocusTerm},
      {"{c: zoom}", AK::Zoom},
      {"{c: show-commands-menu}", AK::ShowCommandsMenu},
      {"{c: next-proc}", AK::NextTask},
      {"{c: prev-proc}", AK::PrevTask},
      {"{c: select-proc, index: 2}", AK::SelectTask},
      {"{c: start-proc}", AK::StartTask},
      {"{c: term-proc}", AK::StopTask},
      {"{c: kill-proc}", AK::KillTask},
      {"{c: restart-proc}", AK::RestartTask},
      {"{c: restart-all}", AK::RestartAll},
      {"{c: rename-proc, name: \"new: name\"}", AK::RenameTask},
      {"{c: force-restart-proc}", AK::ForceRestartTask},
      {"{c: force-restart-all}", AK::ForceRestartAll},
      {"{c: show-add-proc}", AK::ShowAddTask},
      {"{c: show-rename-proc}", AK::ShowRenameTask},
      {"{c: add-proc, cmd: 'echo \"hi\"', name: '123'}", AK::AddTask},
      {"{c: duplicate-proc}", AK::DuplicateTask},
      {"{c: show-remove-proc}", AK::ShowRemoveTask},
      {"{c: remove-proc, id: 7}", AK::Command},
      {"{c: close-current-modal}", AK::CloseCurrentModal},
      {"{c: scroll-down-lines, n: 4}", AK::ScrollDown},
      {"{c: scroll-up-lines, n: 3}", AK::ScrollUp},
      {"{c: scroll-down}", AK::ScrollDown},
      {"{c: scroll-up}", AK::ScrollUp},
      {"{c: copy-mode-enter}", AK::CopyModeEnter},
      {"{c: copy-mode-leave}", AK::CopyModeLeave},
      {"{c: copy-mode-move, dir: Left}", AK::CopyModeMove},
      {"{c: copy-mode-end}", AK::CopyModeEnd},
      {"{c: copy-mode-copy}", AK::CopyModeCopy},
      {"{c: toggle-keymap-window}", AK::ToggleKeymapWindow},
      {"{c: send-key, key: <C-a>}", AK::SendKey},
  };
  return cases;
}

TEST(AppEvent, EveryEventReadsByNameAndIndexWritesAndReadsBack) {
  // The table must hold exactly one row per event kind.
  ASSERT_EQ(all_events().size(), AppEvent::kCount);
  for (size_t i = 0; i < all_events().size(); ++i) {
    const auto& c = all_events()[i];
    SCOPED_TRACE(c.text);
    auto by_name = parse_app_event(c.text);
    ASSERT_TRUE(by_name) << by_name.error();
    EXPECT_EQ(static_cast<size_t>(by_name->kind), i);
    EXPECT_EQ(app_event_to_action(*by_name).kind, c.action);

    // The same event with `c` given as its index.
    std::string by_index_text = c.text;
    std::string name(by_name->name_of());
    // Replaces 'c: <name>' with 'c: <index>'. For example '{c: zoom}', row 7, becomes '{c: 7}'.
    // find takes the first match, which for 'batch' is the outer event, not a nested one.
    by_index_text.replace(by_index_text.find("c: " + name), 3 + name.size(), "c: " + std::to_string(i));
    auto by_index = parse_app_event(by_index_text);
    ASSERT_TRUE(by_index) << by_index.error();
    EXPECT_EQ(*by_index, *by_name);

    std::string written = by_name->serialize();
    EXPECT_TRUE(written.starts_with("{c: " + name)) << written;
    auto again = parse_app_event(written);
    ASSERT_TRUE(again) << written << ": " << again.error();
    EXPECT_EQ(*again, *by_name) << written;
  }
}

TEST(AppEvent, Conversions) {
  auto action = [](std::string_view text) {
    auto e = parse_app_event(text);
    EXPECT_TRUE(e) << e.error();
    return app_event_to_action(*e);
  };
  // The legacy quit is down, not quit; index 2 is the same event.
  EXPECT_EQ(action("{c: quit}"), Action::of(AK::Down));
  // Index 2 reads as the same legacy quit event.
  EXPECT_EQ(action("{c: 2}"), Action::of(AK::Down));

  using command::Command;
  std::vector<Command> steps;
  // force-quit turns into a batch command: kill every task matching '**', then down.
  steps.push_back(Command::targeted(Command::Verb::Kill, kernel::Target::glob("**")));
  steps.push_back(Command::plain(Command::Verb::Down));
  EXPECT_EQ(action("{c: force-quit}"), Action::run(Command::batch(std::move(steps))));

  Action batch = Action::of(AK::Batch);
  batch.cmds = {Action::of(AK::Zoom), Action::of(AK::NextTask)};
  EXPECT_EQ(action("{c: batch, cmds: [{c: zoom}, {c: next-proc}]}"), batch);

  // Without a count, scroll-up moves by one half screen. The '-lines' form moves by n lines.
  EXPECT_EQ(action("{c: scroll-up}"), Action::scroll(AK::ScrollUp, 1, config::ScrollUnit::HalfScreen));
  EXPECT_EQ(action("{c: scroll-up-lines, n: 3}"), Action::scroll(AK::ScrollUp, 3, config::ScrollUnit::Line));

  Action add = action("{c: add-proc, cmd: make}");
  EXPECT_EQ(add.kind, AK::AddTask);
  EXPECT_EQ(add.cmd, "make");
  EXPECT_EQ(add.name, std::nullopt);
  // An explicit null name reads the same as leaving the name out.
  EXPECT_EQ(action("{c: add-proc, cmd: make, name: null}"), add);

  EXPECT_EQ(action("{c: remove-proc, id: 7}"),
            Action::run(Command::targeted(Command::Verb::Remove, kernel::Target::of_id(kernel::TaskId{7}))));
  EXPECT_EQ(action("{c: select-proc, index: 2}"), Action::select_task(2));
  EXPECT_EQ(action("{c: copy-mode-move, dir: 3}"), Action::copy_move(config::MoveDir::Down));
  Action rename = action("{c: rename-proc, name: web}");
  EXPECT_EQ(rename.name, "web");
  // Extra keys beside a field-less event are ignored.
  EXPECT_EQ(action("{c: zoom, index: 5, what: ever}"), Action::of(AK::Zoom));
}

TEST(AppEvent, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Index 38 is out of range because the valid indices are 0 to 37. Empty text reads as null.
  const std::vector<Case> cases = {
      {"{c: batch}", "missing field `cmds`"},
      {"{index: 1}", "missing field `c`"},
      {"{c: select-proc, index: -1}", "invalid value: integer `-1`, expected u64"},
      {"{c: select-proc, index: 1.5}", "invalid type: floating point `1.5`, expected u64"},
      {"{c: select-proc}", "missing field `index`"},
      {"{c: rename-proc, name: a, name: b}", "duplicate field `name`"},
      {"{c: 38}", "invalid value: integer `38`, expected variant index 0 <= i < 38"},
      {"{c: [quit]}", "invalid type: sequence, expected variant identifier"},
      {"[quit]", "invalid type: sequence, expected internally tagged enum AppEvent"},
      {"", "invalid type: null, expected internally tagged enum AppEvent"},
      {"{c: copy-mode-move, dir: up}", "unknown variant `up`, expected one of `Up`, `Right`, `Left`, `Down`"},
  };
  for (const auto& c : cases) {
    auto e = parse_app_event(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error(), c.error) << c.text;
  }
  auto unknown = parse_app_event("{c: jump}");
  ASSERT_FALSE(unknown);
  // Only the start and the end of the long list of names are checked.
  EXPECT_TRUE(unknown.error().starts_with("unknown variant `jump`, expected one of `batch`, `quit-or-ask`, `quit`"))
      << unknown.error();
  EXPECT_TRUE(unknown.error().ends_with("`toggle-keymap-window`, `send-key`")) << unknown.error();

  auto bad_key = parse_app_event("{c: send-key, key: <Nope>}");
  ASSERT_FALSE(bad_key);
  // A bad key in send-key is refused with parse_key's own full message.
  EXPECT_EQ(bad_key.error(), term::parse_key("<Nope>").error().full());
  // Two documents are one too many.
  EXPECT_FALSE(parse_app_event("c: quit\n---\nc: zoom\n"));
  // A batch refuses a bad element, whatever its depth.
  EXPECT_FALSE(parse_app_event("{c: batch, cmds: [{c: batch, cmds: [{c: nope}]}]}"));
}

}  // namespace
}  // namespace zurno::legacy
