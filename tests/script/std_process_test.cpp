// std.process: exec with both streams gathered at once, exit codes and signals, argument checks,
// cwd, argv, pid and exit.
#include "script/std_process.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "script/script_fixture.hpp"

namespace zurno::script {
namespace {

using testing::run_js;
using ::zurno::testing::TempEnv;

TEST(StdProcess, ExecGathersBothStreamsOfMegabytesWithoutDeadlock) {
  TempEnv env;
  auto ran = run_js(env,
                    "const r = await std.process.exec('sh', ['-c', 'head -c 8000000 /dev/zero; "
                    "head -c 8000000 /dev/zero >&2; exit 3']);\n"
                    "std.log(Object.keys(r).join(), r.stdout.length, r.stderr.length, r.code);\n"
                    "std.log(r.stdout === '\\0'.repeat(8000000), r.stderr === r.stdout)");
  EXPECT_EQ(ran.status, 0) << ran.err.substr(0, 300);
  EXPECT_EQ(ran.err, "stdout,stderr,code 8000000 8000000 3\ntrue true\n");
}

TEST(StdProcess, ExecOutcomesAndArgumentChecks) {
  TempEnv env;
  auto ran = run_js(env,
                    "const x = std.process.exec;\n"
                    "const r = async (label, p) => { try { std.log(label, JSON.stringify(await p)) }\n"
                    "  catch (e) { std.log(label, 'rejected', e.message) } };\n"
                    "const t = (label, f) => { try { f(); std.log(label, 'no throw') } catch (e) { std.log(label, 'threw', e.message) } };\n"
                    "await r('echo', x('echo', ['hi']));\n"
                    "await r('no args', x('pwd').then(v => v.code));\n"
                    "await r('signal', x('sh', ['-c', 'echo before; kill -9 $$']));\n"
                    "await r('verbatim', x('printf', ['%s|', '*', '$HOME', 'a b', ';']));\n"
                    "await r('lossy', x('printf', ['\\\\377ok']).then(v => v.stdout));\n"
                    "await r('missing', x('no-such-program-zurno'));\n"
                    "await r('nul', x('echo', ['a\\0b']));\n"
                    "await r('relative path', x('./no-such'));\n"
                    "t('string args', () => x('echo', 'hi'));\n"
                    "t('number element', () => x('echo', ['a', 1]));\n"
                    "t('undefined args', () => x('echo', undefined));\n"
                    "t('no cmd', () => x());\n"
                    "const both = await Promise.all([x('sh', ['-c', 'sleep 0.2; echo slow']), x('echo', ['fast'])]);\n"
                    "std.log(both.map(v => v.stdout.trim()).join());\n"
                    "std.log(std.process.cwd() === std.path.resolve(), std.process.pid > 1, Array.isArray(std.process.argv));\n"
                    "std.log(std.process.argv.slice(1).join(' '));\n"
                    "t('exit with a string', () => std.process.exit('7'));\n"
                    "t('exit with undefined', () => std.process.exit(undefined));\n",
                    {"extra", "--flag"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err,
            "echo {\"stdout\":\"hi\\n\",\"stderr\":\"\",\"code\":0}\n"
            "no args 0\n"
            "signal {\"stdout\":\"before\\n\",\"stderr\":\"\",\"code\":-1}\n"
            "verbatim {\"stdout\":\"*|$HOME|a b|;|\",\"stderr\":\"\",\"code\":0}\n"
            "lossy \"\xEF\xBF\xBDok\"\n"
            "missing rejected process.exec: No such file or directory (os error 2)\n"
            "nul rejected process.exec: nul byte found in provided data\n"
            "relative path rejected process.exec: No such file or directory (os error 2)\n"
            "string args threw Error converting from js 'string' into type 'array'\n"
            "number element threw Error converting from js 'int' into type 'string'\n"
            "undefined args threw Error converting from js 'undefined' into type 'array'\n"
            "no cmd threw Error calling function with 0 argument(s) while 1 where expected\n"
            "slow,fast\n"
            "true true true\n"
            "s.mjs extra --flag\n"
            "exit with a string threw Error converting from js 'string' into type 'i32'\n"
            "exit with undefined threw Error converting from js 'undefined' into type 'i32'\n");
}

TEST(StdProcess, ExitEndsAtOnceWithItsStatus) {
  TempEnv env;
  struct Case {
    const char* source;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"std.log('before'); await Promise.resolve().then(() => std.process.exit(7)); std.log('after')", 7, "before\n"},
      {"export async function main() { await std.fs.exists('.'); std.process.exit(2.9) }", 2, ""},
      {"std.process.exit()", 0, ""},
      {"std.process.exit(-1)", 255, ""},
      {"std.process.exit(256)", 0, ""},
      {"std.process.exit(NaN)", 0, ""},
      {"export function main() { std.process.exit(3) }", 3, ""},
  };
  for (const Case& c : cases) {
    auto ran = run_js(env, c.source);
    EXPECT_EQ(ran.status, c.status) << c.source << "\n" << ran.err;
    EXPECT_EQ(ran.err, c.err) << c.source;
  }
}

TEST(StdProcess, ExitFlushesOutputWrittenBefore) {
  TempEnv env;
  // Big enough that a lost buffer would show.
  auto ran = run_js(env, "const big = 'x'.repeat(100000); std.log(big); await null; std.process.exit(7)");
  EXPECT_EQ(ran.status, 7);
  EXPECT_EQ(ran.err.size(), 100001u);
}

TEST(StdProcess, CwdOfARemovedDirectoryIsEmpty) {
  TempEnv env;
  testing::write_text(env.root() / "t.mjs", "std.log(JSON.stringify(std.process.cwd()), JSON.stringify(std.path.resolve('a')))");
  auto ran = run_js(env,
               "await std.fs.mkdir('gone');\n"
               "const r = await std.process.exec('sh', ['-c', 'cd gone && rmdir ../gone && exec \"$0\" ../t.mjs', "
               "std.process.argv[0]]);\n"
               "std.log(r.stderr.trim(), r.code)");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "\"\" \"a\" 0\n");
}

}  // namespace
}  // namespace zurno::script
