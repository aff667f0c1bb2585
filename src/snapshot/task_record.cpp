/*
 * Writes and reads a task's snapshot record: identity, dependencies, restart policy, state,
 * counters and, for a process task, its spec, stop method, log, readiness, running instance and
 * screen. Writers leave out unset optionals and flags that are false. Readers treat those keys as
 * absent and open each object against a fixed key list, refusing unknown keys. The tagged unions
 * (task state, stop method, task kind) are read with read_tag and then reopened with the chosen
 * variant's keys. ScreenReading decides whether a process screen is rebuilt or only checked; every
 * other field is parsed either way.
 */
#include "snapshot/task_record.hpp"

#include <array>
#include <string_view>

#include "snapshot/record_reading.hpp"
#include "term/event.hpp"
#include "term/screen_record.hpp"

namespace zurno::snapshot {

namespace {

using kernel::ExitInfo;
using kernel::Restart;
using kernel::TaskState;

// Indexed by Restart's numeric value in both directions, so the order must match that enum.
constexpr std::array<std::string_view, 3> kRestartNames = {"never", "on_failure", "always"};
// Indexed by TaskState::Kind. read_task_state casts a tag's index straight back to a kind, so the
// order must match the enum.
constexpr std::array<std::string_view, 8> kStateNames = {"idle",     "starting", "running", "ready",
                                                         "stopping", "backoff",  "done",    "exited"};
// The order matches StopSignal's alternatives: the writer indexes by stop.v.index(), and the
// reader's switch cases 0 to 5 rebuild them.
constexpr std::array<std::string_view, 6> kStopNames = {"shutdown", "kill", "signal", "send_keys", "cmd", "program"};
// Index 0 is a process task and index 1 a console task, as read_task_kind tests.
constexpr std::array<std::string_view, 2> kKindNames = {"process", "console"};

// Every key a task object may hold. Whether a key is required is decided field by field in
// read_task.
const std::initializer_list<std::string_view> kTaskFields = {
    "id",       "space",  "path",   "label",        "tags",      "pinned",   "deps",
    "restart",  "job",    "ready_timeout_ms",       "stop_timeout_ms",       "state",
    "vetoed",   "killed", "start_failed",           "saved_pin", "attempts", "last_start_secs_ago",
    "timer_ms", "kind"};
const std::initializer_list<std::string_view> kProcessFields = {
    "kind",   "spec",           "stop",               "log",      "ready_log", "ready_probe",
    "scrollback_len", "mouse_scroll_speed", "instance", "screen"};
const std::initializer_list<std::string_view> kInstanceFields = {
    "pid", "master_fd", "exit", "stdout_eof", "ready_sent", "stop_sent", "ready_line", "log_path"};

// Each key is written only when set. ready_timeout is written only when true, so its absence reads
// back as false.
void put_exit_keys(json::Writer& w, const ExitInfo& exit) {
  if (exit.code) w.member("code", *exit.code);
  if (exit.signal) w.member("signal", *exit.signal);
  if (exit.ready_timeout) w.member("ready_timeout", true);
}

// Reads the exit keys from an object that is already open. It serves both standalone ExitInfo
// objects and task states, where these keys sit flat beside "state".
Result<ExitInfo> read_exit_keys(const json::ObjectReader& r) {
  ExitInfo exit;
  exit.code = TRY(r.optional<int32_t>("code"));
  exit.signal = TRY(r.optional<int32_t>("signal"));
  if (const Json* v = r.get("ready_timeout")) exit.ready_timeout = TRY(json::read<bool>(*v));
  return exit;
}

// A flag written only when true: missing is false, null is refused.
Result<bool> flag(const json::ObjectReader& r, std::string_view key) {
  const Json* v = r.get(key);
  if (v == nullptr) return false;
  return json::read<bool>(*v);
}

// Each element is read as T, and the read fails at the first element that does not fit.
template <class T>
Result<std::vector<T>> read_list(const Json& value, std::string_view expected) {
  if (!value.is_array()) return fail(json::invalid_type(value, expected));
  std::vector<T> out;
  out.reserve(value.size());
  for (const Json& e : value) out.push_back(TRY(json::read<T>(e)));
  return out;
}

}  // namespace

// Casts the enum to an index, which assumes Restart's values run 0 to 2.
std::string_view restart_name(Restart r) { return kRestartNames[static_cast<size_t>(r)]; }

void write_exit_info(json::Writer& w, const ExitInfo& exit) {
  w.begin_object();
  put_exit_keys(w, exit);
  w.end_object();
}

// Exit keys are flattened into the state object only for kinds whose holds_exit is true, for
// example {"state":"exited","code":1}.
void write_task_state(json::Writer& w, const TaskState& state) {
  w.begin_object().member("state", kStateNames[static_cast<size_t>(state.kind)]);
  if (state.holds_exit()) put_exit_keys(w, state.exit);
  w.end_object();
}

// Shutdown and kill match none of the branches and carry only their tag.
void write_stop_signal(json::Writer& w, const StopSignal& stop) {
  w.begin_object().member("stop", kStopNames[stop.v.index()]);
  if (const auto* s = std::get_if<StopSignal::Signal>(&stop.v)) {
    w.member("sig", s->sig).member("group", s->group);
  } else if (const auto* k = std::get_if<StopSignal::SendKeys>(&stop.v)) {
    w.key("keys").begin_array();
    for (const auto& key : k->keys) w.value(term::key_to_json(key));
    w.end_array();
  } else if (const auto* c = std::get_if<StopSignal::Cmd>(&stop.v)) {
    w.member("cmd", c->cmd);
  } else if (const auto* p = std::get_if<StopSignal::Program>(&stop.v)) {
    w.key("argv");
    write_string_list(w, p->argv);
  }
  w.end_object();
}

// pid and master_fd are always written. stop_sent is written only when true and ready_line only
// when non-empty, matching the defaults read_instance falls back to.
void write_instance(json::Writer& w, const Instance& in) {
  w.begin_object().member("pid", in.pid).member("master_fd", in.master_fd);
  if (in.exit) {
    w.key("exit");
    write_exit_info(w, *in.exit);
  }
  w.member("stdout_eof", in.stdout_eof).member("ready_sent", in.ready_sent);
  if (in.stop_sent) w.member("stop_sent", true);
  if (!in.ready_line.empty()) w.member("ready_line", in.ready_line);
  if (in.log_path) w.member("log_path", *in.log_path);
  w.end_object();
}

// The "kind" tag sits inside the process object, so read_task_kind's read_tag finds it there.
// "screen" is always written because the reader requires it.
void write_process_task(json::Writer& w, const ProcessTask& task) {
  w.begin_object().member("kind", "process").key("spec");
  write_process_spec(w, task.spec);
  w.key("stop");
  write_stop_signal(w, task.stop);
  if (task.log) {
    w.key("log");
    write_log_spec(w, *task.log);
  }
  if (task.ready_log) w.member("ready_log", *task.ready_log);
  if (task.ready_probe) {
    w.key("ready_probe");
    write_ready_probe(w, *task.ready_probe);
  }
  w.member("scrollback_len", task.scrollback_len).member("mouse_scroll_speed", task.mouse_scroll_speed);
  if (task.instance) {
    w.key("instance");
    write_instance(w, *task.instance);
  }
  w.key("screen");
  term::screen_to_snapshot(w, task.screen);
  w.end_object();
}

void write_task(json::Writer& w, const Task& t) {
  w.begin_object().member("id", t.id.value).member("space", t.space);
  if (t.path) w.member("path", *t.path);
  if (t.label) w.member("label", *t.label);
  w.key("tags");
  write_string_list(w, t.tags);
  w.member("pinned", t.pinned).key("deps").begin_array();
  // Dependencies are written as bare numeric task ids, and read_task wraps them back into TaskId.
  for (auto d : t.deps) w.value(d.value);
  w.end_array().member("restart", restart_name(t.restart));
  if (t.job) w.member("job", true);
  if (t.ready_timeout_ms) w.member("ready_timeout_ms", *t.ready_timeout_ms);
  if (t.stop_timeout_ms) w.member("stop_timeout_ms", *t.stop_timeout_ms);
  w.key("state");
  write_task_state(w, t.state);
  w.member("vetoed", t.vetoed).member("killed", t.killed);
  if (t.start_failed) w.member("start_failed", true);
  if (t.saved_pin) w.member("saved_pin", true);
  w.member("attempts", t.attempts);
  if (t.last_start_secs_ago) w.member("last_start_secs_ago", *t.last_start_secs_ago);
  if (t.timer_ms) w.member("timer_ms", *t.timer_ms);
  w.key("kind");
  // A process kind that holds no process object is written as a console kind.
  if (t.kind.kind == TaskKind::Kind::Process && t.kind.process) {
    write_process_task(w, *t.kind.process);
  } else {
    w.begin_object().member("kind", "console").end_object();
  }
  w.end_object();
}

Result<ExitInfo> read_exit_info(const Json& value) {
  auto r = TRY(json::ObjectReader::open(value, {"code", "signal", "ready_timeout"}, "an ExitInfo"));
  return read_exit_keys(r);
}

// A kind without an exit must stand alone, so {"state":"running","code":0} is refused. Kinds with
// an exit also accept code, signal and ready_timeout.
Result<TaskState> read_task_state(const Json& value) {
  auto which = TRY(read_tag(value, "state", kStateNames, "a TaskState"));
  TaskState state = TaskState::of(static_cast<TaskState::Kind>(which));
  if (!state.holds_exit()) {
    TRY(json::ObjectReader::open(value, {"state"}, "a TaskState"));
    return state;
  }
  auto r = TRY(json::ObjectReader::open(value, {"state", "code", "signal", "ready_timeout"}, "a TaskState"));
  state.exit = TRY(read_exit_keys(r));
  return state;
}

Result<Restart> read_restart(const Json& value) {
  // The one-key object form with a null value names the same variant as the string.
  bool unit_object = value.is_object() && value.size() == 1 && value.begin().value().is_null();
  // Any single key with a null value is taken as the name. {"always":null} and "always" both give
  // index 2, while an unknown name fails below.
  std::string name = unit_object ? value.begin().key() : TRY(json::read<std::string>(value));
  for (size_t i = 0; i < kRestartNames.size(); ++i) {
    if (name == kRestartNames[i]) return static_cast<Restart>(i);
  }
  return fail(json::unknown_variant(name, kRestartNames));
}

Result<term::Key> read_key(const Json& value) { return term::key_from_json(value); }

Result<StopSignal> read_stop_signal(const Json& value) {
  auto which = TRY(read_tag(value, "stop", kStopNames, "a StopSignal"));
  switch (which) {
    case 0:
      TRY(json::ObjectReader::open(value, {"stop"}, "a StopSignal"));
      return StopSignal{StopSignal::Shutdown{}};
    case 1:
      TRY(json::ObjectReader::open(value, {"stop"}, "a StopSignal"));
      return StopSignal{StopSignal::Kill{}};
    case 2: {
      auto r = TRY(json::ObjectReader::open(value, {"stop", "sig", "group"}, "a StopSignal"));
      return StopSignal{StopSignal::Signal{TRY(r.field<std::string>("sig")), TRY(r.field<bool>("group"))}};
    }
    case 3: {
      auto r = TRY(json::ObjectReader::open(value, {"stop", "keys"}, "a StopSignal"));
      const Json* keys = TRY(r.require("keys"));
      // Each key is parsed by term::key_from_json, and the first bad key fails the whole stop
      // signal.
      if (!keys->is_array()) return fail(json::invalid_type(*keys, "a sequence of keys"));
      StopSignal::SendKeys k;
      for (const Json& key : *keys) k.keys.push_back(TRY(read_key(key)));
      return StopSignal{std::move(k)};
    }
    case 4: {
      auto r = TRY(json::ObjectReader::open(value, {"stop", "cmd"}, "a StopSignal"));
      return StopSignal{StopSignal::Cmd{TRY(r.field<std::string>("cmd"))}};
    }
    default: {
      auto r = TRY(json::ObjectReader::open(value, {"stop", "argv"}, "a StopSignal"));
      return StopSignal{StopSignal::Program{TRY(read_string_list(*TRY(r.require("argv"))))}};
    }
  }
}

Result<Instance> read_instance(const Json& value) {
  auto r = TRY(json::ObjectReader::open(value, kInstanceFields, "an Instance"));
  Instance in;
  in.pid = TRY(r.field<int32_t>("pid"));
  in.master_fd = TRY(r.field<int32_t>("master_fd"));
  // A missing or null "exit" both leave the instance with no exit.
  if (const Json* e = r.get("exit"); e != nullptr && !e->is_null()) in.exit = TRY(read_exit_info(*e));
  in.stdout_eof = TRY(r.field<bool>("stdout_eof"));
  in.ready_sent = TRY(r.field<bool>("ready_sent"));
  in.stop_sent = TRY(flag(r, "stop_sent"));
  if (const Json* v = r.get("ready_line")) in.ready_line = TRY(json::read<std::string>(*v));
  in.log_path = TRY(r.optional<std::string>("log_path"));
  return in;
}

Result<TaskKind> read_task_kind(const Json& value, ScreenReading screens) {
  auto which = TRY(read_tag(value, "kind", kKindNames, "a TaskKind"));
  // A console kind must hold only its tag.
  if (which == 1) {
    TRY(json::ObjectReader::open(value, {"kind"}, "a TaskKind"));
    return TaskKind::console();
  }
  auto r = TRY(json::ObjectReader::open(value, kProcessFields, "a ProcessTask"));
  auto task = std::make_shared<ProcessTask>();
  task->spec = TRY(read_process_spec(*TRY(r.require("spec"))));
  task->stop = TRY(read_stop_signal(*TRY(r.require("stop"))));
  // For log, ready_probe and instance, a missing key and a null both mean none.
  if (const Json* v = r.get("log"); v != nullptr && !v->is_null()) task->log = TRY(read_log_spec(*v));
  task->ready_log = TRY(r.optional<std::string>("ready_log"));
  if (const Json* v = r.get("ready_probe"); v != nullptr && !v->is_null()) {
    task->ready_probe = TRY(read_ready_probe(*v));
  }
  task->scrollback_len = TRY(r.field<uint64_t>("scrollback_len"));
  task->mouse_scroll_speed = TRY(r.field<uint64_t>("mouse_scroll_speed"));
  if (const Json* v = r.get("instance"); v != nullptr && !v->is_null()) task->instance = TRY(read_instance(*v));
  const Json& screen = *TRY(r.require("screen"));
  // CheckOnly validates the screen record without building it, which leaves task->screen at its
  // default.
  if (screens == ScreenReading::CheckOnly) {
    TRY(term::check_screen_snapshot(screen));
  } else {
    task->screen = TRY(term::screen_from_snapshot(screen));
  }
  return TaskKind::of_process(std::move(task));
}

// tags and deps may be missing, which leaves them empty. restart, state and kind are required.
// Boolean flags written only when true are read through flag.
Result<Task> read_task(const Json& value, ScreenReading screens) {
  auto r = TRY(json::ObjectReader::open(value, kTaskFields, "a Task"));
  Task t;
  t.id = kernel::TaskId{TRY(r.field<uint64_t>("id"))};
  t.space = TRY(r.field<std::string>("space"));
  t.path = TRY(r.optional<std::string>("path"));
  t.label = TRY(r.optional<std::string>("label"));
  if (const Json* v = r.get("tags")) t.tags = TRY(read_string_list(*v));
  t.pinned = TRY(r.field<bool>("pinned"));
  if (const Json* v = r.get("deps")) {
    for (uint64_t id : TRY(read_list<uint64_t>(*v, "a sequence of task ids"))) t.deps.push_back(kernel::TaskId{id});
  }
  t.restart = TRY(read_restart(*TRY(r.require("restart"))));
  t.job = TRY(flag(r, "job"));
  t.ready_timeout_ms = TRY(r.optional<uint64_t>("ready_timeout_ms"));
  t.stop_timeout_ms = TRY(r.optional<uint64_t>("stop_timeout_ms"));
  t.state = TRY(read_task_state(*TRY(r.require("state"))));
  t.vetoed = TRY(r.field<bool>("vetoed"));
  t.killed = TRY(r.field<bool>("killed"));
  t.start_failed = TRY(flag(r, "start_failed"));
  t.saved_pin = TRY(flag(r, "saved_pin"));
  t.attempts = TRY(r.field<uint32_t>("attempts"));
  t.last_start_secs_ago = TRY(r.optional<uint64_t>("last_start_secs_ago"));
  t.timer_ms = TRY(r.optional<uint64_t>("timer_ms"));
  t.kind = TRY(read_task_kind(*TRY(r.require("kind")), screens));
  return t;
}

}  // namespace zurno::snapshot
