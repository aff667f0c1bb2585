/*
 * Runs a searchable menu of console commands as a modal. Items come from a fixed list of actions,
 * filtered by the typed text against each action's name and description; handle_key moves the
 * selection or edits the filter and rebuilds the items, resetting the list view. render draws a
 * rounded box with a filter line and counter, a separator, then the visible items with
 * description, name, the bound Tasks key at the right, and the filter matches highlighted. The
 * list view's rect, stored at render, sets the page size for PageUp and PageDown.
 */
#include "console/modal/commands_menu.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace zurno::console {

namespace {

using Kind = Action::Kind;
using term::KeyCode;
using term::KeyModifiers;

constexpr std::uint8_t kCursorBar = 5;  // a blinking bar
constexpr std::string_view kMarker = "▎";
constexpr Color kAccent = Color::idx(3);
constexpr Color kCounter = Color::idx(8);
constexpr Color kSelectedBg = Color::rgb(100, 100, 100);
constexpr Color kNameColor = Color::rgb(160, 160, 160);
constexpr std::uint16_t kDescriptionWidth = 20;

// The fixed order of the menu; the two scroll entries move half a screen.
std::vector<Action> candidates() {
  std::vector<Action> out;
  for (Kind k : {Kind::Detach, Kind::Quit, Kind::ToggleFocus, Kind::FocusTerm, Kind::Zoom, Kind::ShowCommandsMenu,
                 Kind::NextTask, Kind::PrevTask, Kind::Expand, Kind::Collapse, Kind::StartTask, Kind::StopTask,
                 Kind::KillTask, Kind::VetoTask, Kind::RestartTask, Kind::RestartAll, Kind::DuplicateTask,
                 Kind::ForceRestartTask, Kind::ForceRestartAll, Kind::ShowAddTask, Kind::ShowRenameTask,
                 Kind::ShowRemoveTask, Kind::CloseCurrentModal})
    out.push_back(Action::of(k));
  out.push_back(Action::scroll(Kind::ScrollDown, 1, config::ScrollUnit::HalfScreen));
  out.push_back(Action::scroll(Kind::ScrollUp, 1, config::ScrollUnit::HalfScreen));
  for (Kind k : {Kind::CopyModeEnter, Kind::CopyModeLeave, Kind::CopyModeEnd, Kind::CopyModeCopy})
    out.push_back(Action::of(k));
  return out;
}

// Lowercases ASCII only, so byte offsets match between the text and its lowercased copy.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool plain(const term::Key& k, KeyCode::Kind kind) { return k.mods.empty() && k.code.kind == kind; }
bool ctrl_char(const term::Key& k, char32_t c) {
  return k.mods == KeyModifiers::CONTROL && k.code.kind == KeyCode::Char && k.code.ch() == c;
}

// Writes `text` from `rect`'s left, in `base` style, with every occurrence of `needle` (matched
// in the lowercased text) in `hit` style; returns the columns used.
std::uint16_t put_highlighted(Grid& grid, Rect rect, const std::string& text, const std::string& needle,
                              const Attrs& base, const Attrs& hit) {
  // Offsets found in the lowercased copy are used on the original, so "Restart Task" with needle
  // "task" writes "Restart " in base style and "Task" in hit style.
  std::string low = lower(text);
  std::size_t at = 0;
  Rect r = rect;
  auto put = [&](std::size_t from, std::size_t to, const Attrs& style) {
    if (from >= to || r.width == 0) return;
    Rect used = put_text(grid, r, std::string_view(text).substr(from, to - from), style);
    take_left(r, used.width);
  };
  // An empty needle would match at every offset, so the text is written in one piece.
  if (!needle.empty()) {
    for (std::size_t hit_at = low.find(needle); hit_at != std::string::npos; hit_at = low.find(needle, at)) {
      put(at, hit_at, base);
      put(hit_at, hit_at + needle.size(), hit);
      at = hit_at + needle.size();
    }
  }
  put(at, text.size(), base);
  // Columns used is the width consumed from the rect.
  return static_cast<std::uint16_t>(rect.width - r.width);
}

}  // namespace

// The description is lowercased before searching but the name is searched as it stands; an empty
// filter keeps every candidate.
std::vector<MenuItem> CommandsMenu::items(const std::string& filter) {
  std::string f = lower(filter);
  std::vector<MenuItem> out;
  for (auto& a : candidates()) {
    std::string description = action_description(a);
    std::string name(a.name_of());
    if (name.find(f) == std::string::npos && lower(description).find(f) == std::string::npos) continue;
    out.push_back(MenuItem{std::move(a), std::move(description), std::move(name)});
  }
  return out;
}

CommandsMenu::CommandsMenu() : items_(items("")) {
  view_.len = items_.size();
  view_.margin = 0;
}

