// std.process: exec with both streams gathered at once, exit codes and signals, argument checks,
// cwd, argv, pid and exit.
#include "script/std_process.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "script/script_fixture.hpp"

namespace zurno::script {
namespace {

using testing::run_in_process;
using testing::run_js;
using ::zurno::testing::TempEnv;

// Replaces every occurrence of `key`. Searching resumes after the inserted value, so a value that
// contains the key is not expanded again.
std::string replaced(std::string text, std::string_view key, std::string_view value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// 8,000,000 bytes on each stream is far more than a pipe holds. If the streams were drained one
// after the other, the child would block writing the other stream and never exit.
TEST(StdProcess, ExecGathersBothStreamsOfMegabytesWithoutDeadlock) {
  TempEnv env;
  auto ran = run_js(env,
                    "const r = await std.process.exec('sh', ['-c', 'head -c 8000000 /dev/zero; "
                    "head -c 8000000 /dev/zero >&2; exit 3']);\n"
                    "std.log(Object.keys(r).join(), r.stdout.length, r.stderr.length, r.code);\n"
                    "std.log(r.stdout === '\\0'.repeat(8000000), r.stderr === r.stdout)");
  // Only the first 300 bytes of the log are shown on failure, because it could hold megabytes.
  EXPECT_EQ(ran.status, 0) << ran.err.substr(0, 300);
  EXPECT_EQ(ran.err, "stdout,stderr,code 8000000 8000000 3\ntrue true\n");
}

// `extra` and `--flag` are passed to the script, which is why argv from index 1 reads "s.mjs extra
// --flag".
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
  // Every failing call is caught by `r` or `t`, so the run itself succeeds.
  EXPECT_EQ(ran.status, 0) << ran.err;
  // A child killed by a signal resolves with code -1 and keeps what it wrote. Arguments reach
  // printf verbatim, with no shell. 0xff is replaced by U+FFFD. Promise.all gives results in the
  // order of the calls, so the slow one is listed first. `exit` refuses a string or undefined.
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

// `exit` ends the process before later code runs, even from a microtask or from `main`. The status
// is the argument truncated to an integer and cut to its low 8 bits: 2.9 gives 2, -1 gives 255,
// 256 gives 0, and NaN gives 0.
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
  // Each case runs as its own process, so the status belongs to that case alone.
  for (const Case& c : cases) {
    auto ran = run_js(env, c.source);
    EXPECT_EQ(ran.status, c.status) << c.source << "\n" << ran.err;
    EXPECT_EQ(ran.err, c.err) << c.source;
  }
}

// Text logged just before `exit` must not be lost.
TEST(StdProcess, ExitFlushesOutputWrittenBefore) {
  TempEnv env;
  // Big enough that a lost buffer would show.
  auto ran = run_js(env, "const big = 'x'.repeat(100000); std.log(big); await null; std.process.exit(7)");
  // 100000 x's plus the newline make 100001 bytes.
  EXPECT_EQ(ran.status, 7);
  EXPECT_EQ(ran.err.size(), 100001u);
}

// A second `zurno`, started through the shell from inside a directory it has just removed, runs
// t.mjs. That script sees an empty cwd, and `resolve('a')` gives plain "a".
TEST(StdProcess, CwdOfARemovedDirectoryIsEmpty) {
  TempEnv env;
  // Written to the root, so `../t.mjs` from inside `gone` finds it.
  testing::write_text(env.root() / "t.mjs", "std.log(JSON.stringify(std.process.cwd()), JSON.stringify(std.path.resolve('a')))");
  auto ran = run_js(env,
               "await std.fs.mkdir('gone');\n"
               "const r = await std.process.exec('sh', ['-c', 'cd gone && rmdir ../gone && exec \"$0\" ../t.mjs', "
               "std.process.argv[0]]);\n"
               "std.log(r.stderr.trim(), r.code)");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "\"\" \"a\" 0\n");
}

// Each stream is held to the engine's limit (1,000 bytes here), as the script will see it: replaced
// invalid bytes count three each.
TEST(StdProcess, ExecHoldsEachStreamToTheEnginesLimit) {
  // With a limit of 1000 per stream, each stream is held to it separately, so 1000 on both passes.
  // Each 0xff becomes U+FFFD, which is 3 UTF-8 bytes: 334 become 1002 bytes and are refused, while
  // 333 become 999 and arrive as 333 units.
  auto out = run_in_process(R"JS(
    const cases = [
      ['at the limit', 'head -c 1000 /dev/zero'],
      ['one past on stdout', 'head -c 1001 /dev/zero'],
      ['one past on stderr', 'head -c 1001 /dev/zero >&2'],
      ['both at the limit', 'head -c 1000 /dev/zero; head -c 1000 /dev/zero >&2'],
      ['invalid bytes replaced past it', "head -c 334 /dev/zero | tr '\\0' '\\377'"],
      ['invalid bytes replaced within it', "head -c 333 /dev/zero | tr '\\0' '\\377'"],
    ];
    const lines = [];
    for (const [label, command] of cases) {
      try { const r = await std.process.exec('sh', ['-c', command]); lines.push(`${label} ${r.stdout.length} ${r.stderr.length}`) }
      catch (e) { lines.push(`${label} ${e.name}: ${e.message}`) }
    }
    export const out = lines.join('\n');
  )JS", 1000);
  EXPECT_EQ(out,
            "at the limit 1000 0\n"
            "one past on stdout RangeError: invalid string length\n"
            "one past on stderr RangeError: invalid string length\n"
            "both at the limit 1000 1000\n"
            "invalid bytes replaced past it RangeError: invalid string length\n"
            "invalid bytes replaced within it 333 0");
}

// A child writing past the limit is killed and reaped before the rejection: the rejection comes long
// before the child would have ended, its pid is gone (no zombie) and no descriptor is left open.
TEST(StdProcess, ExecPastTheLimitKillsAndReapsTheChild) {
  // Runs once with the data on stdout and once on stderr.
  TempEnv env;
  for (const char* stream : {"", ">&2"}) {
    // The first exec makes the reaper's descriptors part of `before`. The shell records its pid,
    // writes 4 MiB against a 1 MiB limit, then `exec sleep 60` keeps the same pid. A reaped child
    // has no /proc entry, whereas a zombie would still have one.
    std::string source = replaced(R"JS(
      await std.process.exec('true');  // the reaper's own descriptors, opened once
      const fds = async () => (await std.fs.readDir('/proc/self/fd')).length;
      const before = await fds();
      const started = Date.now();
      let outcome;
      try {
        const r = await std.process.exec('sh', ['-c', 'echo $$ > DIR/pid; head -c 4194304 /dev/zero STREAM; exec sleep 60']);
        outcome = `resolved ${r.stdout.length} ${r.stderr.length}`;
      } catch (e) { outcome = `${e.name}: ${e.message}` }
      const early = Date.now() - started < 60000;
      const opened = (await fds()) - before;
      const pid = (await std.fs.read('DIR/pid')).trim();
      export const out = [outcome, early ? 'before the child ended' : 'after the child ended',
                          `${opened} descriptors left`, `pid ${await std.fs.exists('/proc/' + pid) ? 'left' : 'gone'}`].join('\n');
    )JS", "DIR", env.root().string());
    // An empty replacement sends the data to stdout, and ">&2" sends it to stderr.
    source = replaced(source, "STREAM", stream);
    // A limit of 1 MiB sits well under the 4 MiB the child writes.
    EXPECT_EQ(run_in_process(source, size_t(1) << 20),
              "RangeError: invalid string length\nbefore the child ended\n0 descriptors left\npid gone")
        << stream;
  }
}

// A single argument of 131071 bytes spawns, while 131072 is refused with E2BIG's text, as are a 10
// MB list and a 16 MiB argument.
TEST(StdProcess, ArgumentListsTooLongForTheKernelAreRejectedAsTheSpawnWould) {
  TempEnv env;
  auto ran = run_js(env,
                    "const r = async (label, p) => { try { std.log(label, (await p).code) }\n"
                    "  catch (e) { std.log(label, 'rejected', e.message) } };\n"
                    "await r('longest argument', std.process.exec('true', ['x'.repeat(131071)]));\n"
                    "await r('one byte longer', std.process.exec('true', ['x'.repeat(131072)]));\n"
                    "await r('a long list', std.process.exec('true', Array(100).fill('x'.repeat(100000))));\n"
                    "await r('a huge argument', std.process.exec('true', ['x'.repeat(2 ** 24)]));\n");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err,
            "longest argument 0\n"
            "one byte longer rejected process.exec: Argument list too long (os error 7)\n"
            "a long list rejected process.exec: Argument list too long (os error 7)\n"
            "a huge argument rejected process.exec: Argument list too long (os error 7)\n");
}

