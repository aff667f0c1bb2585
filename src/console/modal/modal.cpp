/*
 * Key handling, sizing and drawing for the quit, remove, rename and add-task modals. Each
 * handle_key turns a key into a ModalOutcome: ignore, close, detach, or an Action for the console
 * to carry out. The two input dialogs share one routine that submits on Enter, closes on Esc and
 * passes every other key to their TextInput. Each render draws its border, title and cleared
 * inside with frame_box and writes its text in the inner rect; the input dialogs end by placing
 * the grid's cursor where their TextInput reports it.
 */
#include "console/modal/modal.hpp"

#include <algorithm>
#include <span>

#include "command/command.hpp"
#include "kernel/target.hpp"

namespace zurno::console {

namespace {

using term::KeyCode;
using Kind = Action::Kind;

// Only plain character keys can match; modifiers are checked by the callers.
bool is_char(const term::Key& k, char32_t c) { return k.code.kind == KeyCode::Char && k.code.ch() == c; }

// Border, title and a cleared inside; returns the inner rect.
Rect frame_box(Grid& grid, Rect box, BorderStyle style, std::string_view title) {
  TitleStrip strip = draw_border(grid, box, style);
  // A title is drawn only when non-empty, so passing "" gives a bare border, as the remove dialog
  // does.
  if (!title.empty()) title_text(grid, strip, title, Attrs{});
  Rect in = inner(box);
  // Clearing the inside keeps whatever was drawn under the box from showing through.
  clear(grid, in, Attrs{});
  return in;
}

// Enter submits the text as typed, Esc closes, every other key edits the input.
template <class Submit>
ModalOutcome input_dialog_key(TextInput& input, const term::Key& key, Submit submit) {
  // Only unmodified Enter and Esc are taken here; with any modifier they reach the input like
  // other keys. Submitting leaves the input's text as it is.
  if (key.mods.empty() && key.code.kind == KeyCode::Enter) return ModalOutcome::act(submit(input.text()));
  if (key.mods.empty() && key.code.kind == KeyCode::Esc) return ModalOutcome::close();
  input.handle_key(key);
  // An edit reports Ignore whether or not it changed the text.
  return ModalOutcome::ignore();
}

constexpr Attrs kMessageStyle = Attrs{Color::idx(9), Color{}, 0};

}  // namespace

void show_cursor(Grid& grid, term::Pos pos, std::uint8_t style) {
  grid.cursor_pos = pos;
  grid.cursor_style = style;
}

namespace {

std::span<const std::string_view> quit_lines(QuitChoices choices) {
  static constexpr std::string_view kRunner[] = {
      "<q>   - stop all, save for the next start",
      "<x>   - stop all, don't save",
      "<d>   - detach, leave everything running",
      "<Esc> - cancel",
  };
  // Nothing is saved here, so `x` would offer what `q` does: it still stops, unlisted.
  static constexpr std::string_view kStopOnly[] = {
      "<q>   - stop all",
      "<Esc> - cancel",
  };
  // The chosen array's length also sets the modal's height in size().
  if (choices == QuitChoices::StopOnly) return kStopOnly;
  return kRunner;
}

}  // namespace

ModalOutcome QuitModal::handle_key(const term::Key& key) {
  // Any modifier, Shift included, makes the key ignored, so a modified Esc doesn't close either.
  if (!key.mods.empty()) return ModalOutcome::ignore();
  if (is_char(key, 'q')) return ModalOutcome::act(Action::of(Kind::Down));
  if (is_char(key, 'x')) return ModalOutcome::act(Action::of(Kind::Quit));
  // Under StopOnly, `d` falls through to Ignore.
  if (is_char(key, 'd') && choices_ == QuitChoices::Runner) return ModalOutcome::detach();
  if (key.code.kind == KeyCode::Esc) return ModalOutcome::close();
  return ModalOutcome::ignore();
}

ModalSize QuitModal::size(Rect) const {
  // The extra two rows are the top and bottom border: Runner's four lines give a height of 6,
  // StopOnly's two give 4.
  return {45, static_cast<std::uint16_t>(quit_lines(choices_).size() + 2)};  // a line a row inside the border
}

void QuitModal::render(Grid& grid, Rect area, const KeyLookup&) {
  Rect in = frame_box(grid, rect(area), BorderStyle::Thick, "Quit");
  auto lines = quit_lines(choices_);
  auto rows = rows_of(in);
  // Lines beyond the inner rows are dropped when the box is too short.
  for (std::size_t i = 0; i < rows.size() && i < lines.size(); ++i) put_text(grid, rows[i], lines[i], Attrs{});
}

ModalOutcome RemoveTaskModal::handle_key(const term::Key& key) {
  if (!key.mods.empty()) return ModalOutcome::ignore();
  // The command targets the id captured at construction, not whatever is selected when `y` is
  // pressed.
  if (is_char(key, 'y'))
    return ModalOutcome::act(
        Action::run(command::Command::targeted(command::Command::Verb::Remove, kernel::Target::of_id(task_))));
  if (is_char(key, 'n') || key.code.kind == KeyCode::Esc) return ModalOutcome::close();
  return ModalOutcome::ignore();
}

void RemoveTaskModal::render(Grid& grid, Rect area, const KeyLookup&) {
  Rect in = frame_box(grid, rect(area), BorderStyle::Thick, "");
  put_text(grid, in, "Remove task? (y/n)", Attrs{});
}

ModalOutcome RenameTaskModal::handle_key(const term::Key& key) {
  return input_dialog_key(input_, key, [](std::string text) {
    Action a = Action::of(Kind::RenameTask);
    a.name = std::move(text);
    return a;
  });
}

void RenameTaskModal::render(Grid& grid, Rect area, const KeyLookup&) {
  Rect in = frame_box(grid, rect(area), BorderStyle::Thick, "Rename task");
  show_cursor(grid, input_.render(grid, in));
}

ModalOutcome AddTaskModal::handle_key(const term::Key& key) {
  return input_dialog_key(input_, key, [](std::string text) {
    Action a = Action::of(Kind::AddTask);
    a.cmd = std::move(text);
    return a;
  });
}

ModalSize AddTaskModal::size(Rect area) const {
  // Without a message the box holds a border and one input row.
  if (!message_) return {42, 3};
  std::size_t m = static_cast<std::size_t>(term::text_width(*message_));
  // Wide enough for the message plus its border, at least 42, at most 80 and at most the area: a
  // 100-column message in a 120-wide area gives 80, an inner width of 78.
  std::size_t w = std::min<std::size_t>({std::max<std::size_t>(m + 2, 42), 80, area.width});
  // Keeps the subtraction from wrapping when the area is under two columns wide.
  std::size_t inner_w = w >= 2 ? w - 2 : 0;
  std::size_t lines = wrap_spans(Line{Span{*message_, std::nullopt}}, inner_w, {}, {}).size();
  // Three rows are the two borders and the input line; each wrapped message line adds one, capped
  // to fit the 16-bit height.
  return {static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(std::min<std::size_t>(3 + lines, 0xffff))};
}

void AddTaskModal::render(Grid& grid, Rect area, const KeyLookup&) {
  Rect in = frame_box(grid, rect(area), BorderStyle::Plain, "Add task");
  term::Pos cursor = input_.render(grid, in);
  if (message_) {
    auto lines = wrap_spans(Line{Span{*message_, std::nullopt}}, in.width, {}, {});
    auto rows = rows_of(in);
    // Row 0 holds the input, so message lines start at row 1 and stop at the last inner row.
    for (std::size_t i = 0; i < lines.size() && i + 1 < rows.size(); ++i) {
      std::string text;
      // Wrapped spans are joined back into plain text because the whole message is drawn in one
      // style.
      for (const auto& s : lines[i]) text += s.text;
      put_text(grid, rows[i + 1], text, kMessageStyle);
    }
  }
  show_cursor(grid, cursor);
}

}  // namespace zurno::console
