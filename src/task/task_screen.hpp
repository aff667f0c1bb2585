#pragma once
// A task's terminal screen as its viewers see it: the live screen (shared behind its lock), the
// viewers and the size they agree on, scrolling of the view, copy mode with its selection and
// yank, the answers the screen owes the child, the translation of viewers' keys, mouse and pastes
// into `ChildInput`, and the child's raw output handed to output subscribers (the task's log).
//
// Ownership and threads: one `TaskScreen` belongs to one task (a process task or the console) and
// only that task's coroutine calls it, one operation at a time; it is not locked. What it shares
// is the live screen and, in copy mode, the copy view: both are `SharedScreen`s that viewers read
// under their read locks while the task screen takes the write lock to change them. No lock is
// held across a suspension. Viewer channels are unbounded, so telling viewers never waits; only
// `feed` waits, on the bounded channels of output subscribers (a slow subscriber holds the task
// back, as a slow log file should).
//
// Nothing here fails or logs: a poisoned screen lock makes the work that needs it a no-op, and a
// viewer whose channel is gone is dropped.
//
// Unlike xterm and tmux on purpose: a key release is never typed into the child (a client that
// reports releases would otherwise type every key twice), and viewer sizes are clamped to
// kMaxCols x kMaxRows so that no client can make the runner allocate a huge grid.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/action.hpp"
#include "error/error.hpp"
#include "kernel/kernel_message.hpp"
#include "task/shared_screen.hpp"
#include "kernel/task_path.hpp"
#include "runtime/channel.hpp"
#include "term/event.hpp"
#include "term/key.hpp"
#include "term/screen.hpp"

namespace zurno::kernel {

using config::ScrollUnit;

// The size a screen takes from its viewers; each dimension is at least 1.
struct ScreenSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool operator==(const ScreenSize&) const = default;
};

// The largest viewer size a task screen takes: larger reports are cut to these.
inline constexpr std::uint16_t kMaxCols = 1024;
inline constexpr std::uint16_t kMaxRows = 512;
// A viewer's reported size as the task screen counts it: 0 becomes 1, above the maxima the maxima.
ScreenSize clamp_viewer_size(std::uint16_t cols, std::uint16_t rows);

// A viewer id unique in this process: one counter, from 1, serves attach sessions and the console.
std::uint64_t next_viewer_id();

// What a task screen tells a viewer. `Attached` and `Changed` ask for a new frame.
struct ViewerMsg {
  struct Attached {};
  struct Changed {};
  struct Bell {};
  // Copy mode began (`view` set: show it in place of the live screen) or ended (`view` null).
  struct CopyView {
    TaskId task;
    ScreenHandle view;
  };
  // The yanked text; each viewer gets its own copy.
  struct Yank {
    std::string text;
  };
  using Variant = std::variant<Attached, Changed, Bell, CopyView, Yank>;
  Variant v;
};

// One attached observer.
struct Viewer {
  rt::Sender<ViewerMsg> sender;
  std::uint64_t id = 0;  // chosen by the viewer, unique within one task screen
  ScreenSize size;

  // Each returns whether the viewer is still there.
  bool notify() const { return sender.send(ViewerMsg{ViewerMsg::Changed{}}); }
  bool bell() const { return sender.send(ViewerMsg{ViewerMsg::Bell{}}); }
};

// What travels in an output subscriber's channel (a task logger's, for one).
struct OutputItem {
  // One chunk of the child's output exactly as read, shared by all subscribers.
  struct Chunk {
    std::shared_ptr<const std::string> bytes;
  };
  // Answered (or dropped) once everything sent before it is written.
  struct Flush {
    rt::ReplySender<bool> ack;
  };
  using Variant = std::variant<Chunk, Flush>;
  Variant v;
};
inline constexpr std::size_t kOutputCapacity = 256;
using OutputSender = rt::BoundedSender<OutputItem>;

// The direction of a copy-mode move; "up", "down", "left", "right" on the wire.
enum class CopyDir : std::uint8_t { Up, Down, Left, Right };
std::string_view copy_dir_name(CopyDir dir);
std::optional<CopyDir> copy_dir_from_name(std::string_view name);

// A command that acts on an attached screen: the params of a client's `screen` event, JSON
// tagged by "command". Unknown fields are ignored; a missing required field or an unknown
// command is an error.
struct ScreenCommand {
  // Positive goes back into the scrollback, negative toward the live screen.
  struct Scroll {
    std::int32_t delta = 0;
    ScrollUnit unit = ScrollUnit::Line;
    bool operator==(const Scroll&) const = default;
  };
  struct CopyEnter {
    bool operator==(const CopyEnter&) const = default;
  };
  struct CopyLeave {
    bool operator==(const CopyLeave&) const = default;
  };
  struct CopyMove {
    CopyDir dir = CopyDir::Up;
    bool operator==(const CopyMove&) const = default;
  };
  struct CopySelect {
    bool operator==(const CopySelect&) const = default;
  };
  struct CopyYank {
    bool operator==(const CopyYank&) const = default;
  };
  using Variant = std::variant<Scroll, CopyEnter, CopyLeave, CopyMove, CopySelect, CopyYank>;
  Variant v;

  static Result<ScreenCommand> from_json(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_json() const;
  bool operator==(const ScreenCommand&) const = default;
};

// Everything that reaches `TaskScreen::handle_input`: viewers coming and going, their input, and
// the six screen commands. Attach sessions send it boxed in a to-task message.
struct ScreenInput {
  struct AddViewer {
    Viewer viewer;
  };
  struct RemoveViewer {
    std::uint64_t id = 0;
  };
  struct Input {
    term::TermEvent event;
    std::uint64_t from = 0;  // the viewer's id
  };
  using CopyEnter = ScreenCommand::CopyEnter;
  using CopyLeave = ScreenCommand::CopyLeave;
  using CopyMove = ScreenCommand::CopyMove;
  using CopySelect = ScreenCommand::CopySelect;
  using Scroll = ScreenCommand::Scroll;
  using CopyYank = ScreenCommand::CopyYank;
  using Variant = std::variant<AddViewer, RemoveViewer, Input, CopyEnter, CopyLeave, CopyMove, CopySelect, Scroll,
                               CopyYank>;
  Variant v;

