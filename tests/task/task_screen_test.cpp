/*
 * Tests TaskScreen, which stands between a task's child process, its shared terminal screen and
 * its viewers. feed parses child bytes into the screen, shares each raw chunk with output
 * subscribers, notifies viewers, and appends answers to queries to a ChildInput list. handle_input
 * takes viewer joins, leaves and resizes, keys, pastes, mouse events and commands, and appends
 * whatever the child must receive to that same list. The screen size is the smallest of each
 * dimension across attached viewers. Copy mode freezes a copy of the screen in a separate view,
 * moves a cursor and a selection over it, and a yank sends the selected text to every viewer.
 */
#include "task/task_screen.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "term/screen_fixture.hpp"

namespace zurno::kernel {

// Gives gtest a readable form of each ChildInput variant, so a failed comparison of input lists
// shows their contents.
void PrintTo(const ChildInput& in, std::ostream* os) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ChildInput::Bytes>) *os << "Bytes(" << ::testing::PrintToString(v.bytes) << ")";
        if constexpr (std::is_same_v<T, ChildInput::Resize>) *os << "Resize(" << v.cols << "x" << v.rows << ")";
        if constexpr (std::is_same_v<T, ChildInput::Key>) *os << "Key(" << v.key.fmt() << ")";
        if constexpr (std::is_same_v<T, ChildInput::Paste>) *os << "Paste(" << v.text << ")";
      },
      in.v);
}

namespace {

using term::Key;
using term::KeyCode;
using term::KeyModifiers;
using term::MouseButton;
using term::MouseEncoding;
using term::MouseEvent;
using term::MouseEventKind;
using term::MouseMode;
using term::testing::cells_text;
using term::testing::row_text;

// One viewer's end: its channel and what arrived on it.
struct Probe {
  // The id that AddViewer registered. TaskScreen holds the sending end, and rx is the receiving
  // end.
  std::uint64_t id;
  rt::Receiver<ViewerMsg> rx;

  // Drains without waiting: try_recv stops at the first empty read, so only messages already sent
  // come back.
  std::vector<ViewerMsg> take() {
    std::vector<ViewerMsg> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // The received messages by kind: "attached", "changed", "bell", "view", "live", "yank:<text>".
  std::vector<std::string> kinds() {
    // Also drains, so two calls never see the same message. A CopyView that holds a view means
    // copy mode started; one without a view means the live screen is shown again.
    std::vector<std::string> out;
    for (auto& m : take()) {
      std::visit(
          [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ViewerMsg::Attached>) out.push_back("attached");
            if constexpr (std::is_same_v<T, ViewerMsg::Changed>) out.push_back("changed");
            if constexpr (std::is_same_v<T, ViewerMsg::Bell>) out.push_back("bell");
            if constexpr (std::is_same_v<T, ViewerMsg::CopyView>) out.push_back(v.view ? "view" : "live");
            if constexpr (std::is_same_v<T, ViewerMsg::Yank>) out.push_back("yank:" + v.text);
          },
          m.v);
    }
    return out;
  }
};

// Each test starts with a 24-row, 80-column screen that keeps 1000 history rows, task 7, a mouse
// scroll speed of 5, and no viewers. out gathers every ChildInput that handle_input and feed
// produce.
class TaskScreenTest : public ::testing::Test {
 protected:
  ScreenHandle screen = SharedScreen::make(24, 80, 1000);
  TaskScreen ts{screen, TaskId{7}, 5};
  std::vector<ChildInput> out;

  // The returned Probe owns the receiver. Once it is destroyed, TaskScreen finds the channel gone
  // at its next send.
  Probe add_viewer(std::uint64_t id, std::uint16_t cols, std::uint16_t rows) {
    auto [tx, rx] = rt::unbounded<ViewerMsg>();
    ts.handle_input(ScreenInput{ScreenInput::AddViewer{Viewer{tx, id, ScreenSize{cols, rows}}}}, out);
    return Probe{id, std::move(rx)};
  }
  // from is the viewer the event came from, viewer 1 by default. A resize claimed by an unattached
  // viewer is ignored.
  void input(term::TermEvent event, std::uint64_t from = 1) {
    ts.handle_input(ScreenInput{ScreenInput::Input{std::move(event), from}}, out);
  }
  void key(KeyCode code, KeyModifiers mods = KeyModifiers::NONE) { input(Key{code, mods}); }
  void ch(char32_t c, KeyModifiers mods = KeyModifiers::NONE) { key(KeyCode::character(c), mods); }
  void command(ScreenCommand c) { ts.handle_input(ScreenInput::from_command(std::move(c)), out); }