// posix_spawn of /bin/true with `args` and this environment: 0, or the spawn's error.
int spawn_true(const std::vector<std::string>& args) {
  // argv[0] is the program's path, followed by the arguments and a closing null.
  std::vector<char*> argv{const_cast<char*>("/bin/true")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The environment is passed along, so it takes room alongside the arguments just as
  // `judged_too_long` counts it.
  int rc = ::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv.data(), environ);
  // The child is waited for only when the spawn succeeded, so the binary search leaves no zombies.
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return rc;
}

// Arguments that take `cost` bytes of the kernel's room (each string's bytes, NUL and pointer).
std::vector<std::string> arguments_costing(size_t cost) {
  // Each argument costs its bytes, a NUL and an argv pointer. For example, with 8-byte pointers
  // `kEach` is 100009, and a cost of 250000 gives two full arguments (200018) plus one of 49973
  // bytes, whose cost 49973 + 9 makes up the remaining 49982.
  constexpr size_t kString = 100000, kEach = kString + 1 + sizeof(char*);
  std::vector<std::string> args(cost / kEach, std::string(kString, 'x'));
  // A remainder no larger than 9 cannot hold even an empty argument, so the cost is then left
  // short of `cost`.
  if (size_t rest = cost % kEach; rest > kEach - kString) args.emplace_back(rest - (kEach - kString), 'x');
  return args;
}

