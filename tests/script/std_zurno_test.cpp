// std.zurno against a real runner: the built `zurno` runs scripts in a project whose runner the
// verbs start, stop, add to and remove from; `zurno ls` checks what they did. Every runner is
// stopped by the fixture, which fails a test that leaves a process behind.
#include "script/std_zurno.hpp"

#include <gtest/gtest.h>

#include "runner/server_fixture.hpp"
#include "script/script_fixture.hpp"

namespace zurno::script {
namespace {

using server::testing::ServerTest;

// Three tasks that run `sleep 600` so they stay up while checked. web and db share the tag grp, so
// '+grp' matches two tasks, which is the "start a tag 2" line below; other has no tag.
constexpr std::string_view kConfig =
    "tasks:\n"
    "  web:\n"
    "    cmd: [sleep, '600']\n"
    "    tags: [grp]\n"
    "  db:\n"
    "    cmd: [sleep, '600']\n"
    "    tags: [grp]\n"
    "  other:\n"
    "    cmd: [sleep, '600']\n";

// Put before every script body. r awaits a promise and logs its label with the JSON of what it
// resolved to, or 'rejected' and the message. t calls f at once and logs whether it threw, for
// argument errors raised before any promise exists. What std.log writes lands in the run's err
// text.
constexpr std::string_view kPrelude =
    "const z = std.zurno;\n"
    "const r = async (label, p) => { try { std.log(label, JSON.stringify(await p)) }\n"
    "  catch (e) { std.log(label, 'rejected', e.message) } };\n"
    "const t = (label, f) => { try { f(); std.log(label, 'no throw') } catch (e) { std.log(label, 'threw', e.message) } };\n";

// Removes the line that begins with `prefix` and returns the rest of it ("" when there is none).
std::string take_line(std::string& text, std::string_view prefix) {
  // The first match anywhere in the text is taken, not only at the start of a line.
  auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  auto end = text.find('\n', at);
  // Example: with text "x\nbad target rejected oops\ny\n" and that prefix, rest is "oops" and text
  // becomes "x\ny\n".
  std::string rest = text.substr(at + prefix.size(), end - at - prefix.size());
  // The erase takes the newline too, so the lines on either side stay whole lines.
  text.erase(at, end + 1 - at);
  return rest;
}

class StdZurno : public ServerTest {
 protected:
  ::zurno::testing::Ran script(std::string_view body) {
    // Each call overwrites s.mjs in the project root, so a test's earlier script is gone.
    testing::write_text(root() / "s.mjs", std::string(kPrelude) + std::string(body));
    return zurno({"s.mjs"});
  }
};

TEST_F(StdZurno, VerbsResolveWithTheMatchedCounts) {
  write_config(kConfig);
  // Order matters: the first stop runs before any runner exists and is rejected, and the next
  // start brings the runner up. Each verb resolves to the number of tasks it matched.
  auto ran = script(
      "await r('stop while down', z.stop('web'));\n"
      "await r('start starts the runner', z.start('web'));\n"
      "await r('start a tag', z.start('+grp'));\n"
      "await r('stop none', z.stop('nothing-here'));\n"
      "await r('host target', z.start('host::web'));\n"
      "await r('bad target', z.start('a b c [')); \n"
      "await r('add', z.add('dyn', ['sleep', '600']));\n"
      "await r('add empty', z.add('dyn2', []));\n"
      "await r('restart', z.restart('web'));\n"
      "await r('run', z.run('other'));\n"
      "await r('kill', z.kill('other'));\n"
      "await r('veto', z.veto('db'));\n"
      "await r('remove', z.remove('dyn'));\n"
      "t('add a string', () => z.add('x', 'sleep'));\n"
      "t('start a number', () => z.start(1));\n"
      "t('start nothing', () => z.start());\n"
      "std.log(z.start.length, z.up.length, z.add.length, Object.keys(z).join());\n");
  // Status 0 even with rejections, because r and t catch every failure.
  EXPECT_EQ(ran.status, 0) << ran.err;
  // A copy, so take_line can cut from it and the rest is compared exactly.
  std::string err = ran.err;
  // The parser's own refusal is its own: that it rejects, with a message.
  EXPECT_NE(take_line(err, "bad target rejected "), "");
  // The last line shows the arity of start (1), up (0) and add (2), and the key order of
  // std.zurno.
  EXPECT_EQ(err,
            "stop while down rejected Runner is not running. Start it with `zurno up`.\n"
            "start starts the runner 1\n"
            "start a tag 2\n"
            "stop none 0\n"
            "host target rejected std.zurno targets are local to the script's runner\n"
            "add 1\n"
            "add empty rejected cmd must not be empty\n"
            "restart 1\n"
            "run 1\n"
            "kill 1\n"
            "veto 1\n"
            "remove 1\n"
            "add a string threw Error converting from js 'string' into type 'array'\n"
            "start a number threw Error converting from js 'int' into type 'string'\n"
            "start nothing threw Error calling function with 0 argument(s) while 1 where expected\n"
            "1 0 2 start,up,run,stop,kill,veto,restart,remove,add\n");
  auto ls = zurno({"ls"});
  // dyn was added and then removed, so ls must not list it.
  EXPECT_EQ(ls.out.find("dyn"), std::string::npos) << ls.out;
  EXPECT_EQ(ls_line("web"), "ready") << ls.out;
  EXPECT_EQ(ls_line("db"), "idle") << ls.out;  // vetoed: stopped and kept stopped
}

TEST_F(StdZurno, UpStartsTheRunnerAndOutsideAProjectNothingIsReached) {
  write_config(kConfig);
  auto up = script("await r('up', z.up());\n");
  EXPECT_EQ(up.status, 0) << up.err;
  // Only the label is fixed; what up resolves to is not.
  EXPECT_TRUE(up.err.starts_with("up ")) << up.err;
  EXPECT_TRUE(record().has_value());

  ::zurno::testing::TempEnv outside;
  testing::write_text(outside.root() / "s.mjs",
                      std::string(kPrelude) +
                          "await r('start', z.start('web'));\nawait r('bad', z.start('host::web'));\n"
                          "std.log(std.path.join('a', 'b'));\n");
  // Run from a directory with no project in it.
  auto ran = ::zurno::testing::run_zurno({"s.mjs"}, outside.root());
  EXPECT_EQ(ran.status, 0) << ran.err;
  // The host:: refusal still wins outside a project, and std.path works with no runner at all.
  EXPECT_EQ(ran.err,
            "start rejected runner identity is not initialized\n"
            "bad rejected std.zurno targets are local to the script's runner\n"
            "a/b\n");
}

TEST_F(StdZurno, AScriptTaskLogsToItsScreenAndStartsItsSibling) {
  testing::write_text(root() / "boot.mjs",
                      "std.log('booting', std.env.get('ZURNO_RUNNER_KIND'));\n"
                      "std.log('started', await std.zurno.start('web'));\n");
  write_config(
      "tasks:\n"
      "  boot:\n"
      "    script: boot.mjs\n"
      "  web:\n"
      "    cmd: [sleep, '600']\n");
  // Started here, since boot only runs inside a runner.
  start_runner();
  EXPECT_EQ(zurno({"start", "boot"}).status, 0);
  EXPECT_TRUE(wait_state("web", "ready")) << zurno({"ls"}).out;
  // Checked before the screen is fetched, so a failure prints the screen as it is after the wait.
  bool shown = screen_shows("boot", "started 1");
  auto screen = zurno({"screen", "boot"}).out;
  EXPECT_TRUE(shown) << screen;
  EXPECT_NE(screen.find("booting project"), std::string::npos) << screen;
}

}  // namespace
}  // namespace zurno::script
