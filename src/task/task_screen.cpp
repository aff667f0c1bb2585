/*
 * Sits between a task's child process and the viewers of its screen. `feed` parses output into the
 * shared screen under its write lock, turns the terminal's replies into child input, sends Bell
 * and Changed notices to viewers and forwards each raw chunk to output subscribers. `handle_input`
 * dispatches viewer arrivals and departures, keys, mouse, paste, resizes and copy-mode commands.
 * Every handler appends what the child must receive to the caller's `out` vector. The screen's
 * size follows the smallest attached viewer. Copy mode freezes a copy of the screen and draws it,
 * with the selection highlighted, into a separate view that viewers receive through a CopyView
 * notice. The file also holds the JSON form of screen commands, the encoding of mouse reports and
 * the extraction of selected text.
 */
#include "task/task_screen.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <climits>
#include <cstdint>

#include <fmt/format.h>

#include "json/strict_json.hpp"

namespace zurno::kernel {

namespace {

using term::Attrs;
using term::Color;
using term::MouseEncoding;
using term::MouseEventKind;
using term::MouseMode;

// Copy-mode selection: black on cyan; the " COPY " label: black on bright yellow.
constexpr Attrs kSelectionAttrs{Color::idx(0), Color::idx(6), 0};
constexpr Attrs kLabelAttrs{Color::idx(0), Color::idx(11), 0};

// Passed to the lenient object reader as the name of what is being read.
constexpr std::string_view kScreenCommandEnum = "internally tagged enum ScreenCommand";

// The order must match the `CopyDir` enumerators, because the conversions below go from enum value
// to index and back.
constexpr std::array<std::string_view, 4> kCopyDirNames = {"up", "down", "left", "right"};
// Used only to list the valid names when a unit is unknown; the parsing itself is done by
// `config::scroll_unit_from_name`.
constexpr std::array<std::string_view, 3> kScrollUnitNames = {"line", "half-screen", "screen"};

std::uint16_t at_least_one(std::uint16_t v) { return v == 0 ? 1 : v; }

}  // namespace

// Ids start at 1 and go up by one per call from any thread; relaxed ordering is enough because
// only uniqueness is needed.
std::uint64_t next_viewer_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Each dimension is clamped on its own, so 0 columns becomes 1 and an oversized row count becomes
// `kMaxRows`.
ScreenSize clamp_viewer_size(std::uint16_t cols, std::uint16_t rows) {
  return ScreenSize{std::clamp<std::uint16_t>(cols, 1, kMaxCols), std::clamp<std::uint16_t>(rows, 1, kMaxRows)};
}

std::string_view copy_dir_name(CopyDir dir) { return kCopyDirNames[static_cast<std::size_t>(dir)]; }

std::optional<CopyDir> copy_dir_from_name(std::string_view name) {
  auto it = std::find(kCopyDirNames.begin(), kCopyDirNames.end(), name);
  if (it == kCopyDirNames.end()) return std::nullopt;
  return static_cast<CopyDir>(it - kCopyDirNames.begin());
}

// ---- Screen commands on the wire. ----

namespace {

using Json = nlohmann::ordered_json;

// `delta` must fit in int32 and `unit` must be one of the scroll unit names; anything else is an
// error.
Result<ScreenCommand::Variant> read_scroll(const json::ObjectReader& r) {
  auto delta = TRY(r.field<std::int32_t>("delta"));
  auto unit = TRY(r.field<std::string>("unit"));
  auto u = config::scroll_unit_from_name(unit);
  if (!u) return fail(json::unknown_variant(unit, kScrollUnitNames));
  return ScreenCommand::Scroll{delta, *u};
}

Result<ScreenCommand::Variant> read_copy_move(const json::ObjectReader& r) {
  auto dir = TRY(r.field<std::string>("dir"));
  auto d = copy_dir_from_name(dir);
  if (!d) return fail(json::unknown_variant(dir, kCopyDirNames));
  return ScreenCommand::CopyMove{*d};
}

// For commands that carry no fields: any other fields in the object are not read.
template <class T>
Result<ScreenCommand::Variant> read_unit(const json::ObjectReader&) {
  return T{};
}

// One row per command, in variant order.
struct CommandRow {
  std::string_view name;
  Result<ScreenCommand::Variant> (*read)(const json::ObjectReader&);
};
// Must follow the alternative order of `ScreenCommand::Variant`, because `to_json` looks up the
// name by `v.index()`.
constexpr std::array<CommandRow, 6> kCommands = {{
    {"scroll", read_scroll},
    {"copy-enter", read_unit<ScreenCommand::CopyEnter>},
    {"copy-leave", read_unit<ScreenCommand::CopyLeave>},
    {"copy-move", read_copy_move},
    {"copy-select", read_unit<ScreenCommand::CopySelect>},
    {"copy-yank", read_unit<ScreenCommand::CopyYank>},
}};
// Lists the same names as `kCommands`, for the unknown-variant error; the two must stay in step.
constexpr std::array<std::string_view, 6> kCommandNames = {"scroll",    "copy-enter",  "copy-leave",
                                                           "copy-move", "copy-select", "copy-yank"};

}  // namespace

// Reads `command` first, then hands the same reader to the matching row's reader for that
// command's own fields.
Result<ScreenCommand> ScreenCommand::from_json(const Json& value) {
  auto r = TRY(json::ObjectReader::open_lenient(value, kScreenCommandEnum));
  auto name = TRY(r.field<std::string>("command"));
  for (const auto& row : kCommands) {
    if (row.name != name) continue;
    return ScreenCommand{TRY(row.read(r))};
  }
  return fail(json::unknown_variant(name, kCommandNames));
}

// Only `Scroll` and `CopyMove` add fields beside `command`.
Json ScreenCommand::to_json() const {
  Json out = Json::object();
  out["command"] = kCommands[v.index()].name;
  if (const auto* s = std::get_if<Scroll>(&v)) {
    out["delta"] = s->delta;
    out["unit"] = config::scroll_unit_name(s->unit);
  } else if (const auto* m = std::get_if<CopyMove>(&v)) {
    out["dir"] = copy_dir_name(m->dir);
  }
  return out;
}

ScreenInput ScreenInput::from_command(ScreenCommand command) {
  // Each command alternative becomes the ScreenInput alternative of the same type, so ScreenInput
  // must be constructible from every one of them.
  return std::visit([](auto c) { return ScreenInput{std::move(c)}; }, std::move(command.v));
}

// ---- Mouse reports. ----

std::optional<std::string> encode_mouse(const term::MouseEvent& event, MouseMode mode, MouseEncoding encoding) {
  using K = MouseEventKind;
  const K::Kind kind = event.kind.kind;
  const bool release = kind == K::Up, drag = kind == K::Drag, move = kind == K::Moved;
  // Filters events by the mode the program asked for: Press passes only presses and wheel events,
  // PressRelease adds releases, ButtonMotion adds drags, and AnyMotion also passes plain moves.
  switch (mode) {
    case MouseMode::None: return std::nullopt;
    case MouseMode::Press:
      if (release || drag || move) return std::nullopt;
      break;
    case MouseMode::PressRelease:
      if (drag || move) return std::nullopt;
      break;
    case MouseMode::ButtonMotion:
      if (move) return std::nullopt;
      break;
    case MouseMode::AnyMotion: break;
  }
  int button = 0;
  switch (event.kind.button) {
    case term::MouseButton::Left: button = 0; break;
    case term::MouseButton::Middle: button = 1; break;
    case term::MouseButton::Right: button = 2; break;
  }
  int code = 0;
  switch (kind) {
    case K::Down: code = button; break;
    // Outside SGR a release can't name its button and reports 3; SGR keeps the button and marks
    // the release with a final 'm'.
    case K::Up: code = encoding == MouseEncoding::Sgr ? button : 3; break;
    // A drag is its button plus 32; a plain move is 35, which is 32 plus the no-button code 3.
    // Wheel events are 64 to 67.
    case K::Drag: code = 32 + button; break;
    case K::Moved: code = 35; break;
    case K::ScrollUp: code = 64; break;
    case K::ScrollDown: code = 65; break;
    case K::ScrollLeft: code = 66; break;
    case K::ScrollRight: code = 67; break;
  }
  // The press-only mode (X10) reports no modifiers.
  if (mode != MouseMode::Press) {
    // The modifier bits are Shift +4, Alt +8 and Ctrl +16; for example, Ctrl with a left press
    // gives 16.
    if (event.mods.contains(term::KeyModifiers::SHIFT)) code += 4;
    if (event.mods.contains(term::KeyModifiers::ALT)) code += 8;
    if (event.mods.contains(term::KeyModifiers::CONTROL)) code += 16;
  }

  std::string out;
  switch (encoding) {
    case MouseEncoding::Sgr:
      // Decimal fields with 1-based coordinates; a left press in the top-left cell gives ESC [ < 0
      // ; 1 ; 1 M.
      out = fmt::format("\x1b[<{};{};{}{}", code, event.x + 1, event.y + 1, release ? 'm' : 'M');
      break;
    case MouseEncoding::Utf8: {
      out = "\x1b[M";
      out += static_cast<char>(32 + code);
      for (std::uint32_t c : {std::uint32_t{event.x}, std::uint32_t{event.y}}) {
        // The offset is 32 plus one for 1-based coordinates, capped at 2047, the largest value two
        // UTF-8 bytes can carry. For example, x = 100 gives 133, sent as 0xC2 0x85.
        std::uint32_t v = std::min<std::uint32_t>(c + 33, 2047);
        if (v < 0x80) {
          out += static_cast<char>(v);
        } else {
          out += static_cast<char>(0xC0 | (v >> 6));
          out += static_cast<char>(0x80 | (v & 0x3F));
        }
      }
      break;
    }
    case MouseEncoding::Default:
      out = "\x1b[M";
      out += static_cast<char>(32 + code);
      // One byte per coordinate, capped at 255, so every column from 222 on reports the same
      // value.
      out += static_cast<char>(std::min<std::uint32_t>(event.x + 33u, 255));
      out += static_cast<char>(std::min<std::uint32_t>(event.y + 33u, 255));
      break;
  }
  return out;
}

// ---- Yank text. ----

std::string selection_text(const term::Screen& frozen, CopyPos a, CopyPos b) {
  // The two ends are put in CopyPos order, whichever the selection began from; `end.col` is
  // included in the text.
  const auto [start, end] = std::minmax(a, b);
  const term::Grid& g = frozen.active();
  // Copy row r is grid row (history rows + r); above the oldest row kept there is nothing.
  const std::int64_t history = static_cast<std::int64_t>(g.scrollback_rows());
  // If the start lies above the oldest history row still held, nothing at all is returned.
  if (history + start.row < 0) return {};
  std::string out;
  std::vector<term::Cell> scratch;
  for (std::int64_t r = start.row; r <= end.row; ++r) {
    const auto index = static_cast<std::size_t>(history + r);
    auto cells = g.row_cells(index, scratch);
    const std::size_t first = r == start.row ? static_cast<std::size_t>(std::max(start.col, 0)) : 0;
    const std::size_t stop =
        r == end.row ? std::min(static_cast<std::size_t>(std::max(end.col, -1) + 1), cells.size()) : cells.size();
    // Blank cells become spaces only when text follows them, so trailing blanks are dropped:
    // "a␣␣b␣␣" gives "a  b".
    std::size_t text_end = first;
    for (std::size_t c = first; c < stop; ++c) {
      if (c > 0 && cells[c - 1].width == 2) continue;  // the right half of a wide character
      const term::Cell& cell = cells[c];
      if (cell.is_blank()) continue;
      if (c > text_end) out.append(c - text_end, ' ');
      out += cell.text();
      text_end = c + (cell.width == 2 ? 2 : 1);
    }
    // A wrapped row runs on into the next one: no line break between them.
    if (r != end.row && !g.row_wrapped(index)) out += '\n';
  }
  return out;
}

// ---- The task screen. ----

TaskScreen::TaskScreen(ScreenHandle screen, TaskId task, std::uint64_t mouse_scroll_speed)
    : screen_(std::move(screen)), task_(task), mouse_scroll_speed_(mouse_scroll_speed == 0 ? 1 : mouse_scroll_speed) {
  // With a poisoned lock, `size_` keeps its default until the first fit. A zero dimension counts
  // as 1.
  if (auto s = screen_->read()) {
    auto [rows, cols] = s->size();
    size_ = ScreenSize{at_least_one(cols), at_least_one(rows)};
  }
}

asio::awaitable<void> TaskScreen::feed(std::string_view chunk, std::vector<ChildInput>& out) {
  // The write lock is held only while the chunk is parsed; the replies the parse produces land in
  // `replies_`.
  if (auto s = screen_->write()) s->feed(chunk, replies_);
  // The Bell notice goes out before the Changed notice that follows every chunk.
  if (std::ranges::any_of(replies_, [](const auto& r) { return r.kind == term::ScreenReply::Kind::Bell; }))
    send_all(ViewerMsg{ViewerMsg::Bell{}});
  notify_viewers();
  for (const auto& reply : replies_) {
    auto bytes = reply.bytes();
    if (!bytes.empty()) out.push_back(ChildInput{ChildInput::Bytes{std::move(bytes)}});
  }
  // Cleared so the next chunk's replies start from empty.
  replies_.clear();
  if (!outputs_.empty()) {
    // The chunk is copied once and shared by every subscriber.
    auto shared = std::make_shared<const std::string>(chunk);
    // A gone subscriber stays listed; its owner removes it by id. (An index loop with a named
    // item: g++ 12 mishandles structured bindings and temporaries across co_await.)
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      OutputItem item{OutputItem::Chunk{shared}};
      // Without a wait when there is room: most chunks cost no trip through the event loop.
      if (!outputs_[i].second.try_send(item) && !outputs_[i].second.is_closed())
        co_await outputs_[i].second.send(std::move(item));
    }
  }
  // `send_all` may have dropped viewers, which sets the flag checked here.
  update_size_if_dirty(out);
}