ModalOutcome CommandsMenu::handle_key(const term::Key& key) {
  if (plain(key, KeyCode::Enter)) {
    // Enter acts on the selected item; with nothing listed it closes the menu.
    if (view_.len != 0 && view_.selected < items_.size()) return ModalOutcome::act(items_[view_.selected].action);
    return ModalOutcome::close();
  }
  if (plain(key, KeyCode::Up) || ctrl_char(key, 'p')) {
    view_.select_prev();
    return ModalOutcome::ignore();
  }
  if (plain(key, KeyCode::Down) || ctrl_char(key, 'n')) {
    view_.select_next();
    return ModalOutcome::ignore();
  }
  if (plain(key, KeyCode::PageUp)) {
    // A page is the height of the list as last drawn, 0 before the first render.
    view_.select_by(-static_cast<std::int64_t>(view_.rect.height));
    return ModalOutcome::ignore();
  }
  if (plain(key, KeyCode::PageDown)) {
    view_.select_by(view_.rect.height);
    return ModalOutcome::ignore();
  }
  if (plain(key, KeyCode::Esc)) return ModalOutcome::close();
  // Any key the filter input takes rebuilds the items and puts the selection back on the first one
  // at the top.
  if (filter_.handle_key(key)) {
    items_ = items(filter_.text());
    view_.len = items_.size();
    view_.selected = 0;
    view_.scroll = 0;
    view_.follow = true;
  }
  return ModalOutcome::ignore();
}

void CommandsMenu::render(Grid& grid, Rect area, const KeyLookup& keys) {
  Rect box = rect(area);
  TitleStrip strip = draw_border(grid, box, BorderStyle::Rounded);
  // One column is skipped so the title starts one cell right of the corner.
  take_left(strip.rect, 1);
  title_text(grid, strip, " Commands ", Attrs{Color{}, Color{}, Attrs::kBold});
  Rect in = inner(box);
  clear(grid, in, Attrs{});
  if (in.height == 0) return;
  const std::string needle = lower(filter_.text());

  // Filter line: "/ ", the input, the counter at the right end.
  Rect line = in.take_top(1);
  Rect prompt = take_left(line, 2);
  put_text(grid, prompt, "/ ", fg_attrs(kAccent));
  if (!items_.empty()) {
    // Counter is 1-based position over item count, e.g. "3/12".
    std::string counter = fmt::format("{}/{}", view_.selected + 1, items_.size());
    Rect right = line.split_right(static_cast<std::uint16_t>(term::text_width(counter)));
    put_text(grid, right, counter, fg_attrs(kCounter));
  }
  Rect input = line;
  // The input is one column narrower than the room left, keeping a column free between it and the
  // counter.
  input.width = input.width > 0 ? static_cast<std::uint16_t>(input.width - 1) : 0;
  show_cursor(grid, filter_.render(grid, input), kCursorBar);

  // Separator across the whole box.
  if (in.height == 0) return;
  Rect sep = in.take_top(1);
  if (box.width >= 2) {
    // The tees replace the box's side borders on this row so the separator joins them.
    std::string s = "├";
    for (std::uint16_t i = 2; i < box.width; ++i) s += "─";
    s += "┤";
    put_text(grid, Rect{box.x, sep.y, box.width, 1}, s, Attrs{});
  }

  for (const auto& row : view_.visible_rows(in)) {
    const MenuItem& item = items_[row.index];
    Color bg = row.selected ? kSelectedBg : Color{};
    // Only the selected row gets a background and the marker in its first column; the marker sits
    // in the two columns the inset skips.
    if (row.selected) {
      clear(grid, row.rect, Attrs{Color{}, bg, 0});
      put_text(grid, row.rect, kMarker, Attrs{kAccent, bg, 0});
    }
    // Two columns of left gutter and one on the right, then a fixed 20-column description field.
    Rect cells = inset(row.rect, 0, 1, 0, 2);
    Rect desc = take_left(cells, kDescriptionWidth);
    put_highlighted(grid, desc, item.description, needle, Attrs{Color{}, bg, Attrs::kBold},
                    Attrs{kAccent, bg, Attrs::kBold});
    // Only bindings of the Tasks group are shown, right-aligned; the name gets the columns between
    // the description and the key.
    if (auto key = keys.key_for(KeyGroup::Tasks, item.action)) {
      std::string text = key->fmt();
      Rect k = cells.split_right(static_cast<std::uint16_t>(std::min(term::text_width(text), int(cells.width))));
      put_text(grid, k, text, Attrs{kAccent, bg, 0});
    }
    put_highlighted(grid, cells, item.name, needle, Attrs{kNameColor, bg, 0}, Attrs{kAccent, bg, 0});
  }
}

}  // namespace zurno::console
