// The document as the writer produces it, byte for byte: a change here changes the saved format.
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

// Builds a screen whose main grid, alternate grid, attribute table, title, keyboard flags and
// leftover input all differ from their defaults, so the golden text records how each is written.
// Going by the golden output, Screen(2, 5, 1) gives height 2, width 5 and a scrollback_len of 1.
term::Screen busy_screen() {
  term::Screen s(2, 5, 1);
  std::vector<term::ScreenReply> replies;
  // The title holds a double quote and a backslash; the golden text shows them escaped as
  // "ti\"tle\\".
  std::string out = "\x1b]0;ti\"tle\\\x07";
  // Three lines go into a two-row grid, and the golden rows begin with "1" and "2", not "0".
  for (int i = 0; i < 3; ++i) {
    // Each line sets a bold indexed foreground (30 + i), then a truecolor foreground, then a
    // 256-colour background, so the attrs_table holds every colour form. For i = 1 the first cells
    // use {"fg":{"idx":1},"bg":"default","mode":1}.
    out += "\x1b[1;3" + std::to_string(i % 8) + "m" + std::to_string(i) + "\x1b[38;2;1;2;3m\xe4\xb8\xad\x1b[48;5;200me\xcc\x81\x1b[m\t|\r\n";
  }
  // Text written after switching to the alternate screen stays in alt_grid after switching back,
  // which is why alt_grid holds "alt " and grid does not. The ESC [ > 1 u push shows up as
  // "kitty_flags":[1], and the unfinished tail is carried over as pending_input.
  out += "\x1b[?1049h\x1b[7malt \xf0\x9f\x98\x80\x1b[?1049l\x1b[>1u\x1b[31";  // ends inside a sequence
  s.feed(out, replies);
  // The cursor is set after feeding, so it overrides wherever the text left it. The writer emits
  // it as "cursor_pos":[1,3], with the two values in the reverse order of the braces.
  s.grid.cursor_pos = term::Pos{3, 1};
  return s;
}

// Every field comes from id by a modulo, so that tasks 2 to 5 between them cover set and unset
// optionals and each enum choice. Unset optionals are left out of the output entirely: task 2 has
// no ready_timeout_ms, cwd, log or instance.
snapshot::Task task(uint64_t id, StopSignal stop, TaskState state) {
  snapshot::Task t;
  t.id = kernel::TaskId{id};
  t.space = id % 2 ? "" : "sp\x01" "ace";
  t.path = "svc/t" + std::to_string(id);
  // Only id 3 gets a label; it holds a quote, a backslash and a newline so that all three escapes
  // are checked.
  if (id % 3 == 0) t.label = "L\"a\\b\nel";
  // The second tag is non-ASCII and appears raw, not escaped, in the golden text.
  t.tags = {"a", "\xc3\xa9t\xc3\xa9"};
  t.pinned = id % 2 == 0;
  // For id 2 this gives {1,1}: duplicate deps are written exactly as given.
  t.deps = {kernel::TaskId{1}, kernel::TaskId{id - 1}};
  // id % 3 picks the restart policy, and the golden text maps 0 to "never" (id 3), 1 to
  // "on_failure" (id 4) and 2 to "always" (ids 2 and 5).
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
  // One argument contains a tab, written as \t, and the env list mixes a set value with a null
  // one.
  p->spec = {"server", {"--port", "80", "tab\there"}, id % 2 ? std::optional<std::string>("/srv") : std::nullopt,
             {{"A", "1"}, {"B", std::nullopt}}};
  p->stop = std::move(stop);
  // enabled is id % 3 == 0, so task 3 has its log enabled and task 5 has it disabled.
  if (id % 2) p->log = snapshot::LogSpec{"web", id % 3 == 0, "/logs", "{name}-{pid}.log", true};
  // id % 4 chooses the readiness check: 1 a log line (id 5), 2 TCP (id 2), 3 HTTP (id 3) and 0 a
  // command (id 4).
  if (id % 4 == 1) p->ready_log = "listening on";
  if (id % 4 == 2) p->ready_probe = snapshot::ReadyProbe{snapshot::ReadyTcp{"localhost", 5432}, 500};
  if (id % 4 == 3) p->ready_probe = snapshot::ReadyProbe{snapshot::ReadyHttp{"http://x/"}, 1};
  if (id % 4 == 0) p->ready_probe = snapshot::ReadyProbe{snapshot::ReadyCmd{{"true", "x"}}, 2};
  p->scrollback_len = 30;
  p->mouse_scroll_speed = 3;
  // Only odd ids get a live instance. Its pid equals the id, so the golden text holds instance
  // pids 3 and 5.
  if (id % 2) p->instance = snapshot::Instance{int32_t(id), 7, ExitInfo{1, 9, true}, true, false, true, "bGlz", "/l"};
  // Only task 2 carries the busy screen. Every other task's 1x1 screen serialises to the same
  // repeated block.
  p->screen = id == 2 ? busy_screen() : term::Screen(1, 1, 0);
  t.kind = snapshot::TaskKind::of_process(std::move(p));
  return t;
}