std::uint64_t TaskScreen::add_output(OutputSender sender) {
  // Ids only ever go up, so an id is never reused within one TaskScreen.
  std::uint64_t id = next_output_id_++;
  outputs_.emplace_back(id, std::move(sender));
  return id;
}

void TaskScreen::remove_output(std::uint64_t id) {
  // An unknown id changes nothing.
  std::erase_if(outputs_, [id](const auto& o) { return o.first == id; });
}

// Decides whether `next` can merge with the notice already queued, so a slow viewer's queue does
// not grow. Attached and Changed both mean repaint, so either one absorbs the other and the queued
// notice stays. Otherwise a notice of the same kind replaces the queued one, while different kinds
// return false and both are kept.
bool absorb_notice(ViewerMsg& queued, ViewerMsg& next) {
  auto repaint = [](const ViewerMsg& m) {
    return std::holds_alternative<ViewerMsg::Attached>(m.v) || std::holds_alternative<ViewerMsg::Changed>(m.v);
  };
  if (repaint(queued) && repaint(next)) return true;
  if (queued.v.index() != next.v.index()) return false;
  // One channel may serve several screens (the console views every task): views are per task.
  auto* view = std::get_if<ViewerMsg::CopyView>(&queued.v);
  if (view && view->task != std::get<ViewerMsg::CopyView>(next.v).task) return false;
  queued = std::move(next);
  return true;
}