  // feed is a coroutine. A fresh io_context runs it to completion, so its effects are visible as
  // soon as this returns.
  void feed(std::string_view bytes) {
    asio::io_context io;
    asio::co_spawn(io, ts.feed(bytes, out), asio::detached);
    io.run();
  }
  // Lines "line 0" .. "line n-1", so that the history holds n - rows + 1 of them.
  void feed_lines(int n) {
    // Lines are joined by CR LF with none after the last, so the cursor stays on the last line
    // rather than a blank row below it.
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "\r\n" : "") + fmt::format("line {}", i);
    feed(s);
  }
  // Empties out, so each check sees only the inputs produced since the previous call.
  std::vector<ChildInput> take_out() { return std::exchange(out, {}); }
  std::vector<std::string> view_text() {
    // copy() is dereferenced, so callers use this only while in copy mode.
    auto v = ts.copy()->view->read();
    return term::testing::screen_text(*v);
  }
  // How far the live screen's active grid is scrolled back into history; 0 is the bottom.
  std::size_t offset() { return screen->read()->active().scrollback_offset; }
  std::pair<std::uint16_t, std::uint16_t> grid_size() { return screen->read()->size(); }
  // Sets the mouse state directly, as a mode-setting sequence from the child would, and holds the
  // write guard only for the two assignments.
  void set_mouse(MouseMode mode, MouseEncoding enc = MouseEncoding::Default) {
    auto s = screen->write();
    s->mouse_mode = mode;
    s->mouse_encoding = enc;
  }
  // Throws while a write guard is held. The poisoned-screen test then asserts is_poisoned, so
  // unwinding through the guard is what marks the screen.
  void poison() {
    try {
      auto g = screen->write();
      throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
  }
};

using RowsCols = std::pair<std::uint16_t, std::uint16_t>;
// The screen reports its size as (rows, cols), while ScreenSize and Resize take (cols, rows). This
// helper keeps the screen's order explicit in checks.
RowsCols rows_cols(std::uint16_t rows, std::uint16_t cols) { return {rows, cols}; }

ChildInput resize(std::uint16_t cols, std::uint16_t rows) { return ChildInput{ChildInput::Resize{cols, rows}}; }
MouseEvent mouse(MouseEventKind kind, std::uint16_t x, std::uint16_t y, KeyModifiers mods = {}) {
  return MouseEvent{kind, x, y, mods};
}

ChildInput bytes(std::string b) { return ChildInput{ChildInput::Bytes{std::move(b)}}; }

// A new 24 x 80 task screen with one viewer of the given size attached.
struct Attached {
  ScreenHandle screen;
  TaskScreen ts;
  rt::Receiver<ViewerMsg> rx;
  std::vector<ChildInput> out;

