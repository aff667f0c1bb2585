/*
 * Tests the JSON record of a task and its parts. A task with every field filled must write with no
 * null key and read back to the same text, while a bare task writes only its required keys.
 * Readers must accept defaults, nulls, reordered tags and alternative forms, and must refuse bad
 * records with a recognisable message. The last test checks that reading with
 * ScreenReading::CheckOnly fails with exactly the message a full screen rebuild gives, and that a
 * good record then leaves a blank screen. busy_process and busy_task build the filled task that
 * several tests share.
 */
#include "snapshot/task_record.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "term/screen_record.hpp"

namespace zurno::snapshot {
namespace {

using kernel::ExitInfo;
using kernel::TaskState;

// Same strict parse as the other record tests: on failure, the empty Json makes the reader fail
// instead of the test.
Json parse(std::string_view text) {
  auto r = json::parse_strict(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : Json{};
}

// No key of a written record holds null (an environment pair's value may: it removes the variable).
void expect_no_nulls(const Json& j) {
  // Only object members are flagged. Array elements are recursed into but never flagged
  // themselves, which is why an env pair such as ["B",null] passes.
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.value().is_null()) ADD_FAILURE() << "null written for " << it.key();
      expect_no_nulls(it.value());
    }
  } else if (j.is_array()) {
    for (const auto& v : j) expect_no_nulls(v);
  }
}

// Gives every optional field of a process task a non-default value, so any field a writer drops or
// a reader loses shows up in the round trip.
std::shared_ptr<ProcessTask> busy_process() {
  auto p = std::make_shared<ProcessTask>();
  p->spec = {"server", {"--port", "80"}, "/srv", {{"A", "1"}, {"B", std::nullopt}}};
  // Stops the child by sending Ctrl+c as a key event, the send_keys form of StopSignal.
  p->stop = StopSignal{StopSignal::SendKeys{{term::Key{term::KeyCode::character(U'c'), term::KeyModifiers::CONTROL}}}};
  p->log = LogSpec{"web", true, "/logs", "{name}-{pid}.log", false};
  p->ready_probe = ReadyProbe{ReadyTcp{std::nullopt, 5432}, 500};
  p->scrollback_len = 1000;
  p->mouse_scroll_speed = 3;
  p->instance = Instance{42, 7, ExitInfo{1, std::nullopt, false}, true, true, true, "bGlzdGVu", "/logs/web-42.log"};
  p->screen = term::Screen(4, 10, 20);
  return p;
}

// Fills every task field, the optional ones included, with values distinct from their defaults,
// and attaches busy_process as the task's kind.
Task busy_task() {
  Task t;
  t.id = kernel::TaskId{7};
  t.space = "other";
  t.path = "services/web";
  t.label = "Web";
  t.tags = {"a", "b"};
  t.pinned = true;
  t.deps = {kernel::TaskId{2}, kernel::TaskId{3}};
  t.restart = kernel::Restart::OnFailure;
  t.job = true;
  t.ready_timeout_ms = 2000;
  t.stop_timeout_ms = 10500;
  // A backoff state carries a signal rather than a code, with the last exit flag set, which is the
  // other mix from the process instance's code-only exit.
  t.state = TaskState::with_exit(TaskState::Kind::Backoff, ExitInfo{std::nullopt, 9, true});
  t.vetoed = true;
  t.killed = true;
  t.start_failed = true;
  t.saved_pin = true;
  t.attempts = 4;
  t.last_start_secs_ago = 12;
  t.timer_ms = 350;
  t.kind = TaskKind::of_process(busy_process());
  return t;
}

// Compares the rewritten text with the first writing rather than comparing Task values, then
// checks a few nested parts with ==.
TEST(TaskRecord, EveryKeyRoundTrips) {
  Task t = busy_task();
  Json j = parse(json::written(write_task, t));
  expect_no_nulls(j);
  auto back = read_task(parse(j.dump()));
  ASSERT_TRUE(back) << back.error().full();
  // Writing what was read must give byte-identical JSON, so every field and the key order survive
  // a read.
  EXPECT_EQ(json::written(write_task, *back), j.dump());
  EXPECT_EQ(back->state, t.state);
  ASSERT_TRUE(back->kind.process);
  EXPECT_EQ(back->kind.process->instance, t.kind.process->instance);
  EXPECT_EQ(back->kind.process->stop, t.kind.process->stop);
  EXPECT_EQ(back->kind.process->spec, t.kind.process->spec);
}