void TaskScreen::send_all(const ViewerMsg& msg) {
  // A viewer whose `tell` fails is removed, and the flag makes the next refit account for it.
  std::erase_if(viewers_, [&](const Viewer& v) {
    if (v.tell(msg)) return false;
    viewers_changed_ = true;
    return true;
  });
}

void TaskScreen::notify_viewers() { send_all(ViewerMsg{ViewerMsg::Changed{}}); }

void TaskScreen::send_copy_view() {
  // A null view tells viewers that copy mode is over for this task.
  send_all(ViewerMsg{ViewerMsg::CopyView{task_, copy_ ? copy_->view : nullptr}});
}

// Rows and columns are each the minimum over all viewers and may come from different viewers:
// 120x40 and 80x50 give 80x40. With no viewers, the current size is kept. Only a real change
// resizes the screen and tells the child, and the result says whether that happened.
bool TaskScreen::fit_to_viewers(std::vector<ChildInput>& out) {
  ScreenSize target = size_;
  if (!viewers_.empty()) {
    target.cols = std::ranges::min(viewers_, {}, [](const Viewer& v) { return v.size.cols; }).size.cols;
    target.rows = std::ranges::min(viewers_, {}, [](const Viewer& v) { return v.size.rows; }).size.rows;
    target = clamp_viewer_size(target.cols, target.rows);
  }
  target = ScreenSize{at_least_one(target.cols), at_least_one(target.rows)};
  if (target == size_) return false;
  size_ = target;
  if (auto s = screen_->write()) s->resize(size_.rows, size_.cols);
  out.push_back(ChildInput{ChildInput::Resize{size_.cols, size_.rows}});
  return true;
}

