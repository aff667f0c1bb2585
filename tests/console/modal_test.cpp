/*
 * Drives the console's modal dialogs through their two entry points. handle_key turns a parsed key
 * into a ModalOutcome (Act with an Action, Close, Detach or Ignore), and render draws the dialog
 * into a Grid within a screen area, whose box rect() or size() report. The tests cover the quit,
 * remove, add-task and rename dialogs, the TextInput editing keys, and the commands menu's filter,
 * counter, selection and key hints. Keys are written in "<...>" notation and parsed with
 * term::parse_key.
 */
#include <gtest/gtest.h>

#include "config/user_config.hpp"
#include "console/modal/commands_menu.hpp"
#include "console/modal/modal.hpp"

namespace zurno::console {
namespace {

using Kind = Action::Kind;
using OK = ModalOutcome::Kind;

// Dereferences the parse result unchecked, so every key literal passed here must parse.
term::Key key(const char* text) { return *term::parse_key(text); }

// Unlike the drawing tests, blank cells render as spaces here, so expected substrings can include
// padding such as "stop all   ".
std::string row_text(const Grid& g, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = 0; x < g.width(); ++x) {
    const auto* c = g.cell(x, y);
    out += c->is_blank() ? std::string(" ") : std::string(c->text());
  }
  return out;
}

TEST(QuitModal, Keys) {
  using QC = QuitChoices;
  struct Case {
    QC choices;
    const char* key;
    OK kind;
    std::optional<Kind> action;
  };
  // A console in the user's own process can neither leave its tasks running nor save them: `d`
  // is just another key there.
  const Case cases[] = {
      {QC::Runner, "<q>", OK::Act, Kind::Down},   {QC::Runner, "<x>", OK::Act, Kind::Quit},
      {QC::Runner, "<d>", OK::Detach, {}},        {QC::Runner, "<Esc>", OK::Close, {}},
      {QC::Runner, "<C-q>", OK::Ignore, {}},      {QC::Runner, "<C-x>", OK::Ignore, {}},
      {QC::Runner, "<C-d>", OK::Ignore, {}},      {QC::Runner, "<a>", OK::Ignore, {}},
      {QC::StopOnly, "<q>", OK::Act, Kind::Down}, {QC::StopOnly, "<x>", OK::Act, Kind::Quit},
      {QC::StopOnly, "<d>", OK::Ignore, {}},      {QC::StopOnly, "<Esc>", OK::Close, {}},
      {QC::StopOnly, "<C-q>", OK::Ignore, {}},    {QC::StopOnly, "<C-d>", OK::Ignore, {}},
  };
  for (const auto& c : cases) {
    QuitModal m(c.choices);
    auto out = m.handle_key(key(c.key));
    EXPECT_EQ(out.kind, c.kind) << c.key << " stop-only " << (c.choices == QC::StopOnly);
    // Only an Act outcome carries an action to compare.
    if (c.action) {
      EXPECT_EQ(out.action->kind, *c.action) << c.key;
    }
  }
}

TEST(QuitModal, DrawsItsFourLines) {
  Grid g(24, 80, 0);
  // A default-constructed modal draws all four choices, including detach.
  QuitModal m;
  KeyLookup keys;
  m.render(g, Rect{0, 0, 80, 24}, keys);
  // Four choice lines plus two border rows make a 45x6 box, centred at ((80-45)/2, (24-6)/2) =
  // (17, 9), so its lines fall on rows 9 to 14.
  EXPECT_EQ(m.rect(Rect{0, 0, 80, 24}), (Rect{17, 9, 45, 6}));
  EXPECT_NE(row_text(g, 9).find("┏Quit━"), std::string::npos);
  EXPECT_NE(row_text(g, 10).find("┃<q>   - stop all, save for the next start"), std::string::npos);
  EXPECT_NE(row_text(g, 11).find("<x>   - stop all, don't save"), std::string::npos);
  EXPECT_NE(row_text(g, 12).find("<d>   - detach, leave everything running"), std::string::npos);
  EXPECT_NE(row_text(g, 13).find("<Esc> - cancel"), std::string::npos);
}

// Stopping only: two lines, with neither a detach nor any word of saving, since nothing is saved
// by either key.
TEST(QuitModal, StopOnlyDrawsTwoLines) {
  QuitModal m(QuitChoices::StopOnly);
  Grid g(24, 80, 0);
  KeyLookup keys;
  m.render(g, Rect{0, 0, 80, 24}, keys);
  // Two choice lines plus borders make height 4, centred at y (24-4)/2 = 10.
  EXPECT_EQ(m.rect(Rect{0, 0, 80, 24}), (Rect{17, 10, 45, 4}));
  EXPECT_NE(row_text(g, 10).find("┏Quit━"), std::string::npos);
  EXPECT_NE(row_text(g, 11).find("┃<q>   - stop all   "), std::string::npos) << row_text(g, 11);
  EXPECT_NE(row_text(g, 12).find("┃<Esc> - cancel"), std::string::npos) << row_text(g, 12);
  EXPECT_NE(row_text(g, 13).find("┗━"), std::string::npos) << row_text(g, 13);
  // Every grid row is scanned, so none of the removed wording can appear anywhere on screen.
  for (std::uint16_t y = 0; y < 24; ++y) {
    for (const char* word : {"detach", "save", "<x>"})
      EXPECT_EQ(row_text(g, y).find(word), std::string::npos) << word << " in " << row_text(g, y);
  }
}

TEST(RemoveTaskModal, OnlyPlainYConfirms) {
  RemoveTaskModal m(kernel::TaskId{9});
  auto yes = m.handle_key(key("<y>"));
  ASSERT_EQ(yes.kind, OK::Act);
  ASSERT_TRUE(yes.action->command);
  // Plain y produces an Act whose command removes exactly task 9.
  EXPECT_EQ(*yes.action->command,
            command::Command::targeted(command::Command::Verb::Remove, kernel::Target::of_id(kernel::TaskId{9})));
  term::Key shift_y = key("<Y>");
  // The modifier is set by hand, so the case does not depend on whether parse_key marks an
  // upper-case letter as shifted.
  shift_y.mods = term::KeyModifiers::SHIFT;
  EXPECT_EQ(m.handle_key(shift_y).kind, OK::Ignore);
  EXPECT_EQ(m.handle_key(key("<n>")).kind, OK::Close);
  EXPECT_EQ(m.handle_key(key("<Esc>")).kind, OK::Close);
}

TEST(TextDialogs, EnterYieldsTheTextAsTyped) {
  AddTaskModal add;
  // The dialog does not refuse an empty input: Enter still acts, with an empty cmd and no name.
  auto empty = add.handle_key(key("<Enter>"));
  ASSERT_EQ(empty.kind, OK::Act);
  EXPECT_EQ(empty.action->kind, Kind::AddTask);
  EXPECT_EQ(empty.action->cmd, "");
  EXPECT_EQ(empty.action->name, std::nullopt);
  // Editing keys return Ignore while the text builds: "ls", then two Lefts move before "l", and
  // Space inserts there, giving " ls".
  for (const char* k : {"<l>", "<s>", "<Left>", "<Left>", "<Space>"}) EXPECT_EQ(add.handle_key(key(k)).kind, OK::Ignore);
  EXPECT_EQ(add.handle_key(key("<Enter>")).action->cmd, " ls");

  RenameTaskModal rename;
  rename.handle_key(key("<a>"));
  rename.handle_key(key("<b>"));
  auto out = rename.handle_key(key("<Enter>"));
  EXPECT_EQ(out.action->kind, Kind::RenameTask);
  EXPECT_EQ(out.action->name, "ab");
  EXPECT_EQ(rename.handle_key(key("<Esc>")).kind, OK::Close);
}

TEST(RenameTaskModal, LongInputScrollsAndTheCursorSitsOnTheBorder) {
  // 50 characters exceed the 40 columns inside a 42-wide box, so the view scrolls to show the
  // tail.
  RenameTaskModal m(std::string(50, 'x') );
  Grid g(24, 80, 0);
  KeyLookup keys;
  m.render(g, Rect{0, 0, 80, 24}, keys);
  Rect box = m.rect(Rect{0, 0, 80, 24});
  EXPECT_EQ(box.width, 42);
  ASSERT_TRUE(g.cursor_pos);
  // The cursor follows the last visible character. With all 40 inner columns filled, it lands on
  // the right border column, box.x + 41.
  EXPECT_EQ(g.cursor_pos->x, box.x + box.width - 1);
  EXPECT_EQ(g.cursor_pos->y, box.y + 1);
  EXPECT_EQ(row_text(g, box.y + 1).substr(box.x + 1 * 3, 0), "");
  // The inside shows the last 40 characters: all of them 'x', none of the border overwritten.
  EXPECT_EQ(g.cell(box.x + 1, box.y + 1)->text(), "x");
  EXPECT_EQ(g.cell(box.x + 40, box.y + 1)->text(), "x");
  EXPECT_EQ(g.cell(box.x + 41, box.y + 1)->text(), "┃");
}

TEST(AddTaskModal, SizeGrowsWithItsMessage) {
  Rect area{0, 0, 160, 40};
  // The bare dialog is 42 wide and 3 high (one input row between borders), and a message adds a
  // row. A 60-column message widens the box to 62 (60 plus two borders). Thirty "word " pieces
  // make 149 columns once the trailing space is dropped; in a 160-wide area the box stops at 80,
  // so the message wraps into two lines of at most 78 and the height becomes 5. A 50-wide area
  // caps the width at 50.
  EXPECT_EQ(AddTaskModal().size(area).width, 42);
  EXPECT_EQ(AddTaskModal().size(area).height, 3);
  AddTaskModal short_msg("x", std::string("bad"));
  EXPECT_EQ(short_msg.size(area).width, 42);
  EXPECT_EQ(short_msg.size(area).height, 4);
  AddTaskModal wide("x", std::string(60, 'a'));
  EXPECT_EQ(wide.size(area).width, 62);
  EXPECT_EQ(wide.size(area).height, 4);
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word ";
  AddTaskModal wrapped("x", words);
  EXPECT_EQ(wrapped.size(area).width, 80);
  EXPECT_EQ(wrapped.size(area).height, 3 + 2);  // 149 columns wrap into two lines of at most 78
  EXPECT_EQ(wrapped.size(Rect{0, 0, 50, 40}).width, 50);
}

TEST(AddTaskModal, DrawsTheMessageUnderTheInput) {
  // The message goes on the row below the input, in palette colour 9. The cursor sits after "a |
  // b": box.x + 1 + 5 = box.x + 6.
  AddTaskModal m("a | b", std::string("shell syntax"));
  Grid g(24, 80, 0);
  KeyLookup keys;
  m.render(g, Rect{0, 0, 80, 24}, keys);
  Rect box = m.rect(Rect{0, 0, 80, 24});
  EXPECT_NE(row_text(g, box.y).find("┌Add task"), std::string::npos);
  EXPECT_NE(row_text(g, box.y + 1).find("a | b"), std::string::npos);
  EXPECT_NE(row_text(g, box.y + 2).find("shell syntax"), std::string::npos);
  EXPECT_EQ(g.cell(box.x + 1, box.y + 2)->attrs.fg, term::Color::idx(9));
  EXPECT_EQ(g.cursor_pos, (term::Pos{static_cast<std::uint16_t>(box.x + 6), static_cast<std::uint16_t>(box.y + 1)}));
}

TEST(TextInput, Edits) {
  struct Case {
    const char* name;
    std::string start;
    std::vector<const char*> keys;
    std::string text;
    std::size_t cursor;
  };
  // A TextInput starts with its cursor at the end of its text ("ac", Left, b gives "abc" at 2).
  // C-Left steps back to word starts (11, then 8, then 4), and C-Right goes to the start of the
  // next word (8). C-w and M-BS delete the word before the cursor but keep the space. C-Del from
  // the start deletes "foo" and keeps the space. Edits that have nothing to act on do nothing.
  const Case cases[] = {
      {"insert at the cursor", "ac", {"<Left>", "<b>"}, "abc", 2},
      {"home and end", "abc", {"<Home>", "<x>", "<C-e>", "<y>"}, "xabcy", 5},
      {"ctrl-a, ctrl-b, ctrl-f", "abc", {"<C-a>", "<C-f>", "<C-f>", "<C-b>"}, "abc", 1},
      {"backspace and delete", "abcd", {"<BS>", "<Home>", "<Del>"}, "bc", 0},
      {"ctrl-h deletes back", "ab", {"<C-h>"}, "a", 1},
      {"word left and right", "foo bar baz", {"<C-Left>", "<C-Left>", "<C-Right>"}, "foo bar baz", 8},
      {"delete word back", "foo bar", {"<C-w>"}, "foo ", 4},
      {"meta-backspace", "foo bar", {"<M-BS>"}, "foo ", 4},
      {"delete word forward", "foo bar", {"<Home>", "<C-Del>"}, " bar", 0},
      {"clear", "foo", {"<C-u>"}, "", 0},
      {"kill to end", "foo bar", {"<Home>", "<Right>", "<C-k>"}, "f", 1},
      {"left at the start stays", "", {"<Left>", "<BS>"}, "", 0},
      {"unknown keys do nothing", "a", {"<F5>", "<C-z>"}, "a", 1},
  };
  for (const auto& c : cases) {
    TextInput in(c.start);
    for (const char* k : c.keys) {
      auto parsed = term::parse_key(k);
      // Parsing is checked here instead of going through key(), so a bad key name fails its case
      // rather than dereferencing an empty result.
      ASSERT_TRUE(parsed) << c.name << " " << k;
      in.handle_key(*parsed);
    }
    EXPECT_EQ(in.text(), c.text) << c.name;
    EXPECT_EQ(in.cursor(), c.cursor) << c.name;
  }
}

TEST(CommandsMenu, Filter) {
  // The unfiltered menu has 29 items. Filtering ignores case and matches more than the item name:
  // "stop" also finds "quit".
  EXPECT_EQ(CommandsMenu::items("").size(), 29u);
  auto names = [](const std::string& f) {
    std::vector<std::string> out;
    for (const auto& i : CommandsMenu::items(f)) out.push_back(i.name);
    return out;
  };
  EXPECT_EQ(names("stop"), (std::vector<std::string>{"quit", "stop-task", "veto-task"}));
  EXPECT_EQ(names("STOP"), names("stop"));
  EXPECT_TRUE(names("no such thing").empty());
  // Item 23 scrolls down by one half screen.
  EXPECT_EQ(CommandsMenu::items("")[23].action, Action::scroll(Kind::ScrollDown, 1, config::ScrollUnit::HalfScreen));
}

TEST(CommandsMenu, KeysAndCounter) {
  CommandsMenu m;
  KeyLookup keys = build_key_lookup(config::default_keymaps());
  Grid g(40, 160, 0);
  m.render(g, Rect{0, 0, 160, 40}, keys);
  Rect box = m.rect(Rect{0, 0, 160, 40});
  // The first inner row holds the counter "selected/total", followed by a separator row; items
  // begin on the third inner row with their description and name.
  EXPECT_NE(row_text(g, box.y + 1).find("1/29"), std::string::npos);
  EXPECT_EQ(g.cursor_style, 5);
  EXPECT_NE(row_text(g, box.y + 2).find("├──"), std::string::npos);
  // Each item shows its description, name and task-list key.
  EXPECT_NE(row_text(g, box.y + 3).find("Detach"), std::string::npos);
  EXPECT_NE(row_text(g, box.y + 3).find("detach"), std::string::npos);

  // Up from the first item wraps to the last (28), and C-n from the last wraps to 0. PageDown
  // moves by the list's visible height, and further PageDowns stop at 28 instead of wrapping.
  // Enter acts with the selected item's action.
  m.handle_key(key("<Up>"));
  EXPECT_EQ(m.view().selected, 28u);
  m.handle_key(key("<C-n>"));
  EXPECT_EQ(m.view().selected, 0u);
  m.handle_key(key("<PageDown>"));
  EXPECT_EQ(m.view().selected, std::size_t(m.view().rect.height));
  for (int i = 0; i < 3; ++i) m.handle_key(key("<PageDown>"));
  EXPECT_EQ(m.view().selected, 28u);
  auto enter = m.handle_key(key("<Enter>"));
  EXPECT_EQ(enter.kind, OK::Act);
  EXPECT_EQ(enter.action->kind, Kind::CopyModeCopy);

  // Typing "stop" filters to 3 items and puts the selection back at 0, and the counter follows
  // after a fresh render.
  for (const char* k : {"<s>", "<t>", "<o>", "<p>"}) m.handle_key(key(k));
  EXPECT_EQ(m.shown().size(), 3u);
  EXPECT_EQ(m.view().selected, 0u);
  m.render(g, Rect{0, 0, 160, 40}, keys);
  EXPECT_NE(row_text(g, box.y + 1).find("1/3"), std::string::npos);
  // "stopz" matches nothing: no counter is drawn, and Enter closes instead of acting.
  m.handle_key(key("<z>"));
  EXPECT_TRUE(m.shown().empty());
  m.render(g, Rect{0, 0, 160, 40}, keys);
  EXPECT_EQ(row_text(g, box.y + 1).find("/0"), std::string::npos);
  EXPECT_EQ(m.handle_key(key("<Enter>")).kind, OK::Close);
}

}  // namespace
}  // namespace zurno::console