// Unset optional fields (path, label, timeouts, timer and the job, start_failed and saved_pin
// flags) have no key. pinned, vetoed, killed, tags, deps and attempts are written even when false,
// empty or zero.
TEST(TaskRecord, WriterLeavesOutWhatHoldsNothing) {
  Task t;
  t.id = kernel::TaskId{1};
  t.kind = TaskKind::console();
  EXPECT_EQ(json::written(write_task, t),
            R"({"id":1,"space":"","tags":[],"pinned":false,"deps":[],"restart":"never","state":{"state":"idle"},)"
            R"("vetoed":false,"killed":false,"attempts":0,"kind":{"kind":"console"}})");

  // The exit info is flattened into the state object, and only the member that is set, code or
  // signal, appears.
  EXPECT_EQ(json::written(write_task_state, TaskState::with_exit(TaskState::Kind::Exited, ExitInfo{1, std::nullopt, false})),
            R"({"state":"exited","code":1})");
  EXPECT_EQ(json::written(write_task_state, TaskState::with_exit(TaskState::Kind::Backoff, ExitInfo{std::nullopt, 9, false})),
            R"({"state":"backoff","signal":9})");
  // A default StopSignal sends SIGTERM to the whole group.
  EXPECT_EQ(json::written(write_stop_signal, StopSignal{}), R"({"stop":"signal","sig":"SIGTERM","group":true})");
  // An unset exit and log path and an empty pending-input string are all left out, while a
  // master_fd of -1 is still written.
  EXPECT_EQ(json::written(write_instance, Instance{5, -1, std::nullopt, false, false, false, "", std::nullopt}),
            R"({"pid":5,"master_fd":-1,"stdout_eof":false,"ready_sent":false})");
}

TEST(TaskRecord, ReaderAcceptsDefaultsAndOtherForms) {
  // base leaves out tags, deps, job and stop_timeout_ms, so the first read shows their defaults.
  const std::string base =
      R"("id":3,"space":"","pinned":false,"restart":"always","state":{"state":"idle"},"vetoed":false,)"
      R"("killed":false,"attempts":0,"kind":{"kind":"console"})";
  auto t = read_task(parse("{" + base + "}"));
  ASSERT_TRUE(t) << t.error().full();
  EXPECT_TRUE(t->tags.empty());
  EXPECT_TRUE(t->deps.empty());
  EXPECT_FALSE(t->job);
  EXPECT_FALSE(t->stop_timeout_ms);
  EXPECT_EQ(t->restart, kernel::Restart::Always);

  // path, label and timer_ms given as null read as unset, the same as when absent.
  auto nulls = read_task(parse(R"({"path":null,"label":null,"timer_ms":null,"job":false,)" + base + "}"));
  ASSERT_TRUE(nulls) << nulls.error().full();
  EXPECT_FALSE(nulls->path);

  // Restart also reads from an object whose single key names the variant, with a null value.
  auto object_restart = read_restart(parse(R"({"on_failure":null})"));
  ASSERT_TRUE(object_restart);
  EXPECT_EQ(*object_restart, kernel::Restart::OnFailure);

  // An exited state with neither a code nor a signal reads as a default ExitInfo.
  auto exited = read_task_state(parse(R"({"state":"exited"})"));
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit, ExitInfo{});

  // The tag may stand anywhere among the keys.
  auto stop = read_stop_signal(parse(R"({"group":false,"sig":"SIGINT","stop":"signal"})"));
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, (StopSignal{StopSignal::Signal{"SIGINT", false}}));
  // shutdown takes no other key and is the variant at index 0.
  auto shutdown = read_stop_signal(parse(R"({"stop":"shutdown"})"));
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->v.index(), 0u);

  // A stop key skips keys it does not know.
  auto keys = read_stop_signal(
      parse(R"({"stop":"send_keys","keys":[{"code":{"Char":"a"},"mods":"CONTROL","kind":"Press","state":"","x":1}]})"));
  ASSERT_TRUE(keys) << keys.error().full();
  const auto& k = std::get<StopSignal::SendKeys>(keys->v).keys.at(0);
  EXPECT_EQ(k.code, term::KeyCode::character(U'a'));
  EXPECT_EQ(k.mods, term::KeyModifiers::CONTROL);

  // A null exit reads as unset, and a master_fd of -1 reads back as -1.
  auto fd = read_instance(parse(R"({"pid":1,"master_fd":-1,"stdout_eof":true,"ready_sent":false,"exit":null})"));
  ASSERT_TRUE(fd);
  EXPECT_EQ(fd->master_fd, -1);
}