void TaskScreen::update_size(std::vector<ChildInput>& out) {
  if (!fit_to_viewers(out)) return;
  // The copy view is drawn again at the new size before viewers are told to repaint.
  if (copy_) render_copy_mode();
  notify_viewers();
}

void TaskScreen::update_size_if_dirty(std::vector<ChildInput>& out) {
  // Clearing the flag first means one refit covers every drop since the last one.
  if (!viewers_changed_) return;
  viewers_changed_ = false;
  update_size(out);
}

void TaskScreen::handle_input(ScreenInput input, std::vector<ChildInput>& out) {
  using In = ScreenInput;
  std::visit(
      [&](auto& in) {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, In::AddViewer>) {
          const std::uint64_t id = in.viewer.id;
          // A viewer arriving with an id that is already listed replaces the old entry instead of
          // adding a second one.
          std::erase_if(viewers_, [id](const Viewer& v) { return v.id == id; });
          viewers_.push_back(std::move(in.viewer));
          const bool changed = fit_to_viewers(out);
          if (changed && copy_) render_copy_mode();
          // A viewer gone already is dropped by the next notification.
          const Viewer& added = viewers_.back();
          // Only the new viewer gets Attached and the current copy view; the others hear of it
          // only through Changed, and only if the size changed.
          added.tell(ViewerMsg{ViewerMsg::Attached{}});
          if (copy_) added.tell(ViewerMsg{ViewerMsg::CopyView{task_, copy_->view}});
          if (changed) notify_viewers();
        } else if constexpr (std::is_same_v<T, In::RemoveViewer>) {
          std::erase_if(viewers_, [&](const Viewer& v) { return v.id == in.id; });
          // Removing an unknown id still runs a refit, which changes nothing when the size is
          // unchanged.
          update_size(out);
        } else if constexpr (std::is_same_v<T, In::Input>) {
          handle_event(in.event, in.from, out);
        } else if constexpr (std::is_same_v<T, In::CopyEnter>) {
          // The view is drawn before it is announced, so viewers never receive an empty one.
          if (enter_copy_mode()) {
            render_copy_mode();
            send_copy_view();
          }
        } else if constexpr (std::is_same_v<T, In::CopyLeave>) {
          leave_copy_mode();
        } else if constexpr (std::is_same_v<T, In::CopyMove>) {
          copy_move(in.dir);
        } else if constexpr (std::is_same_v<T, In::CopySelect>) {
          copy_select();
        } else if constexpr (std::is_same_v<T, In::Scroll>) {
          scroll(in.delta, in.unit);
        } else {
          static_assert(std::is_same_v<T, In::CopyYank>);
          yank_selection();
        }
      },
      input.v);
  // Picks up viewers dropped by any notice sent above.
  update_size_if_dirty(out);
}