// The program's path, each argument and each environment string are passed as lengths, together
// with the current stack soft limit.
bool judged_too_long(const std::vector<std::string>& args) {
  std::vector<size_t> lengths{std::strlen("/bin/true")};
  for (const auto& a : args) lengths.push_back(a.size());
  for (char** env = environ; *env; ++env) lengths.push_back(std::strlen(*env));
  rlimit stack{};
  EXPECT_EQ(::getrlimit(RLIMIT_STACK, &stack), 0);
  return exec_args_too_long(lengths, stack.rlim_cur);
}

// The kernel's own boundary, found by spawning: what it takes is judged to fit, and what lies a
// little past it (the program's path, which the judgement leaves out) is judged too long.
TEST(StdProcess, ArgumentListsAreJudgedAsTheKernelJudgesThem) {
  // A binary search keeps `fits` at a cost that spawns and `refused` at one that fails with E2BIG,
  // starting from 0 and 16 MiB, until the two are one byte apart.
  size_t fits = 0, refused = size_t(16) << 20;
  ASSERT_EQ(spawn_true(arguments_costing(fits)), 0);
  ASSERT_EQ(spawn_true(arguments_costing(refused)), E2BIG);
  while (refused - fits > 1) {
    size_t mid = fits + (refused - fits) / 2;
    int rc = spawn_true(arguments_costing(mid));
    // Any other error would break the search, so it ends the test.
    ASSERT_TRUE(rc == 0 || rc == E2BIG) << rc;
    (rc == 0 ? fits : refused) = mid;
  }
  // The largest cost the kernel took must be judged to fit, and 64 bytes more must be judged too
  // long.
  EXPECT_FALSE(judged_too_long(arguments_costing(fits))) << fits;
  EXPECT_TRUE(judged_too_long(arguments_costing(fits + 64))) << fits;

  // The per-argument boundary: on both sides of it, the judgement must match what the spawn
  // actually does.
  for (size_t length : {size_t(131071), size_t(131072)}) {
    std::vector<std::string> one{std::string(length, 'x')};
    EXPECT_EQ(judged_too_long(one), spawn_true(one) == E2BIG) << length;
  }
}

}  // namespace
}  // namespace zurno::script