TEST(TaskRecord, ProcessTagMayComeLast) {
  Json j = parse(json::written(write_process_task, *busy_process()));
  // Copies every key except kind in its written order, then appends kind, so the tag follows all
  // the fields.
  Json moved = Json::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() != "kind") moved[it.key()] = it.value();
  }
  moved["kind"] = "process";
  auto back = read_task_kind(parse(moved.dump()));
  ASSERT_TRUE(back) << back.error().full();
  // Writing what was read gives back the original text, so moving the tag lost nothing.
  EXPECT_EQ(json::written(write_process_task, *back->process), j.dump());
}

TEST(TaskRecord, Refusals) {
  const std::string base =
      R"("id":3,"space":"","pinned":false,"restart":"never","vetoed":false,"killed":false,"kind":{"kind":"console"})";
  struct Case {
    std::string text;
    std::string error;
  };
  // base lacks attempts and state, so each case supplies them. 4294967296 is 2 to the 32nd and is
  // refused with the value quoted, and 1.5 is refused as well, so attempts takes whole numbers
  // within 32 bits.
  const Case cases[] = {
      {"{" + base + R"(,"state":{"state":"idle"}})", "missing field `attempts`"},
      {"{" + base + R"(,"attempts":4294967296,"state":{"state":"idle"}})", "4294967296"},
      {"{" + base + R"(,"attempts":0,"state":{"state":"idle","code":1}})", "unknown field `code`"},
      {"{" + base + R"(,"attempts":0,"state":{"state":"asleep"}})", "unknown variant `asleep`"},
      {"{" + base + R"(,"attempts":0,"state":{"state":"idle"},"tags":null})", "invalid type: null"},
      {"{" + base + R"(,"attempts":0,"state":{"state":"idle"},"extra":1})", "unknown field `extra`"},
      {"{" + base + R"(,"attempts":1.5,"state":{"state":"idle"}})", "1.5"},
  };
  for (const auto& c : cases) {
    auto r = read_task(parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().full().find(c.error), std::string::npos) << c.text << " -> " << r.error().full();
  }

  // A console kind takes no field besides its tag, and an unknown tag is named in the error.
  const Case kinds[] = {
      {R"({"kind":"console","label":"x"})", "unknown field `label`"},
      {R"({"label":"x"})", "missing field `kind`"},
      {R"({"kind":"thread"})", "unknown variant `thread`"},
  };
  for (const auto& c : kinds) {
    auto r = read_task_kind(parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().full().find(c.error), std::string::npos) << c.text << " -> " << r.error().full();
  }

  // kill takes no sig, and signal needs group. A key code written as the bare string F fails with
  // a message about a unit variant. argv given as a string is refused as the wrong type.
  const Case stops[] = {
      {R"({"stop":"kill","sig":"SIGKILL"})", "unknown field `sig`"},
      {R"({"stop":"signal","sig":"SIGTERM"})", "missing field `group`"},
      {R"({"stop":"send_keys","keys":[{"code":"F","mods":"","kind":"Press","state":""}]})", "unit variant"},
      {R"({"stop":"program","argv":"ls"})", "invalid type"},
  };
  for (const auto& c : stops) {
    auto r = read_stop_signal(parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().full().find(c.error), std::string::npos) << c.text << " -> " << r.error().full();
  }
}