void TaskScreen::handle_event(const term::TermEvent& event, std::uint64_t from, std::vector<ChildInput>& out) {
  if (const auto* key = std::get_if<term::Key>(&event)) {
    // A release is never typed: the press was.
    if (key->kind == term::KeyEventKind::Release) return;
    // In copy mode keys drive the selection, and none of them reach the child.
    if (copy_)
      handle_copy_key(*key);
    else
      out.push_back(ChildInput{ChildInput::Key{*key}});
  } else if (const auto* mouse = std::get_if<term::MouseEvent>(&event)) {
    handle_mouse(*mouse, out);
  } else if (const auto* paste = std::get_if<term::Paste>(&event)) {
    // A paste during copy mode is dropped.
    if (!copy_) out.push_back(ChildInput{ChildInput::Paste{paste->text}});
  } else if (const auto* resize = std::get_if<term::Resize>(&event)) {
    // Only the viewer that sent the event gets its size updated; an unknown sender changes none,
    // but the refit still runs.
    for (Viewer& v : viewers_) {
      if (v.id == from) {
        v.size = ScreenSize{resize->cols, resize->rows};
        break;
      }
    }
    update_size(out);
    // Drawn and announced again even when the size stayed the same.
    if (copy_) {
      render_copy_mode();
      notify_viewers();
    }
  }
  // Focus changes mean nothing to the child here.
}