  static ScreenInput from_command(ScreenCommand command);
};

// What a task screen asks its owner to deliver to the child (see task/child_input.hpp).
struct ChildInput {
  struct Bytes {
    std::string bytes;
    bool operator==(const Bytes&) const = default;
  };
  struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const Resize&) const = default;
  };
  struct Key {
    term::Key key;
    bool operator==(const Key&) const = default;
  };
  struct Paste {
    std::string text;
    bool operator==(const Paste&) const = default;
  };
  using Variant = std::variant<Bytes, Resize, Key, Paste>;
  Variant v;
  bool operator==(const ChildInput&) const = default;
};

// A copy-mode position: rows count from the top live row of the frozen copy's active grid
// (history rows are negative), columns from 0. Reading order is the order of (row, col).
struct CopyPos {
  std::int32_t row = 0;
  std::int32_t col = 0;
  auto operator<=>(const CopyPos&) const = default;
};

// Present while the screen is in copy mode.
struct CopyMode {
  term::Screen frozen;  // the live screen as it was on entry; later output changes only the live one
  CopyPos cursor;       // also the selection's anchor once there is a selection
  std::optional<CopyPos> selection_end;  // while set, moves move it and the cursor stays
  ScreenHandle view;    // drawn by render_copy_mode; what viewers show during copy mode
};

class TaskScreen {
 public:
  // The size is read from the screen (24 x 80 when its lock is poisoned); a speed of 0 counts as 1.
  TaskScreen(ScreenHandle screen, TaskId task, std::uint64_t mouse_scroll_speed);

  // A chunk of the child's output: parsed into the screen under one write lock, viewers told
  // (one Changed, at most one Bell), answers queued in `out`, then the chunk sent to every output
  // subscriber in turn, waiting for room in each.
  asio::awaitable<void> feed(std::string_view chunk, std::vector<ChildInput>& out);
  // One input from a viewer, or a screen command.
  void handle_input(ScreenInput input, std::vector<ChildInput>& out);

  // Output subscribers, by the id `add_output` returns.
  std::uint64_t add_output(OutputSender sender);
  void remove_output(std::uint64_t id);
  const std::vector<std::pair<std::uint64_t, OutputSender>>& outputs() const { return outputs_; }

  // Re-derives the size from the viewers; when it changed, redraws the copy view and tells viewers.
  void update_size(std::vector<ChildInput>& out);
  // update_size, when a notification found a viewer gone since the last time.
  void update_size_if_dirty(std::vector<ChildInput>& out);
  // Changed to every viewer; the gone ones are dropped.
  void notify_viewers();

  // Copy mode and the view. enter_copy_mode returns the new view, or none when copy mode was
  // already on or the live screen is poisoned.
  std::optional<ScreenHandle> enter_copy_mode();
  void leave_copy_mode();
  void copy_move(CopyDir dir);
  void copy_select();
  void yank_selection();
  void scroll(std::int32_t delta, ScrollUnit unit);
  void render_copy_mode();

  const ScreenHandle& screen() const { return screen_; }
  TaskId task() const { return task_; }
  ScreenSize size() const { return size_; }
  std::uint64_t mouse_scroll_speed() const { return mouse_scroll_speed_; }
  const std::vector<Viewer>& viewers() const { return viewers_; }
  const std::optional<CopyMode>& copy() const { return copy_; }
  bool in_copy_mode() const { return copy_.has_value(); }

 private:
  // Sets size_ from the viewers and resizes the screen; true when the size changed.
  bool fit_to_viewers(std::vector<ChildInput>& out);
  // Sends to every viewer, dropping the gone ones.
  void send_all(const ViewerMsg& msg);
  void send_copy_view();
  // Scrolls the live view (or the frozen copy's) by n lines; positive goes back in history.
  void scroll_lines(std::int64_t n);
  void handle_event(const term::TermEvent& event, std::uint64_t from, std::vector<ChildInput>& out);
  void handle_copy_key(const term::Key& key);
  void handle_mouse(const term::MouseEvent& event, std::vector<ChildInput>& out);
  void own_mouse(const term::MouseEvent& event);
  // The copy position of the screen point (y, x), the frozen view's offset applied.
  CopyPos copy_pos_of(std::uint16_t y, std::uint16_t x) const;

  ScreenHandle screen_;
  TaskId task_;
  ScreenSize size_;
  std::uint64_t mouse_scroll_speed_;
  std::vector<Viewer> viewers_;                 // in order of arrival
  std::vector<term::ScreenReply> replies_;      // raised by the last feed, drained by it
  std::vector<std::pair<std::uint64_t, OutputSender>> outputs_;
  std::uint64_t next_output_id_ = 0;
  std::optional<CopyMode> copy_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> press_;  // (row, col) of the last left press we handled
  bool viewers_changed_ = false;  // a viewer was dropped: the size may grow again
};

// The bytes that report a mouse event in the screen's encoding, or none when the mode filters
// it out (or is none).
std::optional<std::string> encode_mouse(const term::MouseEvent& event, term::MouseMode mode,
                                        term::MouseEncoding encoding);

// The text a copy-mode selection yanks from the frozen screen's active grid, ends in any order.
std::string selection_text(const term::Screen& frozen, CopyPos a, CopyPos b);

}  // namespace zurno::kernel