  // Unlike the fixture, this takes the scrollback length and uses task 1 with mouse speed 1. The
  // resize that the first viewer causes is already in out.
  Attached(std::uint16_t cols, std::uint16_t rows, std::size_t scrollback)
      : screen(SharedScreen::make(24, 80, scrollback)), ts(screen, TaskId{1}, 1) {
    auto [tx, r] = rt::unbounded<ViewerMsg>();
    rx = std::move(r);
    ts.handle_input(ScreenInput{ScreenInput::AddViewer{Viewer{tx, 1, ScreenSize{cols, rows}}}}, out);
  }
};

// ---- Size from viewers. ----

TEST_F(TaskScreenTest, SizeIsTheSmallestOfEachDimensionAcrossViewers) {
  // Before any viewer, the size is the screen's own 80 x 24. The first viewer then sets it
  // outright, even though it is larger than the screen.
  EXPECT_EQ(ts.size(), (ScreenSize{80, 24}));
  auto a = add_viewer(1, 100, 40);
  EXPECT_EQ(take_out(), std::vector{resize(100, 40)});
  // Viewer 2 is narrower but taller, so the minimum is 80 columns by 40 rows.
  auto b = add_viewer(2, 80, 50);
  EXPECT_EQ(ts.size(), (ScreenSize{80, 40}));
  EXPECT_EQ(take_out(), std::vector{resize(80, 40)});
  EXPECT_EQ(grid_size(), rows_cols(40, 80));

  // With the narrower viewer gone, the width grows back to 100.
  ts.handle_input(ScreenInput{ScreenInput::RemoveViewer{2}}, out);
  EXPECT_EQ(take_out(), std::vector{resize(100, 40)});
  EXPECT_EQ(grid_size(), rows_cols(40, 100));

  // The last viewer going keeps the size it had.
  ts.handle_input(ScreenInput{ScreenInput::RemoveViewer{1}}, out);
  EXPECT_TRUE(take_out().empty());
  EXPECT_EQ(ts.size(), (ScreenSize{100, 40}));
}

TEST_F(TaskScreenTest, ViewerSizesAreClampedIntoRange) {
  struct Case {
    const char* name;
    std::uint16_t cols, rows;
    ScreenSize want;
  };
  const Case cases[] = {
      {"zero columns count as one", 0, 30, {1, 30}},
      {"zero rows count as one", 50, 0, {50, 1}},
      {"huge sizes are cut to the maxima", 65535, 65535, {kMaxCols, kMaxRows}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attached a(c.cols, c.rows, 100);
    EXPECT_EQ(a.ts.size(), c.want);
    EXPECT_EQ(a.out, std::vector{resize(c.want.cols, c.want.rows)});
    // The grid takes the clamped size too, in (rows, cols) order.
    EXPECT_EQ(a.screen->read()->size(), std::pair(c.want.rows, c.want.cols));
  }
}

TEST_F(TaskScreenTest, AViewerWithTheSameIdReplacesTheFirst) {
  auto a = add_viewer(1, 100, 40);
  // The second viewer reuses id 1, so it replaces the entry instead of being added, and only its
  // new channel hears attached and changed.
  auto b = add_viewer(1, 120, 30);
  ASSERT_EQ(ts.viewers().size(), 1u);
  EXPECT_EQ(ts.size(), (ScreenSize{120, 30}));
  EXPECT_EQ(b.kinds(), (std::vector<std::string>{"attached", "changed"}));
}

TEST_F(TaskScreenTest, AViewerResizeFromItsTerminalResizesTheScreen) {
  auto a = add_viewer(1, 100, 40);
  auto b = add_viewer(2, 90, 45);
  take_out();
  // Viewer 2 now reports 70 x 50. Against viewer 1's 100 x 40, the minimum is 70 x 40.
  input(term::Resize{70, 50}, 2);
  EXPECT_EQ(ts.size(), (ScreenSize{70, 40}));
  EXPECT_EQ(take_out(), std::vector{resize(70, 40)});
  // A resize from a viewer not attached changes nothing.
  input(term::Resize{10, 10}, 9);
  EXPECT_TRUE(take_out().empty());
}

TEST_F(TaskScreenTest, AGoneViewerIsDroppedAndTheSizeGrowsBack) {
  auto big = add_viewer(1, 100, 40);
  {
    auto small = add_viewer(2, 60, 20);
    EXPECT_EQ(ts.size(), (ScreenSize{60, 20}));
  }  // its receiver is gone
  take_out();
  // The dropped receiver is noticed only on a send, and feeding one byte makes that send happen.
  feed("x");
  EXPECT_EQ(ts.viewers().size(), 1u);
  EXPECT_EQ(ts.size(), (ScreenSize{100, 40}));
  EXPECT_EQ(take_out(), std::vector{resize(100, 40)});
}

// ---- Feeding output. ----

TEST_F(TaskScreenTest, ThreeBellsInOneChunkRingOnceForEachViewer) {
  auto a = add_viewer(1, 80, 24);
  auto b = add_viewer(2, 80, 24);
  a.take();
  b.take();
  // Three BEL bytes in one chunk give a single Bell per viewer, which arrives before the Changed
  // for that chunk.
  feed("a\ab\a\ac");
  EXPECT_EQ(a.kinds(), (std::vector<std::string>{"bell", "changed"}));
  EXPECT_EQ(b.kinds(), (std::vector<std::string>{"bell", "changed"}));
  EXPECT_TRUE(take_out().empty());  // a bell is not answered
  // A chunk without a bell yields only Changed.
  feed("quiet");
  EXPECT_EQ(a.kinds(), (std::vector<std::string>{"changed"}));
}

TEST_F(TaskScreenTest, QueriesAreAnsweredInOrder) {
  // Replies come out in the order the queries appear in the chunk. The second position query
  // follows two printed characters, so its answer differs from the first.
  feed("\x1b[3;5H\x1b[6nab\x1b[6n\x1b[c");
  EXPECT_EQ(take_out(), (std::vector{bytes("\x1b[3;5R"), bytes("\x1b[3;7R"), bytes("\x1b[?65;6;22;52c")}));
  // This chunk holds two sequences and yields a single reply.
  feed("\x1b[>1u\x1b[?u");
  EXPECT_EQ(take_out(), std::vector{bytes("\x1b[?1u")});
}

TEST_F(TaskScreenTest, OutputSubscribersShareEachChunk) {
  auto [tx1, rx1] = rt::bounded<OutputItem>(kOutputCapacity);
  auto [tx2, rx2] = rt::bounded<OutputItem>(kOutputCapacity);
  auto [tx3, rx3] = rt::bounded<OutputItem>(kOutputCapacity);
  // Indices are handed out in the order add_output is called, starting at 0.
  EXPECT_EQ(ts.add_output(tx1), 0u);
  EXPECT_EQ(ts.add_output(tx2), 1u);
  EXPECT_EQ(ts.add_output(tx3), 2u);
  { auto gone = std::move(rx3); }  // a gone subscriber is skipped, not a failure
  feed("\x1b[31mred\r\n");
  auto c1 = rx1.try_recv();
  auto c2 = rx2.try_recv();
  ASSERT_TRUE(c1 && c2);
  auto& b1 = std::get<OutputItem::Chunk>(c1->v).bytes;
  auto& b2 = std::get<OutputItem::Chunk>(c2->v).bytes;
  EXPECT_EQ(*b1, "\x1b[31mred\r\n");
  // Both subscribers receive the same shared buffer (the pointers are equal) holding the raw
  // bytes, escapes included.
  EXPECT_EQ(b1.get(), b2.get());

  // Three were listed and two remain, so the subscriber whose receiver is gone stays listed and is
  // simply skipped on sends.
  ts.remove_output(0);
  feed("more");
  EXPECT_FALSE(rx1.try_recv());
  ASSERT_TRUE(rx2.try_recv());
  EXPECT_EQ(ts.outputs().size(), 2u);
}

TEST_F(TaskScreenTest, APoisonedScreenIsLeftAloneButViewersAndSubscribersGoOn) {
  auto a = add_viewer(1, 80, 24);
  a.take();
  auto [tx, rx] = rt::bounded<OutputItem>(kOutputCapacity);
  ts.add_output(tx);
  poison();
  ASSERT_TRUE(screen->is_poisoned());

  // On a poisoned screen feed parses nothing, so neither the query nor the bell takes effect.
  // Viewers still get Changed and subscribers still get the chunk.
  feed("\x1b[6n\a");
  EXPECT_TRUE(take_out().empty());  // nothing parsed, nothing answered
  EXPECT_EQ(a.kinds(), (std::vector<std::string>{"changed"}));
  EXPECT_TRUE(rx.try_recv());

  auto b = add_viewer(2, 50, 10);
  EXPECT_EQ(take_out(), std::vector{resize(50, 10)});  // the size is kept and the child told
  EXPECT_FALSE(ts.enter_copy_mode());
  input(mouse(MouseEventKind::Drag, 1, 1));  // the mouse counts as mode none, and copy mode can't start
  EXPECT_FALSE(ts.in_copy_mode());
  EXPECT_TRUE(take_out().empty());
  // A new TaskScreen built over the poisoned screen still starts at 80 x 24.
  EXPECT_EQ(TaskScreen(screen, TaskId{2}, 1).size(), (ScreenSize{80, 24}));
}

// ---- Keys, pastes and focus outside copy mode. ----

TEST_F(TaskScreenTest, KeysAndPastesGoToTheChildAndReleasesNever) {
  // Presses, repeats and pastes go to the child in order. The release and the focus event produce
  // nothing.
  ch(U'a', KeyModifiers::CONTROL);
  input(term::Paste{"pasted"});
  input(Key{KeyCode::character(U'b'), {}, term::KeyEventKind::Release});
  input(term::FocusGained{});
  input(Key{KeyCode::character(U'c'), {}, term::KeyEventKind::Repeat});
  EXPECT_EQ(take_out(), (std::vector{ChildInput{ChildInput::Key{Key{KeyCode::character(U'a'), KeyModifiers::CONTROL}}},
                                     ChildInput{ChildInput::Paste{"pasted"}},
                                     ChildInput{ChildInput::Key{Key{KeyCode::character(U'c'), {},
                                                                    term::KeyEventKind::Repeat}}}}));
}

// ---- Mouse. ----

TEST(EncodeMouse, EncodingsAndModeFilters) {
  using K = MouseEventKind;
  const MouseEvent press_left{K::Down, 2, 3, {}};
  struct Case {
    const char* name;
    MouseEvent event;
    MouseMode mode;
    MouseEncoding encoding;
    std::optional<std::string> want;
  };
  // Coordinates are zero-based, and the encodings report them one-based, so column 300 becomes 301
  // in SGR. The default encoding caps columns at 255 and UTF-8 at 2047. Press mode keeps presses
  // and the wheel and drops modifiers; PressRelease adds releases; ButtonMotion adds drags;
  // AnyMotion adds plain moves.
  const Case cases[] = {
      {"default press at column 300 caps at 255", mouse(K::Down, 300, 0), MouseMode::PressRelease,
       MouseEncoding::Default, std::string("\x1b[M \xff!")},
      {"utf8 press at column 300 sends 333 in two bytes", mouse(K::Down, 300, 0), MouseMode::PressRelease,
       MouseEncoding::Utf8, std::string("\x1b[M \xc5\x8d!")},
      {"utf8 caps at 2047", mouse(K::Down, 5000, 0), MouseMode::PressRelease, MouseEncoding::Utf8,
       std::string("\x1b[M \xdf\xbf!")},
      {"sgr press at column 300 writes 301", mouse(K::Down, 300, 0), MouseMode::PressRelease, MouseEncoding::Sgr,
       std::string("\x1b[<0;301;1M")},
      {"sgr release keeps the button and ends in m", mouse(K::Up, 4, 5), MouseMode::PressRelease,
       MouseEncoding::Sgr, std::string("\x1b[<0;5;6m")},
      {"default release is code 3", mouse(K::Up, 4, 5), MouseMode::PressRelease, MouseEncoding::Default,
       std::string("\x1b[M#%&")},
      {"right press with control", mouse({K::Down, MouseButton::Right}, 0, 0, KeyModifiers::CONTROL),
       MouseMode::PressRelease, MouseEncoding::Sgr, std::string("\x1b[<18;1;1M")},
      {"middle press with shift and alt", mouse({K::Down, MouseButton::Middle}, 0, 0,
                                                KeyModifiers::SHIFT | KeyModifiers::ALT),
       MouseMode::PressRelease, MouseEncoding::Sgr, std::string("\x1b[<13;1;1M")},
      {"press mode drops releases", mouse(K::Up, 0, 0), MouseMode::Press, MouseEncoding::Sgr, std::nullopt},
      {"press mode reports no modifiers", mouse(K::Down, 0, 0, KeyModifiers::SHIFT), MouseMode::Press,
       MouseEncoding::Sgr, std::string("\x1b[<0;1;1M")},
      {"press mode passes the wheel", mouse(K::ScrollUp, 0, 0), MouseMode::Press, MouseEncoding::Sgr,
       std::string("\x1b[<64;1;1M")},
      {"press-release drops drags", mouse(K::Drag, 0, 0), MouseMode::PressRelease, MouseEncoding::Sgr,
       std::nullopt},
      {"button motion passes drags", mouse({K::Drag, MouseButton::Right}, 0, 0), MouseMode::ButtonMotion,
       MouseEncoding::Sgr, std::string("\x1b[<34;1;1M")},
      {"button motion drops moves", mouse(K::Moved, 0, 0), MouseMode::ButtonMotion, MouseEncoding::Sgr,
       std::nullopt},
      {"any motion passes moves", mouse(K::Moved, 1, 1), MouseMode::AnyMotion, MouseEncoding::Sgr,
       std::string("\x1b[<35;2;2M")},
      {"horizontal wheel", mouse(K::ScrollRight, 0, 0), MouseMode::AnyMotion, MouseEncoding::Sgr,
       std::string("\x1b[<67;1;1M")},
      {"no mode sends nothing", press_left, MouseMode::None, MouseEncoding::Sgr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is nullopt whenever the mode filters the event out.
    EXPECT_EQ(encode_mouse(c.event, c.mode, c.encoding), c.want);
  }
}

TEST_F(TaskScreenTest, AProgramMouseModeGetsTheMouseEvenInCopyMode) {
  set_mouse(MouseMode::PressRelease, MouseEncoding::Sgr);
  // With a program mouse mode set, the event is encoded for the child instead of starting a
  // selection.
  input(mouse(MouseEventKind::Down, 300, 2));
  EXPECT_EQ(take_out(), std::vector{bytes("\x1b[<0;301;3M")});
  ts.handle_input(ScreenInput{ScreenInput::CopyEnter{}}, out);
  // Even in copy mode the wheel goes to the child, and the live view stays at offset 0.
  input(mouse(MouseEventKind::ScrollUp, 0, 0));
  EXPECT_EQ(take_out(), std::vector{bytes("\x1b[<64;1;1M")});
  EXPECT_EQ(offset(), 0u);
}

TEST_F(TaskScreenTest, WheelScrollsTheViewAtLeastOneLineAStep) {
  TaskScreen slow(screen, TaskId{7}, 0);  // a configured 0 counts as 1
  EXPECT_EQ(slow.mouse_scroll_speed(), 1u);
  feed_lines(100);
  std::vector<ChildInput> o;
  // slow steps one line and ts steps five: up 1 gives offset 1, up 5 gives 6, and down 5 returns
  // to 1. A horizontal wheel does not scroll.
  slow.handle_input(ScreenInput{ScreenInput::Input{mouse(MouseEventKind::ScrollUp, 0, 0), 1}}, o);
  EXPECT_EQ(offset(), 1u);
  input(mouse(MouseEventKind::ScrollUp, 0, 0));
  EXPECT_EQ(offset(), 6u);
  input(mouse(MouseEventKind::ScrollDown, 0, 0));
  EXPECT_EQ(offset(), 1u);
  input(mouse(MouseEventKind::ScrollLeft, 0, 0));
  EXPECT_EQ(offset(), 1u);
  // No wheel step reaches the child, because no mouse mode is set.
  EXPECT_TRUE(o.empty());
  EXPECT_TRUE(take_out().empty());
}

// ---- Scrolling. ----

TEST_F(TaskScreenTest, ScrollUnitsTakeTheirSizeFromTheScreen) {
  struct Case {
    const char* name;
    std::uint16_t rows;
    std::int32_t delta;
    ScrollUnit unit;
    std::size_t want;
  };
  // HalfScreen is rows / 2 and Screen is rows - 1, each at least one line, so 24 rows give 12 and
  // 23. The 200 lines end in CR LF and leave a blank row, so the history allows 200 - rows + 1
  // rows, which caps the last case at 177.
  const Case cases[] = {
      {"line", 24, 3, ScrollUnit::Line, 3},
      {"half-screen on one row scrolls one line", 1, 1, ScrollUnit::HalfScreen, 1},
      {"half-screen on 24 rows", 24, 1, ScrollUnit::HalfScreen, 12},
      {"screen on one row scrolls one line", 1, 1, ScrollUnit::Screen, 1},
      {"screen on 24 rows scrolls 23", 24, 1, ScrollUnit::Screen, 23},
      {"no further than the oldest row", 24, 100, ScrollUnit::Screen, 177},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attached a(80, c.rows, 1000);
    {
      auto w = a.screen->write();
      std::vector<term::ScreenReply> r;
      // Writes straight to the screen, bypassing feed, so neither viewers nor the child hear of
      // it.
      for (int i = 0; i < 200; ++i) w->feed("x\r\n", r);
    }
    a.ts.scroll(c.delta, c.unit);
    EXPECT_EQ(a.screen->read()->active().scrollback_offset, std::min<std::size_t>(c.want, 200 - c.rows + 1));
  }
}

TEST_F(TaskScreenTest, ScrollCommandsAtTheLimitsOfDeltaDoNotOverflow) {
  auto a = add_viewer(1, 80, 24);
  feed_lines(100);
  a.take();
  // 2147483647 screens of 23 lines each is far beyond 32 bits. The scroll must still end clamped
  // to the history.
  auto up = ScreenCommand::from_json(nlohmann::ordered_json::parse(
      R"({"command":"scroll","delta":2147483647,"unit":"screen"})"));
  ASSERT_TRUE(up.has_value()) << up.error().full();
  command(*up);
  EXPECT_EQ(offset(), 76u);  // the whole history, no further
  EXPECT_EQ(a.kinds(), (std::vector<std::string>{"changed"}));
  auto down = ScreenCommand::from_json(nlohmann::ordered_json::parse(
      R"({"command":"scroll","delta":-2147483648,"unit":"screen"})"));
  ASSERT_TRUE(down.has_value());
  command(*down);
  EXPECT_EQ(offset(), 0u);
  // Viewers hear of a scroll that moved nothing too.
  command(*down);
  EXPECT_EQ(a.kinds(), (std::vector<std::string>{"changed", "changed"}));
}

// ---- Screen commands on the wire. ----

TEST(ScreenCommandJson, ReadsEveryCommandAndWritesItBack) {
  using C = ScreenCommand;
  // Each command is tagged by a kebab-case command field. to_json must give back JSON equal to the
  // parsed input.
  const std::pair<const char*, C> cases[] = {
      {R"({"command":"scroll","delta":3,"unit":"half-screen"})", C{C::Scroll{3, ScrollUnit::HalfScreen}}},
      {R"({"command":"scroll","delta":-1,"unit":"line"})", C{C::Scroll{-1, ScrollUnit::Line}}},
      {R"({"command":"copy-enter"})", C{C::CopyEnter{}}},
      {R"({"command":"copy-leave"})", C{C::CopyLeave{}}},
      {R"({"command":"copy-move","dir":"left"})", C{C::CopyMove{CopyDir::Left}}},
      {R"({"command":"copy-select"})", C{C::CopySelect{}}},
      {R"({"command":"copy-yank"})", C{C::CopyYank{}}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto json = nlohmann::ordered_json::parse(text);
    auto got = C::from_json(json);
    ASSERT_TRUE(got.has_value()) << got.error().full();
    EXPECT_EQ(*got, want);
    EXPECT_EQ(got->to_json(), json);
  }
}

TEST(ScreenCommandJson, Errors) {
  // Each error only has to contain its fragment. 2147483648 is one past the largest 32-bit delta,
  // and variant names are matched case-sensitively.
  const std::pair<const char*, const char*> cases[] = {
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum ScreenCommand"},
      {R"({"delta":1})", "missing field `command`"},
      {R"({"command":"zoom"})",
       "unknown variant `zoom`, expected one of `scroll`, `copy-enter`, `copy-leave`, `copy-move`, `copy-select`, "
       "`copy-yank`"},
      {R"({"command":"Scroll","delta":1,"unit":"line"})", "unknown variant `Scroll`"},
      {R"({"command":"scroll","unit":"line"})", "missing field `delta`"},
      {R"({"command":"scroll","delta":1})", "missing field `unit`"},
      {R"({"command":"scroll","delta":2147483648,"unit":"line"})", "2147483648"},
      {R"({"command":"scroll","delta":1,"unit":"page"})", "unknown variant `page`"},
      {R"({"command":"copy-move","dir":"Up"})", "unknown variant `Up`"},
      {R"({"command":"copy-move"})", "missing field `dir`"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = ScreenCommand::from_json(nlohmann::ordered_json::parse(text));
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().full().find(want), std::string::npos) << got.error().full();
  }
  // Unknown fields are ignored.
  auto extra = ScreenCommand::from_json(nlohmann::ordered_json::parse(R"({"command":"copy-enter","x":1})"));
  EXPECT_TRUE(extra.has_value());
}

// ---- Copy mode. ----

TEST_F(TaskScreenTest, CopyModeKeysDoWhatTheTableSaysAndNothingReachesTheChild) {
  auto a = add_viewer(1, 20, 5);
  feed("hello\r\nworld");
  a.take();
  take_out();
  // Entering places the copy cursor on the last row at column 0, which is row 4 of the viewer's 5.
  command(ScreenCommand{ScreenCommand::CopyEnter{}});
  EXPECT_EQ(a.kinds(), (std::vector<std::string>{"view"}));
  ASSERT_TRUE(ts.in_copy_mode());
  EXPECT_EQ(ts.copy()->cursor, (CopyPos{4, 0}));

  ch(U'k', KeyModifiers::CONTROL);  // a modifier: ignored
  EXPECT_EQ(ts.copy()->cursor, (CopyPos{4, 0}));
  ch(U'k');
  ch(U'k');
  key(KeyCode::Up);
  // k, k and Up each move up one row, from 4 to 1.
  EXPECT_EQ(ts.copy()->cursor, (CopyPos{1, 0}));
  ch(U'l');
  key(KeyCode::Right);
  ch(U'j');
  key(KeyCode::Down);
  ch(U'h');
  // l and Right add two columns and j and Down add two rows, then h takes one column back, giving
  // row 3, column 1.
  EXPECT_EQ(ts.copy()->cursor, (CopyPos{3, 1}));
  // The unbound 'i' and the paste are swallowed, and neither leaves copy mode.
  ch(U'i');
  input(term::Paste{"dropped"});
  EXPECT_TRUE(take_out().empty());
  EXPECT_TRUE(ts.in_copy_mode());

  // v starts a selection whose moving end begins at the cursor.
  ch(U'v');
  EXPECT_EQ(ts.copy()->selection_end, (CopyPos{3, 1}));
  ch(U'k');  // moves the selection end; the cursor stays as the anchor
  EXPECT_EQ(ts.copy()->cursor, (CopyPos{3, 1}));
  EXPECT_EQ(ts.copy()->selection_end, (CopyPos{2, 1}));
  ch(U' ');  // a second select keeps the selection
  EXPECT_EQ(ts.copy()->selection_end, (CopyPos{2, 1}));

  a.take();
  // Esc leaves copy mode, and viewers are sent back to the live screen.
  key(KeyCode::Esc);
  EXPECT_FALSE(ts.in_copy_mode());
  EXPECT_EQ(a.kinds(), (std::vector<std::string>{"live"}));
  ch(U'k');
  EXPECT_EQ(take_out().size(), 1u);  // out of copy mode keys reach the child again
}

TEST_F(TaskScreenTest, MovesStopAtTheEdgesAndAtTheHistoryCapacity) {
  // Three rows, four columns and a scrollback of 5, with nothing fed. Down stops at the last row
  // 2, right at column 3, and left at column 0.
  ScreenHandle s = SharedScreen::make(3, 4, 5);
  TaskScreen t(s, TaskId{1}, 1);
  t.enter_copy_mode();
  for (int i = 0; i < 10; ++i) t.copy_move(CopyDir::Up);
  // Nothing was retained, but moving up reaches the configured scrollback length.
  EXPECT_EQ(t.copy()->cursor, (CopyPos{-5, 0}));
  for (int i = 0; i < 20; ++i) t.copy_move(CopyDir::Down);
  for (int i = 0; i < 10; ++i) t.copy_move(CopyDir::Right);
  EXPECT_EQ(t.copy()->cursor, (CopyPos{2, 3}));
  for (int i = 0; i < 10; ++i) t.copy_move(CopyDir::Left);
  EXPECT_EQ(t.copy()->cursor, (CopyPos{2, 0}));
}

TEST_F(TaskScreenTest, EnteringTwiceKeepsTheFirstFrozenCopyAndLeavingWhenOffSendsNothing) {
  auto a = add_viewer(1, 20, 5);
  a.take();
  ts.handle_input(ScreenInput{ScreenInput::CopyLeave{}}, out);
  EXPECT_TRUE(a.kinds().empty());

  feed("before");
  command(ScreenCommand{ScreenCommand::CopyEnter{}});
  auto view = ts.copy()->view;
  feed("\r\x1b[2Kafter");
  // A second enter, whether by call or by command, keeps the same view and the frozen copy taken
  // before "after" was printed.
  EXPECT_FALSE(ts.enter_copy_mode());
  command(ScreenCommand{ScreenCommand::CopyEnter{}});
  EXPECT_EQ(ts.copy()->view, view);
  EXPECT_EQ(row_text(ts.copy()->frozen, 0), "before");
  EXPECT_EQ(row_text(*screen->read(), 0), "after");
  // Output keeps coming to viewers as Changed while they show the copy view.
  EXPECT_EQ(a.kinds(), (std::vector<std::string>{"changed", "view", "changed"}));
}

TEST_F(TaskScreenTest, AViewerAddedDuringCopyModeGetsTheView) {
  command(ScreenCommand{ScreenCommand::CopyEnter{}});
  auto b = add_viewer(2, 30, 6);
  auto msgs = b.take();
  // A viewer that joins during copy mode gets Attached, then the copy view of task 7, then
  // Changed, in that order.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ViewerMsg::Attached>(msgs[0].v));
  auto* cv = std::get_if<ViewerMsg::CopyView>(&msgs[1].v);
  ASSERT_TRUE(cv);
  EXPECT_EQ(cv->task, TaskId{7});
  EXPECT_EQ(cv->view, ts.copy()->view);
  EXPECT_TRUE(std::holds_alternative<ViewerMsg::Changed>(msgs[2].v));
  // The view took the new size.
  EXPECT_EQ(ts.copy()->view->read()->size(), rows_cols(6, 30));
}

TEST_F(TaskScreenTest, TheCopyViewShowsTheSelectionTheLabelAndTheCursor) {
  auto a = add_viewer(1, 12, 3);
  feed("abcdef\r\nghijkl\r\nmnopqr");
  command(ScreenCommand{ScreenCommand::CopyEnter{}});
  // The cursor starts at (2,0). k gives (1,0) and l gives (1,1), the anchor; j then l l move the
  // end to (2,3).
  ch(U'k');
  ch(U'l');
  ch(U'v');
  ch(U'j');
  ch(U'l');
  ch(U'l');
  {
    auto v = ts.copy()->view->read();
    const term::Grid& g = v->active();
    // The label sits at the right of row 0, starting from the space at column 6, in its own
    // colours.
    EXPECT_EQ(row_text(*v, 0), "abcdef COPY");
    EXPECT_EQ(g.cell(6, 0)->attrs, (term::Attrs{term::Color::idx(0), term::Color::idx(11), 0}));
    const term::Attrs marked{term::Color::idx(0), term::Color::idx(6), 0};
    // Selected: row 1 from column 1 on, row 2 up to column 3.
    EXPECT_NE(g.cell(0, 1)->attrs, marked);
    EXPECT_EQ(g.cell(1, 1)->attrs, marked);
    EXPECT_EQ(g.cell(11, 1)->attrs, marked);
    EXPECT_EQ(g.cell(3, 2)->attrs, marked);
    EXPECT_NE(g.cell(4, 2)->attrs, marked);
    EXPECT_EQ(g.cell(8, 2)->text(), " ");  // blanks become spaces
    EXPECT_EQ(g.pos, (term::Pos{3, 2}));  // the moving end
  }
  // y yanks and leaves copy mode.
  ch(U'y');
  EXPECT_FALSE(ts.in_copy_mode());
}

TEST_F(TaskScreenTest, TheLabelShowsHowFarTheFrozenViewIsScrolled) {
  auto a = add_viewer(1, 20, 4);
  feed_lines(30);
  command(ScreenCommand{ScreenCommand::CopyEnter{}});
  command(ScreenCommand{ScreenCommand::Scroll{3, ScrollUnit::Line}});
  EXPECT_EQ(offset(), 0u);  // the live view does not move
  auto text = view_text();
  EXPECT_EQ(text[0], "line 23     COPY -3");
  EXPECT_EQ(text[3], "line 26");
  // The cursor (copy row 3) now sits below the view: the view's cursor stays where it was.
}

TEST_F(TaskScreenTest, YankWithoutASelectionLeavesCopyModeAndSendsNoText) {
  auto a = add_viewer(1, 20, 5);
  feed("text");
  command(ScreenCommand{ScreenCommand::CopyEnter{}});
  a.take();
  // Without a selection no Yank message is sent; viewers only get the live screen back.
  command(ScreenCommand{ScreenCommand::CopyYank{}});
  EXPECT_FALSE(ts.in_copy_mode());
  EXPECT_EQ(a.kinds(), (std::vector<std::string>{"live"}));
}

TEST_F(TaskScreenTest, YankSendsTheSelectionToEveryViewer) {
  auto a = add_viewer(1, 10, 4);
  auto b = add_viewer(2, 10, 4);
  // "0123456789abc" wraps after ten columns; the row of "end" ends in blank cells.
  feed("0123456789abc\r\nend\r\nlast");
  command(ScreenCommand{ScreenCommand::CopyEnter{}});
  ch(U'k');
  ch(U'k');
  ch(U'k');
  // The cursor starts on row 3, the last of 4. Three k reach row 0 and five l reach column 5.
  for (int i = 0; i < 5; ++i) ch(U'l');  // (0, 5)
  ch(U'v');
  ch(U'j');
  ch(U'j');
  ch(U'l');  // (2, 6)
  a.take();
  b.take();
  key(KeyCode::Enter);
  // The wrapped row joins 56789 and abc without a break, and the unwrapped row after them adds
  // one. The blanks after "end", up to column 6, are dropped.
  EXPECT_EQ(a.kinds(), (std::vector<std::string>{"yank:56789abc\nend", "live"}));
  EXPECT_EQ(b.kinds(), (std::vector<std::string>{"yank:56789abc\nend", "live"}));
}

TEST(SelectionText, Rules) {
  term::Screen s(4, 10, 100);
  std::vector<term::ScreenReply> r;
  // Row 0 wraps into row 1; row 2 has blank cells before and after its text, a printed space
  // and a wide character.
  s.feed("0123456789ab\r\n\x1b[2Cx \xe4\xb8\xad\x1b[Cy\r\nz", r);
  struct Case {
    const char* name;
    CopyPos a, b;
    std::string want;
  };
  // Ends may come in either order. A start above the oldest kept row gives an empty text even when
  // the other end is valid.
  const Case cases[] = {
      {"a wrapped row runs on without a line break", {0, 5}, {1, 1}, "56789ab"},
      {"ends in either order", {1, 1}, {0, 5}, "56789ab"},
      {"blanks before text become spaces, trailing blanks go", {2, 0}, {2, 9}, "  x \xe4\xb8\xad y"},
      {"a start on the right half of a wide character skips it", {2, 5}, {2, 9}, "  y"},
      {"an unwrapped row ends with a line break", {1, 0}, {3, 0}, "ab\n  x \xe4\xb8\xad y\nz"},
      {"a single cell", {3, 0}, {3, 0}, "z"},
      {"a blank cell alone", {3, 5}, {3, 5}, ""},
      {"above the oldest kept row there is nothing", {-1, 0}, {3, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selection_text(s, c.a, c.b), c.want);
  }
}

TEST_F(TaskScreenTest, ASelectionAboveTheOldestKeptRowYieldsAnEmptyText) {
  auto a = add_viewer(1, 20, 3);
  // Four lines on 3 rows push one line into history, as row -1. Starting from row 2, five k reach
  // -3, above that row.
  feed("one\r\ntwo\r\nthree\r\nfour");  // one row in history
  command(ScreenCommand{ScreenCommand::CopyEnter{}});
  for (int i = 0; i < 5; ++i) ch(U'k');
  EXPECT_EQ(ts.copy()->cursor.row, -3);
  ch(U'v');
  for (int i = 0; i < 5; ++i) ch(U'j');
  a.take();
  ch(U'y');
  // A Yank is still sent, with empty text, and copy mode ends.
  EXPECT_EQ(a.kinds(), (std::vector<std::string>{"yank:", "live"}));
}

TEST_F(TaskScreenTest, ALeftDragWithoutAProgramMouseSelects) {
  auto a = add_viewer(1, 20, 4);
  feed("alpha beta\r\ngamma");
  a.take();
  take_out();
  // A press alone does not enter copy mode. The first drag does, with the press point as anchor
  // and the drag point as the moving end.
  input(mouse(MouseEventKind::Down, 6, 0));
  EXPECT_FALSE(ts.in_copy_mode());
  input(mouse(MouseEventKind::Drag, 8, 0));
  ASSERT_TRUE(ts.in_copy_mode());
  EXPECT_EQ(ts.copy()->cursor, (CopyPos{0, 6}));
  EXPECT_EQ(ts.copy()->selection_end, (CopyPos{0, 8}));
  input(mouse(MouseEventKind::Drag, 2, 1));
  EXPECT_EQ(ts.copy()->selection_end, (CopyPos{1, 2}));
  EXPECT_EQ(a.kinds(), (std::vector<std::string>{"view", "changed"}));
  // The release keeps copy mode on and leaves the selection as it was.
  input(mouse(MouseEventKind::Up, 2, 1));
  // Other buttons do nothing; a new left press moves the cursor and clears the selection.
  input(mouse({MouseEventKind::Drag, MouseButton::Right}, 9, 1));
  EXPECT_EQ(ts.copy()->selection_end, (CopyPos{1, 2}));
  ch(U'y');
  // Row 0 from column 6 and row 1 up to column 2 give "beta", a line break, then "gam".
  EXPECT_EQ(a.kinds(), (std::vector<std::string>{"yank:beta\ngam", "live"}));
  EXPECT_TRUE(take_out().empty());

  // After entering again with a selection begun, a left press moves the cursor to (1,3) and clears
  // the selection end.
  command(ScreenCommand{ScreenCommand::CopyEnter{}});
  ch(U'v');
  input(mouse(MouseEventKind::Down, 3, 1));
  EXPECT_EQ(ts.copy()->cursor, (CopyPos{1, 3}));
  EXPECT_FALSE(ts.copy()->selection_end);
}

TEST_F(TaskScreenTest, ADragWithoutAPressStartsAtTheDragPoint) {
  // With no earlier press, the drag point is both the anchor and the moving end.
  feed("abcdef");
  input(mouse(MouseEventKind::Drag, 2, 0));
  ASSERT_TRUE(ts.in_copy_mode());
  EXPECT_EQ(ts.copy()->cursor, (CopyPos{0, 2}));
  EXPECT_EQ(ts.copy()->selection_end, (CopyPos{0, 2}));
}

TEST_F(TaskScreenTest, ARemovedViewerDuringCopyModeRedrawsTheView) {
  auto a = add_viewer(1, 30, 8);
  auto b = add_viewer(2, 20, 5);
  // The copy view follows the current minimum size: 20 x 5 with both viewers, and 30 x 8 once the
  // smaller one is removed.
  command(ScreenCommand{ScreenCommand::CopyEnter{}});
  EXPECT_EQ(ts.copy()->view->read()->size(), rows_cols(5, 20));
  ts.handle_input(ScreenInput{ScreenInput::RemoveViewer{2}}, out);
  EXPECT_EQ(ts.copy()->view->read()->size(), rows_cols(8, 30));
}

}  // namespace
}  // namespace zurno::kernel