// Assembles a snapshot with a bare console task, process tasks with ids 2 to 5, and three
// connections of different shapes.
Snapshot rich_document() {
  Snapshot s;
  s.pid = 4242;
  s.runner = {"host", "/home/u/pr\"oj"};
  s.started_at = 1700000000;
  s.lock_fd = 3;
  s.live_fd = 4;
  s.listener_fd = 5;
  s.next_task_id = 99;
  // Only the id is set here. The golden text writes this task as kind "console" with empty tags
  // and deps and "restart":"never".
  snapshot::Task console;
  console.id = kernel::TaskId{1};
  s.tasks.push_back(console);
  term::Key ctrl_c{term::KeyCode::character(U'c'), term::KeyModifiers::CONTROL};
  std::vector<StopSignal> stops = {
      StopSignal{StopSignal::Shutdown{}},        StopSignal{StopSignal::Kill{}},
      StopSignal{StopSignal::Signal{"SIGINT", false}}, StopSignal{StopSignal::SendKeys{{ctrl_c, ctrl_c}}},
      StopSignal{StopSignal::Cmd{"kill -TERM $PID"}},  StopSignal{StopSignal::Program{{"stop", "now"}}}};
  // i selects both the state and the stop signal. The task id is i + 2, so id 1 stays the console.
  for (uint64_t i = 0; i < 4; ++i) {
    constexpr TaskState::Kind kKinds[] = {TaskState::Kind::Idle, TaskState::Kind::Starting, TaskState::Kind::Backoff,
                                          TaskState::Kind::Exited};
    auto kind = kKinds[i];
    auto state = TaskState::of(kind);
    // Only states that hold an exit get one. Backoff (i = 2) writes "code":2. Exited (i = 3)
    // writes "code":3 with "ready_timeout":true, since only i == 3 sets that flag.
    if (state.holds_exit()) state = TaskState::with_exit(kind, ExitInfo{int32_t(i), std::nullopt, i == 3});
    s.tasks.push_back(task(i + 2, stops[i % stops.size()], state));
  }
  // fd 8 has a hello, both buffers and a pending upgrade of 17. fd 9 has an empty RpcConnection
  // and empty buffers, which leave only "kind":"rpc". fd 10 is an attach.
  s.connections = {
      Connection{8, protocol::Hello::current(), std::string("\0\x01partial", 9), "out", RpcConnection{17}},
      Connection{9, std::nullopt, "", "", RpcConnection{}},
      Connection{10, std::nullopt, "", "", AttachConnection{2, 120, 40, true}},
  };
  return s;
}