void TaskScreen::handle_copy_key(const term::Key& key) {
  // A key with any modifier does nothing in copy mode.
  if (!key.mods.empty()) return;
  using C = term::KeyCode;
  const C code = key.code;
  const char32_t ch = code.kind == C::Char ? code.ch() : 0;
  if (code.kind == C::Enter || ch == U'y') {
    yank_selection();
  } else if (code.kind == C::Esc) {
    leave_copy_mode();
  } else if (code.kind == C::Up || ch == U'k') {
    copy_move(CopyDir::Up);
  } else if (code.kind == C::Down || ch == U'j') {
    copy_move(CopyDir::Down);
  } else if (code.kind == C::Left || ch == U'h') {
    copy_move(CopyDir::Left);
  } else if (code.kind == C::Right || ch == U'l') {
    copy_move(CopyDir::Right);
  } else if (ch == U' ' || ch == U'v') {
    copy_select();
  }
}

void TaskScreen::handle_mouse(const term::MouseEvent& event, std::vector<ChildInput>& out) {
  MouseMode mode = MouseMode::None;
  MouseEncoding encoding = MouseEncoding::Default;
  // With a poisoned lock the mode stays None and the event is handled locally.
  if (auto s = screen_->read()) {
    mode = s->mouse_mode;
    encoding = s->mouse_encoding;
  }
  // Once the program has asked for mouse reports, every event goes to it, even those the mode
  // filters out and that encode to nothing.
  if (mode != MouseMode::None) {
    if (auto bytes = encode_mouse(event, mode, encoding)) out.push_back(ChildInput{ChildInput::Bytes{std::move(*bytes)}});
    return;
  }
  own_mouse(event);
}

CopyPos TaskScreen::copy_pos_of(std::uint16_t y, std::uint16_t x) const {
  // A view row becomes a copy row by subtracting the scrollback offset: view row 0 at offset 5 is
  // copy row -5, inside the history. Outside copy mode the offset is 0.
  const auto k = copy_ ? static_cast<std::int64_t>(copy_->frozen.active().scrollback_offset) : 0;
  return CopyPos{static_cast<std::int32_t>(y - k), x};
}

