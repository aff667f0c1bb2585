// Composing one frame of the console into its own screen.
#include "console/frame.hpp"

#include <fmt/format.h>

#include "console/app.hpp"
#include "task/shared_screen.hpp"
#include "term/screen.hpp"

namespace zurno::console {

namespace {

using Kind = Action::Kind;
using StateKind = TaskState::Kind;

constexpr Color kBlack = Color::idx(0);
constexpr Color kDarkRed = Color::idx(1);
constexpr Color kYellow = Color::idx(3);
constexpr Color kDim = Color::idx(8);
constexpr Color kBrightRed = Color::idx(9);
constexpr std::string_view kEllipsis = "…";

// Actions offered in the help row per key group, in display order; one with no bound key is
// skipped.
constexpr Kind kTaskHints[] = {Kind::ToggleFocus, Kind::ShowQuit,    Kind::NextTask,    Kind::PrevTask,
                               Kind::StartTask,   Kind::StopTask,    Kind::RestartTask, Kind::Zoom,
                               Kind::ShowCommandsMenu, Kind::ToggleKeymapWindow};
constexpr Kind kTermHints[] = {Kind::ToggleFocus};
constexpr Kind kCopyHints[] = {Kind::CopyModeEnd, Kind::CopyModeCopy, Kind::CopyModeLeave};
// Tried in order; the first found bound in the Term group is named in the zoom tip.
constexpr Kind kZoomExits[] = {Kind::FocusTerm, Kind::ToggleFocus, Kind::FocusTasks};

// Focused panes get thick borders, the rest plain ones.
BorderStyle look(bool focused) { return focused ? BorderStyle::Thick : BorderStyle::Plain; }

// Writes spans from the rect's left; when they do not all fit, the last usable column shows "…".
void put_cut(Grid& grid, Rect rect, const Line& spans) {
  // When the spans fit, each is written and the rect advanced by the columns it used; otherwise
  // the last column is kept back for the ellipsis.
  if (rect.width == 0) return;
  if (line_width(spans) <= rect.width) {
    for (const auto& s : spans) take_left(rect, put_text(grid, rect, s.text, s.style.value_or(Attrs{})).width);
    return;
  }
  // Spans are written into room, one column narrower than rect, until it runs out.
  Rect room = rect;
  room.width = static_cast<std::uint16_t>(rect.width - 1);
  Attrs last{};
  for (const auto& s : spans) {
    if (room.width == 0) break;
    last = s.style.value_or(Attrs{});
    take_left(room, put_text(grid, room, s.text, last).width);
  }
  // The ellipsis takes the style of the last span that was started, so it matches the text it
  // cuts.
  put_text(grid, Rect{static_cast<std::uint16_t>(rect.x + rect.width - 1), rect.y, 1, 1}, kEllipsis, last);
}

}  // namespace

// Checks run in order: up wins, then a ready timeout during backoff or after exit, then an exit
// code, then plain DOWN.
Badge task_badge(const TaskEntry& t) {
  const TaskState& s = t.state;
  if (is_up(s)) return {" UP ", palette::kGreen};
  const bool ended = s.holds_exit();
  // Colour for non-up states: red if the state counts as failed, blue when it ended with an exit
  // code, grey otherwise.
  Color color = has_failed(s) ? palette::kRed : ended && s.exit.code ? palette::kBlue : palette::kGrey;
  if ((s.kind == StateKind::Backoff || s.kind == StateKind::Exited) && s.exit.ready_timeout)
    return {" NOT READY ", color};
  // A job exiting with code 0 reads DONE and any other code FAILED (code); a non-job shows DOWN
  // (code) whatever the code.
  if (ended && s.exit.code) {
    int code = *s.exit.code;
    if (t.job) return {code == 0 ? std::string(" DONE ") : fmt::format(" FAILED ({}) ", code), color};
    return {fmt::format(" DOWN ({}) ", code), color};
  }
  return {" DOWN ", color};
}

// Red if any task failed, green when all are up, grey otherwise; the text is up over total, e.g. "
// 2/5 ".
Badge group_badge(const GroupEntry& g) {
  Color color = g.failed ? palette::kRed : g.up == g.total ? palette::kGreen : palette::kGrey;
  return {fmt::format(" {}/{} ", g.up, g.total), color};
}

// A label equal to the full path is ignored in favour of the last component.
std::string row_task_name(std::string_view path, const TaskEntry& task) {
  if (task.label && *task.label != path) return *task.label;
  return std::string(kernel::TaskPath::basename(path));
}

// Redraws the whole console into the shared screen's active grid under its write lock; returns
// false only when that lock is not obtained.
bool ConsoleApp::compose_frame() {
  auto guard = screen_.screen()->write();
  // A failed write lock ends the frame with the screen untouched.
  if (!guard) return false;
  term::Screen& screen = *guard;
  Grid& grid = screen.active();
  // Starting from a blank grid and no cursor means each frame is drawn only from current state; a
  // pane sets the cursor again only if it wants one.
  clear_grid(grid, Attrs{});
  grid.cursor_pos.reset();
  auto [rows, cols] = screen.size();
  ConsoleLayout l = layout_of(rows, cols);

  draw_list(grid, l.list);
  draw_pane(grid, l.pane);
  // The help box needs at least 4 x 3 for a border and one text row; failing that, the zoom tip is
  // shown when the layout gives it a row.
  if (l.hints.width >= 4 && l.hints.height >= 3)
    draw_hints(grid, l.hints);
  else if (l.tip.height > 0)
    draw_zoom_tip(grid, l.tip);
  // The modal covers the full screen and takes over the cursor: whatever the pane set is dropped,
  // so only the modal's own cursor shows.
  if (modal_) {
    grid.cursor_pos.reset();
    modal_->render(grid, Rect{0, 0, cols, rows}, *ctx_.keys);
  }
  // Shows the terminal cursor at the position a drawer asked for, and hides it when nothing did.
  if (grid.cursor_pos) {
    grid.pos = *grid.cursor_pos;
    screen.modes &= static_cast<std::uint8_t>(~term::modes::kHideCursor);
  } else {
    screen.modes |= term::modes::kHideCursor;
  }
  return true;
}

// Draws the task list: border and title, then one row per visible entry with indentation, badge at
// the right end and name cut with an ellipsis.
void ConsoleApp::draw_list(Grid& grid, Rect list) {
  const bool focused = focus_ == Focus::Tasks;
  TitleStrip strip = draw_border(grid, list, look(focused));
  // The title is bold only while the list has focus.
  title_text(grid, strip, ctx_.config->tui.sidebar_title, Attrs{Color{}, Color{}, focused ? Attrs::kBold : std::uint8_t(0)});
  // While quitting, a separate red QUITTING tag follows the title after a space.
  if (quitting_) {
    title_text(grid, strip, " ", Attrs{});
    title_text(grid, strip, "QUITTING", Attrs{kBlack, kDarkRed, 0});
  }
  Rect in = inner(list);
  clear(grid, in, Attrs{Color{}, palette::kBackground, 0});
  // Rows are rebuilt on every draw so the list view's length and selection match the tree before
  // visible_rows settles the scroll.
  rebuild_rows();
  const auto& rows = tree_.rows();
  for (const auto& vis : view_.visible_rows(in)) {
    const std::string& path = rows[vis.index]->path;
    const Entry* e = tree_.find(path);
    // A row whose path is no longer in the tree is left as cleared background.
    if (!e) continue;
    Color bg = vis.selected ? palette::kSelection : palette::kBackground;
    Rect row = vis.rect;
    clear(grid, row, Attrs{Color{}, bg, 0});
    std::size_t depth = kernel::path_depth(path);
    // Indent is two columns per level beyond the first plus one margin column: depth 1 gives 1,
    // depth 3 gives 5.
    take_left(row, static_cast<std::uint16_t>(std::min<std::size_t>(2 * (depth ? depth - 1 : 0) + 1, 0xffff)));
    Badge badge = e->task ? task_badge(*e->task) : group_badge(*e->group);
    // The badge is split off the right first, so the name gets only the columns left of it.
    Rect badge_rect = row.split_right(static_cast<std::uint16_t>(std::min<int>(term::text_width(badge.text), row.width)));
    put_text(grid, badge_rect, badge.text, Attrs{badge.color, bg, 0});
    Line name;
    if (e->task) {
      name.push_back(Span{row_task_name(path, *e->task), Attrs{palette::kText, bg, 0}});
    } else {
      name.push_back(Span{std::string(kernel::TaskPath::basename(path)), Attrs{palette::kText, bg, 0}});
      name.push_back(Span{e->group->collapsed ? "/…" : "/", Attrs{palette::kMuted, bg, 0}});
    }
    // Groups show their name plus "/", or "/…" when collapsed, in muted colour.
    put_cut(grid, row, name);
  }
}

// Draws the selected entry's pane: a group summary for a group, or the task's terminal screen
// copied cell by cell.
void ConsoleApp::draw_pane(Grid& grid, Rect pane) {
  // Below 3 x 3 there is no interior to draw.
  if (pane.width < 3 || pane.height < 3) return;
  auto path = selected_path();
  if (!path) return;
  const Entry* e = tree_.find(*path);
  if (!e) return;
  // The pane counts as focused whenever the task list is not.
  const bool focused = focus_ != Focus::Tasks;
  Rect in = inner(pane);
  if (e->group) {
    TitleStrip strip = draw_border(grid, pane, look(focused));
    title_text(grid, strip, *path, Attrs{});
    const GroupEntry& g = *e->group;
    Rect line = in.take_top(1);
    std::string head = fmt::format("{} {}, {} up", g.total, g.total == 1 ? "task" : "tasks", g.up);
    take_left(line, put_text(grid, line, head, Attrs{}).width);
    if (g.failed) put_text(grid, line, fmt::format(", {} failed", g.failed), fg_attrs(kBrightRed));
    in.take_top(1);
    put_text(grid, in, "Start, stop, and restart act on every task in the group.", fg_attrs(kDim));
    return;
  }
  const TaskEntry& t = *e->task;
  // While a copy view exists it is shown instead of the live screen.
  const kernel::ScreenHandle& source = t.copy_view ? t.copy_view : t.screen;
  if (!source) return;
  auto task_screen = source->read();
  // If the screen cannot be read, nothing of the pane is drawn this frame, not even its border.
  if (!task_screen) return;
  TitleStrip strip = draw_border(grid, pane, look(focused));
  title_text(grid, strip, "Terminal", Attrs{});
  if (!task_screen->title.empty()) {
    title_text(grid, strip, " ", Attrs{});
    title_text(grid, strip, task_screen->title, fg_attrs(kDim));
  }
  // Reused across rows as storage view_row may fill, so rows are not allocated one by one.
  std::vector<term::Cell> scratch;
  for (std::uint16_t r = 0; r < in.height; ++r) {
    auto cells = task_screen->view_row(r, scratch);
    for (std::uint16_t c = 0; c < in.width; ++c) {
      term::Cell* dst = grid.cell_mut(static_cast<std::uint16_t>(in.x + c), static_cast<std::uint16_t>(in.y + r));
      if (!dst) break;
      // A wide character in the last column would cover the border: it shows as a blank there.
      const bool fits = c + 1u < in.width || cells.size() <= c || cells[c].width < 2;
      if (c < cells.size() && !cells[c].is_blank() && fits)
        *dst = cells[c];
      else
        dst->set_ascii(' ', c < cells.size() ? cells[c].attrs : Attrs{});
    }
  }
  // The task's cursor is passed through only when the pane is focused and the task itself does not
  // hide it; it is offset into the pane's interior.
  if (focused && (task_screen->modes & term::modes::kHideCursor) == 0) {
    auto [y, x] = task_screen->cursor_position();
    grid.cursor_pos = term::Pos{static_cast<std::uint16_t>(in.x + x), static_cast<std::uint16_t>(in.y + y)};
    grid.cursor_style = task_screen->active().cursor_style;
  }
}

// Draws a bordered Help box whose first interior row lists the current key group's hints as "
// <key: description> " until the row is full.
void ConsoleApp::draw_hints(Grid& grid, Rect hints) {
  TitleStrip strip = draw_border(grid, hints, BorderStyle::Plain);
  title_text(grid, strip, "Help", Attrs{});
  Rect line = inner(hints);
  // Only one row of hints is drawn, however tall the box.
  line.height = std::min<std::uint16_t>(line.height, 1);
  KeyGroup group = keymap_group();
  // Any group other than Tasks or Term uses the copy mode hints.
  std::span<const Kind> list = group == KeyGroup::Tasks  ? std::span<const Kind>(kTaskHints)
                               : group == KeyGroup::Term ? std::span<const Kind>(kTermHints)
                                                         : std::span<const Kind>(kCopyHints);
  for (Kind kind : list) {
    if (line.width == 0) break;
    Action action = Action::of(kind);
    auto key = ctx_.keys->key_for(group, action);
    // Actions with no key bound in this group are left out of the row.
    if (!key) continue;
    std::string body;
    key->write_body(body);
    // Each hint is three runs: " <", the key in yellow, then ": description> "; writing stops as
    // soon as the row is full.
    for (const auto& [text, style] : {std::pair<std::string, Attrs>{" <", Attrs{}}, {body, fg_attrs(kYellow)},
                                      {": " + action_description(action) + "> ", Attrs{}}}) {
      take_left(line, put_text(grid, line, text, style).width);
      if (line.width == 0) break;
    }
  }
}

// Draws a one-row yellow bar naming a key that leaves zoom mode, or saying that none is bound.
void ConsoleApp::draw_zoom_tip(Grid& grid, Rect tip) {
  Attrs style{kBlack, kYellow, 0};
  Rect row{tip.x, tip.y, tip.width, 1};
  clear(grid, row, style);
  std::string text = " No key bound to exit the zoom mode";
  // Only the Term group's bindings are consulted.
  for (Kind kind : kZoomExits) {
    if (auto key = ctx_.keys->key_for(KeyGroup::Term, Action::of(kind))) {
      text = fmt::format(" To exit zoom mode press {}", key->fmt());
      break;
    }
  }
  put_text(grid, row, text, style);
}

}  // namespace zurno::console