// A reader that serves no screen only checks each: every fault of a screen record fails it with
// the rebuild's own message, and a good record leaves the task a blank screen.
TEST(TaskRecord, CheckingAScreenFailsWhereRebuildingItFails) {
  // Copies the shared process task so feeding its screen leaves busy_process's own screen
  // untouched.
  Task t = busy_task();
  auto p = std::make_shared<ProcessTask>(*t.kind.process);
  std::vector<term::ScreenReply> replies;
  // Forty lines cycling eight foreground colours scroll past the visible rows and fill the attrs
  // table, which the fault cases below index into.
  for (int i = 1; i <= 40; ++i) p->screen.feed(fmt::format("\x1b[3{}mline {}\r\n", i % 8, i), replies);
  t.kind = TaskKind::of_process(p);
  const Json good = parse(json::written(write_task, t));
  // Guards that the output grew the written grid past the screen's height, since the faults reach
  // rows beyond the first few.
  ASSERT_GT(good["kind"]["screen"]["grid"]["rows"].size(), 20u);

  auto built = read_task(good);
  // CheckOnly validates the screen record without building a screen from it.
  auto checked = read_task(good, ScreenReading::CheckOnly);
  ASSERT_TRUE(built) << built.error().full();
  ASSERT_TRUE(checked) << checked.error().full();
  auto screen_text = [](const Task& task) { return json::written(term::screen_to_snapshot, task.kind.process->screen); };
  // A full read restores the screen record exactly. A checked read leaves the screen a default
  // ProcessTask would have, while the instance is still read in full.
  EXPECT_EQ(screen_text(*built), good["kind"]["screen"].dump());
  EXPECT_EQ(screen_text(*checked), json::written(term::screen_to_snapshot, ProcessTask{}.screen));
  EXPECT_EQ(json::written(write_instance, *checked->kind.process->instance),
            json::written(write_instance, *t.kind.process->instance));

  using Change = std::function<void(Json&)>;
  // Each fault breaks one part of a good screen record. Both readings must fail with identical
  // messages, so the check cannot accept a record the rebuild refuses.
  const std::pair<std::string_view, Change> faults[] = {
      {"text longer than its cells", [](Json& s) { s["grid"]["rows"][3]["cells"] = Json::parse("[[1,2]]"); }},
      {"text shorter than its cells", [](Json& s) { s["grid"]["rows"][30]["cells"] = Json::parse("[[1,99]]"); }},
      {"attrs index out of range", [](Json& s) { s["grid"]["rows"][5]["attrs"][0][0] = 99; }},
      {"attrs cover fewer cells", [](Json& s) { s["grid"]["rows"][6]["attrs"] = Json::parse("[[0,1]]"); }},
      {"text of the wrong type", [](Json& s) { s["grid"]["rows"][1]["text"] = 5; }},
      {"row with an unknown key", [](Json& s) { s["alt_grid"]["rows"][0]["colour"] = 1; }},
      {"rows not a sequence", [](Json& s) { s["alt_grid"]["rows"] = 5; }},
      {"fewer rows than the height", [](Json& s) { s["grid"]["height"] = 900; }},
      {"position of one number", [](Json& s) { s["grid"]["pos"] = Json::parse("[1]"); }},
      {"cursor position not a pair", [](Json& s) { s["alt_grid"]["cursor_pos"] = "x"; }},
      {"grid flag missing", [](Json& s) { s["grid"].erase("origin_mode"); }},
      {"colour of an unknown form", [](Json& s) { s["attrs_table"][1]["fg"] = "blue"; }},
      {"saved attrs missing", [](Json& s) { s.erase("saved_attrs"); }},
      {"flag out of range", [](Json& s) { s["kitty_flags"] = Json::parse("[300]"); }},
      {"title of the wrong type", [](Json& s) { s["title"] = 3; }},
      {"pending input not base64", [](Json& s) { s["pending_input"] = "!!"; }},
      {"unknown screen key", [](Json& s) { s["extra"] = 1; }},
  };
  for (const auto& [name, change] : faults) {
    // Starts from a copy of the good record so that each fault is the only one present.
    Json bad = good;
    change(bad["kind"]["screen"]);
    auto rebuilt = read_task(bad);
    auto only_checked = read_task(bad, ScreenReading::CheckOnly);
    ASSERT_FALSE(rebuilt) << name;
    ASSERT_FALSE(only_checked) << name << " passed the check";
    EXPECT_EQ(only_checked.error().full(), rebuilt.error().full()) << name;
  }
}

}  // namespace
}  // namespace zurno::snapshot