// The program asked for no mouse: a left drag selects in copy mode, the wheel scrolls.
void TaskScreen::own_mouse(const term::MouseEvent& event) {
  using K = MouseEventKind;
  const bool left = event.kind.button == term::MouseButton::Left;
  switch (event.kind.kind) {
    case K::Down:
      if (!left) return;
      // The press point is kept so that a later drag can anchor the selection there.
      press_ = std::pair{event.y, event.x};
      if (copy_) {
        copy_->cursor = copy_pos_of(event.y, event.x);
        copy_->selection_end.reset();
        render_copy_mode();
        notify_viewers();
      }
      return;
    case K::Up: press_.reset(); return;
    case K::Drag: {
      if (!left) return;
      bool entered = false;
      // The first left drag outside copy mode enters it, anchored at the press point, or at the
      // drag point when no press was seen.
      if (!copy_ && enter_copy_mode()) {
        entered = true;
        auto [y, x] = press_.value_or(std::pair{event.y, event.x});
        copy_->cursor = copy_pos_of(y, x);
        copy_->selection_end.reset();
      }
      if (!copy_) return;
      copy_->selection_end = copy_pos_of(event.y, event.x);
      render_copy_mode();
      if (entered)
        send_copy_view();
      else
        notify_viewers();
      return;
    }
    case K::ScrollUp:
      // Capped at INT64_MAX so the cast to a signed count can't overflow.
      scroll_lines(static_cast<std::int64_t>(std::min<std::uint64_t>(mouse_scroll_speed_, INT64_MAX)));
      return;
    case K::ScrollDown:
      scroll_lines(-static_cast<std::int64_t>(std::min<std::uint64_t>(mouse_scroll_speed_, INT64_MAX)));
      return;
    case K::Moved:
    case K::ScrollLeft:
    case K::ScrollRight: return;
  }
}

void TaskScreen::scroll(std::int32_t delta, ScrollUnit unit) {
  std::int64_t factor = 1;
  switch (unit) {
    case ScrollUnit::Line: factor = 1; break;
    // With 24 rows, a half screen is 12 lines and a screen is 23, which keeps one line of overlap.
    // Both are at least 1.
    case ScrollUnit::HalfScreen: factor = std::max(size_.rows / 2, 1); break;
    case ScrollUnit::Screen: factor = size_.rows <= 1 ? 1 : size_.rows - 1; break;
  }
  // |delta| < 2^31 and factor < 2^16: the product fits in 64 bits.
  scroll_lines(std::int64_t{delta} * factor);
}

void TaskScreen::scroll_lines(std::int64_t n) {
  auto move = [n](term::Screen& s) {
    if (n >= 0)
      s.scroll_view_up(static_cast<std::size_t>(n));
    else
      s.scroll_view_down(static_cast<std::size_t>(-(n + 1)) + 1);
  };
  // In copy mode only the frozen copy scrolls, and the live screen is left where it is.
  if (copy_) {
    move(copy_->frozen);
    render_copy_mode();
  } else if (auto s = screen_->write()) {
    move(*s);
  }
  notify_viewers();
}

std::optional<ScreenHandle> TaskScreen::enter_copy_mode() {
  // Returns empty when copy mode is already on or the screen's lock is poisoned.
  if (copy_) return std::nullopt;
  std::optional<term::Screen> frozen;
  if (auto s = screen_->read()) frozen.emplace(*s);
  if (!frozen) return std::nullopt;
  // The cursor starts in column 0 of the frozen screen's bottom row.
  const std::int32_t rows = std::max<std::int32_t>(frozen->size().first, 1);
  // The view has no scrollback of its own, because all history is read from the frozen copy.
  auto view = SharedScreen::make(at_least_one(size_.rows), at_least_one(size_.cols), 0);
  copy_.emplace(CopyMode{std::move(*frozen), CopyPos{rows - 1, 0}, std::nullopt, view});
  return view;
}

void TaskScreen::leave_copy_mode() {
  if (!copy_) return;
  copy_.reset();
  // The frozen copy and its view are dropped, and viewers get a null view.
  send_copy_view();
}

