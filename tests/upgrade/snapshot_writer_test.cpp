// The streaming writers against the DOM writers they replace: the same document, byte for byte.
#include <random>

#include <gtest/gtest.h>

#include "json/json_writer.hpp"
#include "snapshot/task_record.hpp"
#include "upgrade/snapshot_document.hpp"

namespace zurno::upgrade {
namespace {

using kernel::ExitInfo;
using kernel::TaskState;
using snapshot::StopSignal;

term::Screen busy_screen() {
  term::Screen s(6, 12, 30);
  std::vector<term::ScreenReply> replies;
  std::string out = "\x1b]0;ti\"tle\\\x07";
  for (int i = 0; i < 40; ++i) {
    out += "\x1b[1;3" + std::to_string(i % 8) + "m" + std::to_string(i) + "\x1b[38;2;1;2;3m\xe4\xb8\xad\x1b[48;5;200me\xcc\x81\x1b[m\t|\r\n";
  }
  out += "\x1b[?1049h\x1b[7malt \xf0\x9f\x98\x80\x1b[?1049l\x1b[>1u\x1b[31";  // ends inside a sequence
  s.feed(out, replies);
  s.grid.cursor_pos = term::Pos{3, 2};
  return s;
}

snapshot::Task task(uint64_t id, StopSignal stop, TaskState state) {
  snapshot::Task t;
  t.id = kernel::TaskId{id};
  t.space = id % 2 ? "" : "sp\x01" "ace";
  t.path = "svc/t" + std::to_string(id);
  if (id % 3 == 0) t.label = "L\"a\\b\nel\x7f";
  t.tags = {"a", "\xc3\xa9t\xc3\xa9"};
  t.pinned = id % 2 == 0;
  t.deps = {kernel::TaskId{1}, kernel::TaskId{id - 1}};
  t.restart = static_cast<kernel::Restart>(id % 3);
  t.job = id % 2 == 1;
  if (id % 2) t.ready_timeout_ms = 2000;
  if (id % 3) t.stop_timeout_ms = 10500;
  t.state = state;
  t.vetoed = id % 3 == 1;
  t.killed = id % 4 == 1;
  t.start_failed = id % 5 == 1;
  t.saved_pin = id % 2 == 0;
  t.attempts = static_cast<uint32_t>(id * 1000);
  if (id % 2) t.last_start_secs_ago = 12;
  if (id % 3 == 2) t.timer_ms = 350;
  auto p = std::make_shared<snapshot::ProcessTask>();
  p->spec = {"server", {"--port", "80", "tab\there"}, id % 2 ? std::optional<std::string>("/srv") : std::nullopt,
             {{"A", "1"}, {"B", std::nullopt}}};
  p->stop = std::move(stop);
  if (id % 2) p->log = snapshot::LogSpec{"web", id % 3 == 0, "/logs", "{name}-{pid}.log", true};
  if (id % 4 == 1) p->ready_log = "listening on";
  if (id % 4 == 2) p->ready_probe = snapshot::ReadyProbe{snapshot::ReadyTcp{"localhost", 5432}, 500};
  if (id % 4 == 3) p->ready_probe = snapshot::ReadyProbe{snapshot::ReadyHttp{"http://x/"}, 1};
  if (id % 4 == 0) p->ready_probe = snapshot::ReadyProbe{snapshot::ReadyCmd{{"true", "x"}}, 2};
  p->scrollback_len = 30;
  p->mouse_scroll_speed = 3;
  if (id % 2) p->instance = snapshot::Instance{int32_t(id), 7, ExitInfo{1, 9, true}, true, false, true, "bGlz", "/l"};
  p->screen = busy_screen();
  t.kind = snapshot::TaskKind::of_process(std::move(p));
  return t;
}

Snapshot rich_document() {
  Snapshot s;
  s.pid = 4242;
  s.runner = {config::RunnerKind::Host, "/home/u/pr\"oj"};
  s.started_at = 1700000000;
  s.lock_fd = 3;
  s.live_fd = 4;
  s.listener_fd = 5;
  s.next_task_id = 99;
  snapshot::Task console;
  console.id = kernel::TaskId{1};
  s.tasks.push_back(console);
  term::Key ctrl_c{term::KeyCode::character(U'c'), term::KeyModifiers::CONTROL};
  std::vector<StopSignal> stops = {
      StopSignal{StopSignal::Shutdown{}},        StopSignal{StopSignal::Kill{}},
      StopSignal{StopSignal::Signal{"SIGINT", false}}, StopSignal{StopSignal::SendKeys{{ctrl_c, ctrl_c}}},
      StopSignal{StopSignal::Cmd{"kill -TERM $PID"}},  StopSignal{StopSignal::Program{{"stop", "now"}}}};
  for (uint64_t i = 0; i < 8; ++i) {
    auto kind = static_cast<TaskState::Kind>(i);
    auto state = TaskState::of(kind);
    if (state.holds_exit()) state = TaskState::with_exit(kind, ExitInfo{int32_t(i), std::nullopt, i == 7});
    s.tasks.push_back(task(i + 2, stops[i % stops.size()], state));
  }
  s.connections = {
      Connection{8, protocol::Hello::current(), std::string("\0\x01partial", 9), "out", RpcConnection{17}},
      Connection{9, std::nullopt, "", "", RpcConnection{}},
      Connection{10, std::nullopt, "", "", AttachConnection{2, 120, 40, true}},
  };
  return s;
}

TEST(SnapshotWriter, StreamedDocumentEqualsTheDomDocument) {
  Snapshot s = rich_document();
  std::string text = write_snapshot_streamed(s);
  EXPECT_EQ(text, write_snapshot(s));
  for (std::string_view part : {R"("pending_input")", R"({"rgb":[1,2,3]})", R"({"idx":200})", R"("send_keys")",
                                R"("cursor_pos")", R"("instance")", R"(\u0001)"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  Snapshot empty;
  EXPECT_EQ(write_snapshot_streamed(empty), write_snapshot(empty));
}

TEST(SnapshotWriter, StringsAreEscapedAsTheDomEscapesThem) {
  auto written = [](std::string_view s) { return json::write_text([&](json::Writer& w) { w.value(s); }); };
  for (int c = 0; c < 128; ++c) {
    std::string s(1, char(c));
    EXPECT_EQ(written(s), json::Json(s).dump()) << c;
  }
  std::mt19937 rng(7);
  std::string alphabet = std::string("aZ\"\\\n\x01\x7f") + "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    for (int k = rng() % 12; k > 0; --k) s += alphabet[rng() % alphabet.size()];
    // Random picks from multi-byte characters also give invalid UTF-8; both writers replace it.
    EXPECT_EQ(written(s), json::Json(s).dump(-1, ' ', false, json::Json::error_handler_t::replace)) << s;
  }
}

}  // namespace
}  // namespace zurno::upgrade