// This is the exact output, cut into raw-string pieces at a fixed width with no regard for token
// boundaries; the pieces join into one literal at compile time. Any change to field order, to the
// omission of unset fields or to escaping changes these bytes.
constexpr std::string_view kGolden =
    R"json({"format":"zurno-snapshot","version":1,"source_version":"0.10.1","pid":4242,"runner":{"kind":"host",)json"
    R"json("root":"/home/u/pr\"oj"},"started_at":1700000000,"lock_fd":3,"live_fd":4,"listener_fd":5,"next_task_)json"
    R"json(id":99,"tasks":[{"id":1,"space":"","tags":[],"pinned":false,"deps":[],"restart":"never","state":{"st)json"
    R"json(ate":"idle"},"vetoed":false,"killed":false,"attempts":0,"kind":{"kind":"console"}},{"id":2,"space":")json"
    R"json(sp\u0001ace","path":"svc/t2","tags":["a","été"],"pinned":true,"deps":[1,1],"restart":"always","stop_)json"
    R"json(timeout_ms":10500,"state":{"state":"idle"},"vetoed":false,"killed":false,"saved_pin":true,"attempts")json"
    R"json(:2000,"timer_ms":350,"kind":{"kind":"process","spec":{"prog":"server","args":["--port","80","tab\the)json"
    R"json(re"],"env":[["A","1"],["B",null]]},"stop":{"stop":"shutdown"},"ready_probe":{"check":{"check":"tcp",)json"
    R"json("host":"localhost","port":5432},"interval_ms":500},"scrollback_len":30,"mouse_scroll_speed":3,"scree)json"
    R"json(n":{"grid":{"width":5,"height":2,"pos":[1,0],"saved_pos":[1,0],"scroll_top":0,"scroll_bottom":1,"row)json"
    R"json(s":[{"text":"1中é|","cells":[[1,2],[0,1],[2,1],[1,1]],"attrs":[[0,1],[1,1],[2,1],[3,1],[2,1]],"wrapp)json"
    R"json(ed":false,"size":5},{"text":"2中é|","cells":[[1,2],[0,1],[2,1],[1,1]],"attrs":[[4,1],[1,1],[2,1],[3,)json"
    R"json(1],[2,1]],"wrapped":false,"size":5},{"text":"","cells":[[0,5]],"attrs":[[2,5]],"wrapped":false,"size)json"
    R"json(":0}],"used_rows":2,"origin_mode":false,"saved_origin_mode":false,"scrollback_len":1,"scrollback_off)json"
    R"json(set":0,"cursor_pos":[1,3],"cursor_style":0},"alt_grid":{"width":5,"height":2,"pos":[1,2],"saved_pos")json"
    R"json(:[0,0],"scroll_top":0,"scroll_bottom":1,"rows":[{"text":"alt ","cells":[[1,4],[0,1]],"attrs":[[5,4],)json"
    R"json([2,1]],"wrapped":false,"size":4},{"text":"😀","cells":[[1,1],[0,4]],"attrs":[[5,1],[2,4]],"wrapped":f)json"
    R"json(alse,"size":2}],"used_rows":2,"origin_mode":false,"saved_origin_mode":false,"scrollback_len":0,"scro)json"
    R"json(llback_offset":0,"cursor_style":0},"attrs":{"fg":"default","bg":"default","mode":0},"saved_attrs":{")json"
    R"json(fg":"default","bg":"default","mode":0},"modes":0,"mouse_mode":"none","mouse_encoding":"default","g0")json"
    R"json(:"ascii","g1":"ascii","shift_out":false,"insert":false,"kitty_flags":[1],"alt_kitty_flags":[],"title)json"
    R"json(":"ti\"tle\\","pending_input":"G1szMQ==","attrs_table":[{"fg":{"idx":1},"bg":"default","mode":1},{"f)json"
    R"json(g":{"rgb":[1,2,3]},"bg":"default","mode":1},{"fg":"default","bg":"default","mode":0},{"fg":{"rgb":[1)json"
    R"json(,2,3]},"bg":{"idx":200},"mode":1},{"fg":{"idx":2},"bg":"default","mode":1},{"fg":"default","bg":"def)json"
    R"json(ault","mode":8}]}}},{"id":3,"space":"","path":"svc/t3","label":"L\"a\\b\nel","tags":["a","été"],"pin)json"
    R"json(ned":false,"deps":[1,2],"restart":"never","job":true,"ready_timeout_ms":2000,"state":{"state":"start)json"
    R"json(ing"},"vetoed":false,"killed":false,"attempts":3000,"last_start_secs_ago":12,"kind":{"kind":"process)json"
    R"json(","spec":{"prog":"server","args":["--port","80","tab\there"],"cwd":"/srv","env":[["A","1"],["B",null)json"
    R"json(]]},"stop":{"stop":"kill"},"log":{"name":"web","enabled":true,"dir":"/logs","file":"{name}-{pid}.log)json"
    R"json(","truncate":true},"ready_probe":{"check":{"check":"http","url":"http://x/"},"interval_ms":1},"scrol)json"
    R"json(lback_len":30,"mouse_scroll_speed":3,"instance":{"pid":3,"master_fd":7,"exit":{"code":1,"signal":9,")json"
    R"json(ready_timeout":true},"stdout_eof":true,"ready_sent":false,"stop_sent":true,"ready_line":"bGlz","log_)json"
    R"json(path":"/l"},"screen":{"grid":{"width":1,"height":1,"pos":[0,0],"saved_pos":[0,0],"scroll_top":0,"scr)json"
    R"json(oll_bottom":0,"rows":[{"text":"","cells":[[0,1]],"attrs":[[0,1]],"wrapped":false,"size":0}],"used_ro)json"
    R"json(ws":0,"origin_mode":false,"saved_origin_mode":false,"scrollback_len":0,"scrollback_offset":0,"cursor)json"
    R"json(_style":0},"alt_grid":{"width":1,"height":1,"pos":[0,0],"saved_pos":[0,0],"scroll_top":0,"scroll_bot)json"
    R"json(tom":0,"rows":[{"text":"","cells":[[0,1]],"attrs":[[0,1]],"wrapped":false,"size":0}],"used_rows":0,")json"
    R"json(origin_mode":false,"saved_origin_mode":false,"scrollback_len":0,"scrollback_offset":0,"cursor_style")json"
    R"json(:0},"attrs":{"fg":"default","bg":"default","mode":0},"saved_attrs":{"fg":"default","bg":"default","m)json"
    R"json(ode":0},"modes":0,"mouse_mode":"none","mouse_encoding":"default","g0":"ascii","g1":"ascii","shift_ou)json"
    R"json(t":false,"insert":false,"kitty_flags":[],"alt_kitty_flags":[],"title":"","attrs_table":[{"fg":"defau)json"
    R"json(lt","bg":"default","mode":0}]}}},{"id":4,"space":"sp\u0001ace","path":"svc/t4","tags":["a","été"],"p)json"
    R"json(inned":true,"deps":[1,3],"restart":"on_failure","stop_timeout_ms":10500,"state":{"state":"backoff",")json"
    R"json(code":2},"vetoed":true,"killed":false,"saved_pin":true,"attempts":4000,"kind":{"kind":"process","spe)json"
    R"json(c":{"prog":"server","args":["--port","80","tab\there"],"env":[["A","1"],["B",null]]},"stop":{"stop":)json"
    R"json("signal","sig":"SIGINT","group":false},"ready_probe":{"check":{"check":"cmd","argv":["true","x"]},"i)json"
    R"json(nterval_ms":2},"scrollback_len":30,"mouse_scroll_speed":3,"screen":{"grid":{"width":1,"height":1,"po)json"
    R"json(s":[0,0],"saved_pos":[0,0],"scroll_top":0,"scroll_bottom":0,"rows":[{"text":"","cells":[[0,1]],"attr)json"
    R"json(s":[[0,1]],"wrapped":false,"size":0}],"used_rows":0,"origin_mode":false,"saved_origin_mode":false,"s)json"
    R"json(crollback_len":0,"scrollback_offset":0,"cursor_style":0},"alt_grid":{"width":1,"height":1,"pos":[0,0)json"
    R"json(],"saved_pos":[0,0],"scroll_top":0,"scroll_bottom":0,"rows":[{"text":"","cells":[[0,1]],"attrs":[[0,)json"
    R"json(1]],"wrapped":false,"size":0}],"used_rows":0,"origin_mode":false,"saved_origin_mode":false,"scrollba)json"
    R"json(ck_len":0,"scrollback_offset":0,"cursor_style":0},"attrs":{"fg":"default","bg":"default","mode":0},")json"
    R"json(saved_attrs":{"fg":"default","bg":"default","mode":0},"modes":0,"mouse_mode":"none","mouse_encoding")json"
    R"json(:"default","g0":"ascii","g1":"ascii","shift_out":false,"insert":false,"kitty_flags":[],"alt_kitty_fl)json"
    R"json(ags":[],"title":"","attrs_table":[{"fg":"default","bg":"default","mode":0}]}}},{"id":5,"space":"","p)json"
    R"json(ath":"svc/t5","tags":["a","été"],"pinned":false,"deps":[1,4],"restart":"always","job":true,"ready_ti)json"
    R"json(meout_ms":2000,"stop_timeout_ms":10500,"state":{"state":"exited","code":3,"ready_timeout":true},"vet)json"
    R"json(oed":false,"killed":true,"attempts":5000,"last_start_secs_ago":12,"timer_ms":350,"kind":{"kind":"pro)json"
    R"json(cess","spec":{"prog":"server","args":["--port","80","tab\there"],"cwd":"/srv","env":[["A","1"],["B",)json"
    R"json(null]]},"stop":{"stop":"send_keys","keys":[{"code":{"Char":"c"},"mods":"CONTROL","kind":"Press","sta)json"
    R"json(te":""},{"code":{"Char":"c"},"mods":"CONTROL","kind":"Press","state":""}]},"log":{"name":"web","enab)json"
    R"json(led":false,"dir":"/logs","file":"{name}-{pid}.log","truncate":true},"ready_log":"listening on","scro)json"
    R"json(llback_len":30,"mouse_scroll_speed":3,"instance":{"pid":5,"master_fd":7,"exit":{"code":1,"signal":9,)json"
    R"json("ready_timeout":true},"stdout_eof":true,"ready_sent":false,"stop_sent":true,"ready_line":"bGlz","log)json"
    R"json(_path":"/l"},"screen":{"grid":{"width":1,"height":1,"pos":[0,0],"saved_pos":[0,0],"scroll_top":0,"sc)json"
    R"json(roll_bottom":0,"rows":[{"text":"","cells":[[0,1]],"attrs":[[0,1]],"wrapped":false,"size":0}],"used_r)json"
    R"json(ows":0,"origin_mode":false,"saved_origin_mode":false,"scrollback_len":0,"scrollback_offset":0,"curso)json"
    R"json(r_style":0},"alt_grid":{"width":1,"height":1,"pos":[0,0],"saved_pos":[0,0],"scroll_top":0,"scroll_bo)json"
    R"json(ttom":0,"rows":[{"text":"","cells":[[0,1]],"attrs":[[0,1]],"wrapped":false,"size":0}],"used_rows":0,)json"
    R"json("origin_mode":false,"saved_origin_mode":false,"scrollback_len":0,"scrollback_offset":0,"cursor_style)json"
    R"json(":0},"attrs":{"fg":"default","bg":"default","mode":0},"saved_attrs":{"fg":"default","bg":"default",")json"
    R"json(mode":0},"modes":0,"mouse_mode":"none","mouse_encoding":"default","g0":"ascii","g1":"ascii","shift_o)json"
    R"json(ut":false,"insert":false,"kitty_flags":[],"alt_kitty_flags":[],"title":"","attrs_table":[{"fg":"defa)json"
    R"json(ult","bg":"default","mode":0}]}}}],"connections":[{"fd":8,"hello":{"protocol":1,"version":"0.10.1",")json"
    R"json(app":"zurno 0.10.1","features":[]},"buffered_input":"AAFwYXJ0aWFs","buffered_output":"b3V0","kind":{)json"
    R"json("kind":"rpc","pending_upgrade":17}},{"fd":9,"kind":{"kind":"rpc"}},{"fd":10,"kind":{"kind":"attach",)json"
    R"json("task":2,"width":120,"height":40,"until_exit":true}}]})json";

TEST(SnapshotWriter, DocumentIsWrittenByteForByte) {
  Snapshot s = rich_document();
  std::string text = write_snapshot(s);
  EXPECT_EQ(text, kGolden);
  // Each substring check names the fragment that went missing, which is hard to find in a mismatch
  // of the whole long string. Together they cover pending input, both colour forms, send_keys, the
  // cursor, an instance and the control-byte escape.
  for (std::string_view part : {R"("pending_input")", R"({"rgb":[1,2,3]})", R"({"idx":200})", R"("send_keys")",
                                R"("cursor_pos")", R"("instance")", R"(\u0001)"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

// Holds the streaming writer's string escaping to match what json::Json's dump produces for the
// same string.
TEST(SnapshotWriter, StringsAreEscapedAsTheDomEscapesThem) {
  // Writes a single string value and returns its quoted, escaped text.
  auto written = [](std::string_view s) { return json::write_text([&](json::Writer& w) { w.value(s); }); };
  // Tests every one-byte string from 0 to 127, which includes the control characters and DEL.
  for (int c = 0; c < 128; ++c) {
    std::string s(1, char(c));
    EXPECT_EQ(written(s), json::Json(s).dump()) << c;
  }
  // The fixed seed makes the 2000 random strings the same on every run.
  std::mt19937 rng(7);
  // The alphabet holds a quote, a backslash, a newline, a control byte, DEL, and the bytes of
  // multi-byte characters 2, 3 and 4 bytes long.
  std::string alphabet = std::string("aZ\"\\\n\x01\x7f") + "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    // Lengths run from 0 to 11 bytes, so the empty string is tested too.
    for (int k = rng() % 12; k > 0; --k) s += alphabet[rng() % alphabet.size()];
    // Random picks from multi-byte characters also give invalid UTF-8; both writers replace it.
    EXPECT_EQ(written(s), json::Json(s).dump(-1, ' ', false, json::Json::error_handler_t::replace)) << s;
  }
}

}  // namespace
}  // namespace zurno::upgrade