void TaskScreen::copy_move(CopyDir dir) {
  if (!copy_) return;
  // Once a selection has started, moves go to its moving end; before that they move the cursor.
  CopyPos& p = copy_->selection_end ? *copy_->selection_end : copy_->cursor;
  const term::Grid& g = copy_->frozen.active();
  // The history's capacity, not what it holds: moving up is never stopped short by a young screen.
  const auto history = static_cast<std::int64_t>(g.scrollback_len());
  switch (dir) {
    case CopyDir::Up:
      if (p.row > -history) --p.row;
      break;
    case CopyDir::Down:
      // Down and Right stop at the grid's last row and column.
      if (p.row + 1 < g.height()) ++p.row;
      break;
    case CopyDir::Left:
      if (p.col > 0) --p.col;
      break;
    case CopyDir::Right:
      if (p.col + 1 < g.width()) ++p.col;
      break;
  }
  render_copy_mode();
  notify_viewers();
}

void TaskScreen::copy_select() {
  if (!copy_) return;
  // Only the first select anchors the end at the cursor; later selects keep the selection as it
  // is.
  if (!copy_->selection_end) copy_->selection_end = copy_->cursor;
  render_copy_mode();
  notify_viewers();
}

void TaskScreen::yank_selection() {
  if (!copy_) return;
  // With no selection nothing is sent, and copy mode is simply left.
  if (copy_->selection_end) {
    std::string text = selection_text(copy_->frozen, copy_->cursor, *copy_->selection_end);
    send_all(ViewerMsg{ViewerMsg::Yank{std::move(text)}});
  }
  leave_copy_mode();
}

void TaskScreen::render_copy_mode() {
  if (!copy_) return;
  auto view = copy_->view->write();
  // A poisoned view lock leaves the view undrawn.
  if (!view) return;
  const std::uint16_t rows = at_least_one(size_.rows), cols = at_least_one(size_.cols);
  view->resize(rows, cols);
  term::Grid& g = view->active();
  // Cleared first so cells beyond the frozen rows show nothing stale.
  term::clear_grid(g, Attrs{});

  const term::Screen& frozen = copy_->frozen;
  const auto k = static_cast<std::int64_t>(frozen.active().scrollback_offset);
  const CopyPos moving = copy_->selection_end.value_or(copy_->cursor);
  const auto [start, end] = std::minmax(copy_->cursor, moving);

  std::vector<term::Cell> scratch;
  for (std::uint16_t r = 0; r < rows; ++r) {
    auto cells = frozen.view_row(r, scratch);
    const auto copy_row = static_cast<std::int32_t>(r - k);
    const std::size_t n = std::min<std::size_t>(cols, cells.size());
    for (std::size_t c = 0; c < n; ++c) {
      term::Cell cell = cells[c];
      // Blank cells get a space so that the selection colour also shows on empty cells.
      if (cell.is_blank()) cell.set_text(" ", cell.attrs);
      const CopyPos here{copy_row, static_cast<std::int32_t>(c)};
      // The range between cursor and moving end is inclusive, as in `selection_text`.
      if (start <= here && here <= end) cell.attrs = kSelectionAttrs;
      *g.cell_mut(static_cast<std::uint16_t>(c), r) = cell;
    }
  }

  // Shows how far back the view is: at offset 12 the label is " COPY -12 ", drawn right-aligned on
  // the top row and cut to the view's width.
  const std::string label = k == 0 ? std::string(" COPY ") : fmt::format(" COPY -{} ", k);
  const auto width = static_cast<std::uint16_t>(std::min<std::size_t>(label.size(), cols));
  g.put_str(term::Rect{static_cast<std::uint16_t>(cols - width), 0, width, 1}, label, kLabelAttrs);

  // The cursor is placed on the moving end only when that cell is visible in the view.
  const std::int64_t view_row = moving.row + k;
  if (view_row >= 0 && view_row < rows && moving.col >= 0 && moving.col < cols)
    g.move_to(static_cast<std::uint16_t>(moving.col), static_cast<std::uint16_t>(view_row));
}

}  // namespace zurno::kernel
