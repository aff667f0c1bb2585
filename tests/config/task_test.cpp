/*
 * Checks the per-task reader. read_tasks parses a YAML document and hands its top-level object to
 * parse_tasks as though the file lived in /p, optionally under a mount, and returns the collected
 * tasks or the error; task_error and one_task wrap a single task named web. The tables pin exact
 * messages and value paths for bad input. Other tests pin the parsed values, how merge_defaults
 * combines defaults with a task field by field, and how parse_hook reads a hook as a command.
 */
#include "config/task.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace zurno::config {
namespace {

using namespace std::chrono_literals;

// Reads `tasks:` of a document as the project file at /p would, with an optional mount.
Result<std::vector<TaskConfig>> read_tasks(std::string_view yaml, std::string_view mount = "") {
  // Each step returns the first failure unchanged, so callers see the parser's own message and
  // path.
  auto doc = cfg::parse_yaml(yaml);
  if (!doc) return std::unexpected(doc.error());
  auto map = cfg::CfgNode::root(*doc).object();
  if (!map) return std::unexpected(map.error());
  // A plain Config collects the tasks; /p serves as the base for relative paths and does not have
  // to exist, though a script's existence is checked against it.
  Config config;
  // Task paths already taken; the set is fresh on each call, so duplicates are judged within one
  // document.
  std::set<std::string> paths;
  if (auto r = parse_tasks(config, *map, "/p", mount, paths); !r) return std::unexpected(r.error());
  return config.tasks;
}

std::string task_error(std::string_view web) {
  auto r = read_tasks(fmt::format("tasks:\n  web: {}\n", web));
  // An accepted task gives "", which no table message equals, so an unexpected success fails the
  // comparison.
  return r ? "" : r.error().full();
}

TaskConfig one_task(std::string_view web) {
  auto r = read_tasks(fmt::format("tasks:\n  web: {}\n", web));
  EXPECT_TRUE(r) << web << ": " << (r ? "" : r.error().full());
  // Returning a default TaskConfig on failure lets the caller's checks fail instead of reading
  // from an empty result.
  return r && !r->empty() ? r->front() : TaskConfig{};
}

TEST(TaskDefinition, BadInputsFailWithTheirMessageAndPath) {
  const std::string shell =
      "'shell' is not supported: 'cmd' runs a program without a shell; to use a shell, run it in 'cmd', as in "
      "[\"bash\", \"-c\", \"...\"] or, on Windows, [\"cmd\", \"/c\", \"...\"]";
  const std::string duration = "expected a duration such as 500ms, 10s, 2m, or 1h";
  struct Case {
    std::string_view task;
    std::string message;
  };
  // Notable rules: numbers and YAML 1.1 words such as yes and on are not read as strings or
  // booleans, and durations need one unit and a non-zero value no longer than 24h. Ports 0 and
  // 70000 are refused, with different messages for the quoted and unquoted forms. ready takes
  // exactly one check, and a job takes no ready at all.
  const Case cases[] = {
      // keys users reach for by habit
      {"{cmd: 'npm start', shell: true}", shell + " at <config>.tasks.web.shell"},
      {"{cmd: x, health: {}}", "'health' is not supported yet; 'ready' checks a starting task at <config>.tasks.web.health"},
      {"{cmd: x, restart: always}",
       "'restart' would set how to restart a task and is not supported; to restart after a failure, use "
       "'autorestart: on-failure' at <config>.tasks.web.restart"},
      {"{cmd: x, ready_log: up}", "'ready_log' is now 'ready: {log: ...}' at <config>.tasks.web.ready_log"},
      {"{cmd: x, ready: {log: up, shell: true}}", shell + " at <config>.tasks.web.ready.shell"},
      {"{cmd: x, stop: {shell: true}}", shell + " at <config>.tasks.web.stop.shell"},
      {"{cmd: x, stop: {send-keys: ['<C-c>']}}", "'send-keys' is now 'keys' at <config>.tasks.web.stop.send-keys"},
      // unknown keys
      {"{cmdd: x}", "unknown field 'cmdd' at <config>.tasks.web; did you mean 'cmd'?"},
      {"{command: x}", "unknown field 'command' at <config>.tasks.web"},
      {"{cmd: x, ready: {lg: up}}", "unknown field 'lg' at <config>.tasks.web.ready; did you mean 'log'?"},
      {"{cmd: x, stop: {signl: SIGINT}}", "unknown field 'signl' at <config>.tasks.web.stop; did you mean 'signal'?"},
      {"{cmd: x, log: {dirr: logs}}", "unknown field 'dirr' at <config>.tasks.web.log; did you mean 'dir'?"},
      // wrong kinds, numbers where text is expected, booleans outside YAML 1.2
      {"x", "expected object at <config>.tasks.web"},
      {"{cmd: x, label: 5}", "expected string at <config>.tasks.web.label"},
      {"{cmd: x, cwd: 5}", "expected string at <config>.tasks.web.cwd"},
      {"{cmd: x, cwd: null}", "expected string at <config>.tasks.web.cwd"},
      {"{cmd: x, env: {PORT: 3000}}", "expected string at <config>.tasks.web.env.PORT"},
      {"{cmd: x, env: {A: '1', A: '2'}}", "duplicate field 'A' at <config>.tasks.web.env"},
      {"{cmd: x, env: [A]}", "expected object at <config>.tasks.web.env"},
      {"{cmd: x, deps: [db, 5]}", "expected string at <config>.tasks.web.deps.1"},
      {"{cmd: x, tags: web}", "expected array at <config>.tasks.web.tags"},
      {"{cmd: x, add_path: [1]}", "expected string at <config>.tasks.web.add_path.0"},
      {"{cmd: x, autostart: yes}", "expected bool at <config>.tasks.web.autostart"},
      {"{cmd: x, autostart: 'true'}", "expected bool at <config>.tasks.web.autostart"},
      {"{cmd: x, autostart: on}", "expected bool at <config>.tasks.web.autostart"},
      {"{cmd: x, scrollback_len: -1}", "expected unsigned integer at <config>.tasks.web.scrollback_len"},
      {"{cmd: x, mouse_scroll_speed: '5'}", "expected unsigned integer at <config>.tasks.web.mouse_scroll_speed"},
      {"{cmd: x, type: 5}", "expected string at <config>.tasks.web.type"},
      {"{cmd: x, type: null}", "expected string at <config>.tasks.web.type"},
      {"{cmd: x, type: daemon}", "unknown type 'daemon'; expected 'service' or 'job' at <config>.tasks.web.type"},
      {"{cmd: x, autorestart: {max: 3}}", "the object form of 'autorestart' is not supported yet at <config>.tasks.web.autorestart"},
      {"{cmd: x, autorestart: on_failure}", "expected never, on-failure, or always at <config>.tasks.web.autorestart"},
      {"{cmd: x, autorestart: true}", "expected never, on-failure, or always at <config>.tasks.web.autorestart"},
      // cmd and script
      {"{label: x}", "task must define 'cmd' or 'script' at <config>.tasks.web"},
      {"{cmd: x, script: a.js}", "task must define only one of 'cmd' or 'script' at <config>.tasks.web"},
      {"{cmd: 'a && b'}",
       "`&` needs quotes: cmd runs one program without a shell, so it has no operators; to use a shell, run one, "
       "as in `bash -c '...'` at <config>.tasks.web.cmd"},
      {"{cmd: ['serve', '--port', 3000]}", "cmd[2] is a number, not a string; put it in quotes at <config>.tasks.web.cmd"},
      {"{script: tools/seed.py}", "script must be a .js or .mjs file at <config>.tasks.web.script"},
      {"{script: tools/seed.js}", "script does not exist: /p/tools/seed.js at <config>.tasks.web.script"},
      {"{script: 5}", "expected string at <config>.tasks.web.script"},
      // ready
      {"{cmd: x, ready: up}", "expected an object with one check, such as {log: \"listening\"} at <config>.tasks.web.ready"},
      {"{cmd: x, ready: {timeout: 5s}}", "ready needs a check: log, tcp, http, cmd, or file at <config>.tasks.web.ready"},
      {"{cmd: x, ready: {log: a, tcp: 80}}", "ready takes one check, found 'log', 'tcp' at <config>.tasks.web.ready"},
      {"{cmd: x, ready: {file: f, http: 'http://a/', cmd: c}}",
       "ready takes one check, found 'http', 'cmd', 'file' at <config>.tasks.web.ready"},
      {"{cmd: x, ready: {log: started, interval: 2s}}", "'interval' does not apply to a log check at <config>.tasks.web.ready.interval"},
      {"{cmd: x, ready: {log: started, interval: ~}}", "'interval' does not apply to a log check at <config>.tasks.web.ready.interval"},
      {"{cmd: x, ready: {tcp: 80, interval: 0s}}", duration + ", got '0s' at <config>.tasks.web.ready.interval"},
      {"{cmd: x, ready: {log: ''}}", "the log text is empty at <config>.tasks.web.ready.log"},
      {"{cmd: x, ready: {log: 5}}", "expected string at <config>.tasks.web.ready.log"},
      {"{cmd: x, ready: {tcp: 70000}}", "bad port 70000 at <config>.tasks.web.ready.tcp"},
      {"{cmd: x, ready: {tcp: 0}}", "bad port 0 at <config>.tasks.web.ready.tcp"},
      {"{cmd: x, ready: {tcp: '70000'}}", "expected a port or host:port, got '70000' at <config>.tasks.web.ready.tcp"},
      {"{cmd: x, ready: {tcp: '0'}}", "bad port in '0' at <config>.tasks.web.ready.tcp"},
      {"{cmd: x, ready: {tcp: 'db:x'}}", "bad port in 'db:x' at <config>.tasks.web.ready.tcp"},
      {"{cmd: x, ready: {tcp: 'db:0'}}", "bad port in 'db:0' at <config>.tasks.web.ready.tcp"},
      {"{cmd: x, ready: {tcp: ':80'}}", "expected a port or host:port, got ':80' at <config>.tasks.web.ready.tcp"},
      {"{cmd: x, ready: {tcp: true}}", "expected string at <config>.tasks.web.ready.tcp"},
      {"{cmd: x, ready: {http: 'https://localhost/'}}", "https is not supported; use an http:// url at <config>.tasks.web.ready.http"},
      {"{cmd: x, ready: {http: 'http://db:x/'}}", "bad port in 'http://db:x/' at <config>.tasks.web.ready.http"},
      {"{cmd: x, ready: {cmd: []}}", "cmd is empty at <config>.tasks.web.ready.cmd"},
      {"{cmd: x, ready: {tcp: 80, timeout: 30}}", duration + " at <config>.tasks.web.ready.timeout"},
      {"{cmd: x, type: job, ready: null}", "a job takes no 'ready': its dependents wait until it exits 0 at <config>.tasks.web.ready"},
      {"{cmd: x, type: job, autorestart: always}", "a job can't use 'autorestart: always' at <config>.tasks.web.autorestart"},
      // stop
      {"{cmd: x, stop: SIGterm}", "unknown signal 'SIGterm'; expected a signal name such as SIGINT or SIGTERM at <config>.tasks.web.stop"},
      {"{cmd: x, stop: 15}", "expected string at <config>.tasks.web.stop"},
      {"{cmd: x, stop: {signal: SIGINT, keys: []}}", "stop takes at most one of 'signal', 'keys', or 'cmd' at <config>.tasks.web.stop"},
      {"{cmd: x, stop: {keys: ['<C-c>'], group: false}}", "'group' goes with 'signal' at <config>.tasks.web.stop.group"},
      {"{cmd: x, stop: {signal: SIGINT, group: 1}}", "expected bool at <config>.tasks.web.stop.group"},
      {"{cmd: x, stop: {keys: ['<C-c>', '<bogus>']}}", "Wrong key code: \"bogus\" at <config>.tasks.web.stop.keys.1"},
      {"{cmd: x, stop: {timeout: 1h30m}}", duration + ", got '1h30m' at <config>.tasks.web.stop.timeout"},
      {"{cmd: x, stop: {timeout: 25h}}", "'25h' is longer than 24h at <config>.tasks.web.stop.timeout"},
      // log
      {"{cmd: x, log: 5}", "Expected bool, string, object, or null at <config>.tasks.web.log"},
      {"{cmd: x, log: {mode: append, append: true}}", "Use either `mode` or `append`, not both at <config>.tasks.web.log.append"},
      {"{cmd: x, log: {mode: rotate}}", "Expected `append` or `truncate` at <config>.tasks.web.log.mode"},
      {"{cmd: x, log: {append: yes}}", "expected bool at <config>.tasks.web.log.append"},
      {"{cmd: x, log: {enabled: no}}", "expected bool at <config>.tasks.web.log.enabled"},
  };
  // Each task is parsed alone as web, so every value path begins <config>.tasks.web.
  for (const auto& c : cases) EXPECT_EQ(task_error(c.task), c.message) << c.task;
}

TEST(TaskDefinition, TaskKeysAndPaths) {
  // A repeated task key is reported as a duplicate path, without a value path.
  auto dup = read_tasks("tasks: {web: {cmd: x}, web: {cmd: y}}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().full(), "duplicate task path 'web'");
  auto bad = read_tasks("tasks: {'my web': {cmd: x}}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "task 'my web': path contains invalid character: ' '");
  // An unquoted number key is a YAML integer, not a string, so it is refused; quoted, it becomes
  // the path "8080".
  auto number_key = read_tasks("tasks: {8080: {cmd: x}}");
  ASSERT_FALSE(number_key);
  EXPECT_EQ(number_key.error().full(), "non-string key at <config>.tasks");
  auto quoted = read_tasks("tasks: {'8080': {cmd: x}}");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->at(0).path, "8080");
  EXPECT_EQ(read_tasks("tasks: ~").error().full(), "expected object at <config>.tasks");
  // A document without tasks gives an empty list, while tasks: ~ is an error.
  EXPECT_TRUE(read_tasks("other: 1")->empty());
  // With mount web, "db" becomes web/db, "/db" the top-level db, and "/web/db" stays web/db;
  // without a mount, the slash form and the bare form name the same task.
  auto mounted = read_tasks("tasks: {dev: {cmd: x, deps: [db, /db, /web/db]}}", "web");
  ASSERT_TRUE(mounted);
  EXPECT_EQ(mounted->at(0).path, "web/dev");
  EXPECT_EQ(mounted->at(0).deps, (std::vector<std::string>{"web/db", "db", "web/db"}));
  auto top = read_tasks("tasks: {dev: {cmd: x, deps: [db, /db]}}");
  EXPECT_EQ(top->at(0).deps, (std::vector<std::string>{"db", "db"}));
}

TEST(TaskDefinition, ValuesReadIntoTheirTypes) {
  auto t = one_task(
      "{cmd: 'npm run dev', label: Web, deps: [db], tags: [a], cwd: app, env: {A: '1', B: null}, add_path: [bin, /usr/x],"
      " autostart: true, autorestart: on-failure, scrollback_len: 0, mouse_scroll_speed: 3}");
  EXPECT_EQ(*t.cmd->argv(), (std::vector<std::string>{"npm", "run", "dev"}));
  EXPECT_EQ(t.label, "Web");
  EXPECT_EQ(t.type, TaskType::Service);
  EXPECT_EQ(t.cwd, std::filesystem::path("/p/app"));
  EXPECT_EQ(*t.env, (EnvList{{"A", "1"}, {"B", std::nullopt}}));
  EXPECT_EQ(*t.add_path, (std::vector<std::filesystem::path>{"/p/bin", "/usr/x"}));
  EXPECT_EQ(t.autostart, true);
  EXPECT_EQ(t.autorestart, kernel::Restart::OnFailure);
  EXPECT_EQ(t.scrollback_len, 0u);
  EXPECT_EQ(t.mouse_scroll_speed, 3u);
  EXPECT_FALSE(t.ready);

  auto tcp = one_task("{cmd: x, ready: {tcp: 5432}}").ready;
  // A bare port has no host, the probe interval defaults to 1s, and a missing timeout stays empty.
  EXPECT_EQ(*tcp, (ReadySpec{ReadyProbe{ReadyCheck{ReadyTcp{std::nullopt, 5432}}, 1s}, std::nullopt}));
  EXPECT_EQ(std::get<ReadyProbe>(one_task("{cmd: x, ready: {tcp: 'db:5432'}}").ready->kind).check,
            (ReadyCheck{ReadyTcp{"db", 5432}}));
  // The brackets around an IPv6 host are removed.
  EXPECT_EQ(std::get<ReadyProbe>(one_task("{cmd: x, ready: {tcp: '[::1]:5432'}}").ready->kind).check,
            (ReadyCheck{ReadyTcp{"::1", 5432}}));
  // A quoted port on its own reads the same as a number.
  EXPECT_EQ(std::get<ReadyProbe>(one_task("{cmd: x, ready: {tcp: '8080'}}").ready->kind).check,
            (ReadyCheck{ReadyTcp{std::nullopt, 8080}}));
  auto http = one_task("{cmd: x, ready: {http: 'http://localhost:3000/health', interval: 500ms, timeout: 30s}}").ready;
  EXPECT_EQ(std::get<ReadyProbe>(http->kind).interval, 500ms);
  EXPECT_EQ(std::get<ReadyHttp>(std::get<ReadyProbe>(http->kind).check.value).url.port, 3000);
  EXPECT_EQ(http->timeout, 30s);
  auto log = one_task("{cmd: x, ready: {log: started, timeout: 30s}}").ready;
  // A log check has no interval, so its spec holds only the text and the timeout.
  EXPECT_EQ(*log, (ReadySpec{ReadyLog{"started"}, 30s}));
  // null is the same as no ready check.
  EXPECT_FALSE(one_task("{cmd: x, ready: null}").ready);
  EXPECT_EQ(std::get<ReadyProbe>(one_task("{cmd: x, ready: {file: out/ready}}").ready->kind).check,
            (ReadyCheck{ReadyFile{"out/ready"}}));
  EXPECT_EQ(std::get<ReadyProbe>(one_task("{cmd: x, ready: {cmd: 'pg_isready -q'}}").ready->kind).check,
            (ReadyCheck{ReadyCmd{{"pg_isready", "-q"}}}));

  // The string form is a signal with group true; the object form can set group false and a
  // timeout.
  EXPECT_EQ(one_task("{cmd: x, stop: SIGINT}").stop, (StopConfig{StopMethod{StopSignal{cfg::Signal::Int, true}}, {}}));
  EXPECT_EQ(one_task("{cmd: x, stop: {signal: SIGHUP, group: false, timeout: 5s}}").stop,
            (StopConfig{StopMethod{StopSignal{cfg::Signal::Hup, false}}, 5s}));
  EXPECT_EQ(one_task("{cmd: x, stop: {keys: ['<C-c>']}}").stop->how,
            (StopMethod{StopKeys{{*term::parse_key("<C-c>")}}}));
  // An empty keys list is accepted, unlike an empty ready cmd.
  EXPECT_EQ(one_task("{cmd: x, stop: {keys: []}}").stop->how, (StopMethod{StopKeys{}}));
  EXPECT_EQ(one_task("{cmd: x, stop: {cmd: 'pkill x'}}").stop->how, (StopMethod{StopCmd{{"pkill", "x"}}}));
  // A stop with only a timeout keeps no method, and {} gives an empty StopConfig rather than no
  // stop at all.
  EXPECT_EQ(one_task("{cmd: x, stop: {timeout: 30s}}").stop, (StopConfig{std::nullopt, 30s}));
  EXPECT_EQ(one_task("{cmd: x, stop: {}}").stop, StopConfig{});

  // A log object turns logging on unless it has enabled: false, and append: false reads as
  // truncate mode.
  EXPECT_EQ(one_task("{cmd: x, log: {}}").log, (TaskLogConfig{true, {}, {}, {}}));
  EXPECT_EQ(one_task("{cmd: x, log: {append: false}}").log, (TaskLogConfig{true, {}, {}, LogMode::Truncate}));
  // A string is a directory relative to /p, and false disables logging.
  EXPECT_EQ(one_task("{cmd: x, log: logs}").log, (TaskLogConfig{true, "/p/logs", {}, {}}));
  EXPECT_EQ(one_task("{cmd: x, log: false}").log, (TaskLogConfig{false, {}, {}, {}}));
  // The relative file name is stored as written, with /p kept beside it, and enabled: false is
  // kept together with the other keys.
  EXPECT_EQ(one_task("{cmd: x, log: {file: '{name}-{pid}.log', mode: append, enabled: false}}").log,
            (TaskLogConfig{false, {}, "{name}-{pid}.log", LogMode::Append, "/p"}));
  // A relative file waits for the merge to learn whether a dir holds it; the others are placed now.
  EXPECT_EQ(one_task("{cmd: x, log: {file: /abs/x.log}}").log, (TaskLogConfig{true, {}, "/abs/x.log", {}, {}}));
  // <CONFIG_DIR> is replaced by the task file's directory, /p.
  EXPECT_EQ(one_task("{cmd: x, log: {file: '<CONFIG_DIR>/x.log'}}").log, (TaskLogConfig{true, {}, "/p/x.log", {}, {}}));
  EXPECT_FALSE(one_task("{cmd: x, log: null}").log);
  // A job with autorestart: never is accepted.
  EXPECT_EQ(one_task("{cmd: x, type: job, autorestart: never}").type, TaskType::Job);
}

TEST(TaskDefinition, DefaultsMergeFieldByField) {
  // parse_task_settings reads one object of task fields, as in defaults, resolved against /p.
  auto settings = [](std::string_view yaml) {
    auto doc = cfg::parse_yaml(yaml);
    auto r = parse_task_settings(*cfg::CfgNode::root(*doc).object(), "/p");
    EXPECT_TRUE(r) << yaml;
    return r ? *r : TaskConfig{};
  };
  auto merged = [&](std::string_view defaults, std::string_view task) {
    return TaskConfig::merge_defaults(settings(defaults), settings(task));
  };
  // env and add_path are taken whole
  EXPECT_EQ(*merged("{env: {A: '1'}}", "{env: {B: '2'}}").env, (EnvList{{"B", "2"}}));
  EXPECT_EQ(*merged("{env: {A: '1'}}", "{}").env, (EnvList{{"A", "1"}}));
  EXPECT_EQ(*merged("{add_path: [a]}", "{add_path: [b]}").add_path, (std::vector<std::filesystem::path>{"/p/b"}));
  // stop in two parts
  EXPECT_EQ(merged("{stop: SIGINT}", "{stop: {timeout: 60s}}").stop,
            (StopConfig{StopMethod{StopSignal{cfg::Signal::Int, true}}, 60s}));
  // The task's whole method replaces the default's, so group false does not carry over and the
  // signal form's true applies; with no timeout on either side, the timeout stays empty.
  EXPECT_EQ(merged("{stop: {signal: SIGINT, group: false}}", "{stop: SIGTERM}").stop,
            (StopConfig{StopMethod{StopSignal{cfg::Signal::Term, true}}, std::nullopt}));
  // A task that sets only the method still takes the default's timeout.
  EXPECT_EQ(merged("{stop: {timeout: 30s}}", "{stop: SIGINT}").stop,
            (StopConfig{StopMethod{StopSignal{cfg::Signal::Int, true}}, 30s}));
  EXPECT_EQ(merged("{stop: {timeout: 30s}}", "{}").stop, (StopConfig{std::nullopt, 30s}));
  // log key by key
  EXPECT_EQ(merged("{log: logs}", "{log: false}").log, (TaskLogConfig{false, "/p/logs", {}, {}}));
  // The task's log object turns logging on by its own reading, overriding enabled: false, while
  // mode, which the task leaves unset, comes from the defaults.
  EXPECT_EQ(merged("{log: {enabled: false, mode: truncate}}", "{log: {file: api.log}}").log,
            (TaskLogConfig{true, {}, "api.log", LogMode::Truncate, "/p"}));
  // plain fields: the task's own value wins
  auto m = merged("{autostart: true, autorestart: always, scrollback_len: 5, cwd: d}", "{autostart: false}");
  EXPECT_EQ(m.autostart, false);
  EXPECT_EQ(m.autorestart, kernel::Restart::Always);
  EXPECT_EQ(m.scrollback_len, 5u);
  // The cwd from defaults is already resolved against /p.
  EXPECT_EQ(m.cwd, std::filesystem::path("/p/d"));
}

TEST(TaskDefinition, HooksReadAsCommands) {
  // parse_hook returns an optional command: an absent key gives none, and a present one must be an
  // object tagged by command.
  auto hook = [](std::string_view yaml) -> std::string {
    auto doc = cfg::parse_yaml(yaml);
    auto r = parse_hook(*cfg::CfgNode::root(*doc).object(), "on_idle");
    if (!r) return r.error().full();
    return *r ? (*r)->as_command()->to_json().dump() : "none";
  };
  EXPECT_EQ(hook("on_idle: {command: down}"), R"({"command":"down"})");
  EXPECT_EQ(hook("on_idle: {command: start, target: +ci}"), R"({"command":"start","target":"+ci"})");
  // Short string forms and null are refused with the decoder's message.
  EXPECT_EQ(hook("on_idle: down"), "invalid type: string \"down\", expected internally tagged enum Command");
  EXPECT_EQ(hook("on_idle: ~"), "invalid type: null, expected internally tagged enum Command");
  EXPECT_EQ(hook("other: 1"), "none");
}

}  // namespace
}  // namespace zurno::config
