// The global `std`: its keys, lazy modules, logging functions and the errors of the shared calling
// shape, each seen from a script.
#include "script/std_object.hpp"

#include <gtest/gtest.h>

#include "script/script_fixture.hpp"

namespace zurno::script {
namespace {

using testing::run_in_process;
using testing::run_js;
using ::zurno::testing::TempEnv;

// One script run: `name` labels failures, `source` is the script, and `err` is its exact expected
// standard error.
struct Case {
  const char* name;
  const char* source;
  const char* err;
};

// The cases run one after another in the same root, each overwriting s.mjs.
TEST(StdObject, KeysLazyModulesAndLogging) {
  TempEnv env;
  // All keys are listed before any module is built, and in the same order afterwards. A built
  // module becomes a non-writable, configurable data property in place of its getter. Assignment
  // therefore throws before (no setter) and after (read-only), and delete still works.
  const Case cases[] = {
      {"keys before and after a build",
       "std.log(Object.keys(std).join()); std.fs; std.process; std.log(Object.keys(std).join())",
       "log,warn,error,fs,path,env,zurno,process\nlog,warn,error,fs,path,env,zurno,process\n"},
      {"a module read twice is the same object",
       "std.log(std.fs === std.fs, std.path === std.path, std.process === std.process)", "true true true\n"},
      {"built module is a non-writable data property",
       "std.fs; const d = Object.getOwnPropertyDescriptor(std, 'fs');\n"
       "std.log(d.writable, d.enumerable, d.configurable, typeof d.get)",
       "false true true undefined\n"},
      {"lazy module is an accessor without setter",
       "const d = Object.getOwnPropertyDescriptor(std, 'zurno'); std.log(typeof d.get, d.set, d.enumerable)",
       "function undefined true\n"},
      {"assigning a module throws, deleting works",
       "try { std.fs = 1 } catch (e) { std.log(e.name) }\nstd.fs;\ntry { std.fs = 1 } catch (e) { std.log(e.name) }\n"
       "std.log(delete std.fs, 'fs' in std)",
       "TypeError\nTypeError\ntrue false\n"},
      {"std is an ordinary global", "const d = Object.getOwnPropertyDescriptor(globalThis, 'std');\n"
                                    "std.log(d.writable, d.enumerable, d.configurable)",
       "true true true\n"},
      {"logging functions write the same", "std.log('a', 1, true, null, undefined); std.warn('a', 1); std.error('a', 1)",
       "a 1 true null undefined\na 1\na 1\n"},
      {"empty line", "std.log()", "\n"},
      {"objects as compact JSON", "std.log({a: [1, 'x']}, [1, {b: 2}])", "{\"a\":[1,\"x\"]} [1,{\"b\":2}]\n"},
      {"cycles and BigInts fall back to the string form", "const o = {}; o.o = o; std.log(o, {n: 1n})",
       "[object Object] [object Object]\n"},
      {"symbols", "std.log(Symbol(), Symbol('x'))", "Symbol() Symbol(x)\n"},
      {"functions", "std.log(() => 1, function f() {}, std.log, class C {})",
       "[Function (anonymous)] [Function: f] [Function (anonymous)] [Function: C]\n"},
      {"numbers and bigints", "std.log(1.5, -0, 1e21, 10n, NaN)", "1.5 0 1e+21 10 NaN\n"},
      {"an error with its stack", "try { null.x } catch (e) { std.log(e.name); std.log(new TypeError('bad').toString()) }",
       "TypeError\nTypeError: bad\n"},
      {"a throwing toString throws and writes nothing",
       "try { std.log('a', { toJSON() { throw 1 }, toString() { throw new Error('ts') } }) } catch (e) { std.log('threw', e.message) }",
       "threw ts\n"},
      {"lengths and names", "std.log(std.log.length, std.path.dirname.length, std.path.join.length, std.fs.write.length, "
                            "std.zurno.add.length, Object.hasOwn(std.log, 'name'), std.log.name === '')",
       "0 1 0 2 2 false true\n"},
      {"host functions are functions, not constructors",
       "std.log(typeof std.log, Object.getPrototypeOf(std.log) === Function.prototype);\n"
       "try { new std.log() } catch (e) { std.log(e.name) }",
       "function true\nTypeError\n"},
      {"receiver ignored", "const { dirname } = std.path; const log = std.log; log(dirname('a/b'))", "a\n"},
      {"missing argument", "try { std.path.dirname() } catch (e) { std.log(e.name + ': ' + e.message) }",
       "TypeError: Error calling function with 0 argument(s) while 1 where expected\n"},
      {"conversion error", "try { std.path.dirname(42) } catch (e) { std.log(e.name + ': ' + e.message) }",
       "TypeError: Error converting from js 'int' into type 'string'\n"},
      {"conversion names each kind",
       "for (const v of [1.5, null, undefined, [], {}, () => 1, Promise.resolve(), new Error('x'), 1n, Symbol()]) {\n"
       "  try { std.path.basename(v) } catch (e) { std.log(e.message.split(\"'\")[1]) } }",
       "float\nnull\nundefined\narray\nobject\nfunction\npromise\nexception\nbig_int\nsymbol\n"},
      {"a failing promise function throws at the call",
       "try { std.fs.read(1) } catch (e) { std.log('threw', e.message) }\n"
       "await std.fs.read('missing').catch(e => std.log('rejected', e.message))",
       "threw Error converting from js 'int' into type 'string'\nrejected fs.read: No such file or directory (os error 2)\n"},
      {"surplus arguments ignored", "std.log(std.path.basename('a/b', 1, 2))", "b\n"},
  };
  // Each case starts its own `zurno` process, so no state carries over between cases.
  for (const Case& c : cases) {
    auto ran = run_js(env, c.source);
    // The case name comes first, followed by the log, so a failing case can be identified.
    EXPECT_EQ(ran.status, 0) << c.name << "\n" << ran.err;
    EXPECT_EQ(ran.err, c.err) << c.name;
  }
}

// Logging an Error writes its stack: the name and message, then one line per frame.
TEST(StdObject, ErrorsLogTheirStack) {
  TempEnv env;
  auto ran = run_js(env, "function thrower() { return new TypeError('bad') }\nstd.log(thrower())");
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Only the prefix is checked, because the column and the frames after it are not fixed.
  EXPECT_TRUE(ran.err.starts_with("TypeError: bad\nat thrower (s.mjs:1:")) << ran.err;
}

// A log line is sized, in UTF-8 bytes, before any piece is copied; one longer than the engine's
// limit (40 bytes here) throws its RangeError, whichever kind of value makes it long.
TEST(StdObject, LogLineLongerThanTheEnginesLimitIsItsRangeError) {
  // With a limit of 40 bytes, 19 a's, a space and 20 b's make exactly 40 and are written. 20+1+20
  // makes 41. 21 é's are 21 units but 42 UTF-8 bytes. The object, symbol, function and error cases
  // each grow past 40 through their own printed form.
  auto out = run_in_process(R"JS(
    const lines = [];
    const t = (label, f) => { try { f(); lines.push(`${label} written`) } catch (e) { lines.push(`${label} ${e.name}: ${e.message}`) } };
    t('at the limit', () => std.log('a'.repeat(19), 'b'.repeat(20)));
    t('one past', () => std.log('a'.repeat(20), 'b'.repeat(20)));
    t('bytes, not units', () => std.log('é'.repeat(21)));
    t('an object', () => std.log({ k: 'x'.repeat(40) }));
    t('a symbol', () => std.log(Symbol('s'.repeat(40))));
    t('a function', () => { const f = () => 1; Object.defineProperty(f, 'name', { value: 'n'.repeat(40) }); std.log(f) });
    t('an error', () => std.log(new Error('m'.repeat(40))));
    export const out = lines.join('\n');
  )JS", 40);
  // Only the line at exactly 40 bytes is written, and every other kind fails with the same
  // RangeError.
  EXPECT_EQ(out,
            "at the limit written\n"
            "one past RangeError: invalid string length\n"
            "bytes, not units RangeError: invalid string length\n"
            "an object RangeError: invalid string length\n"
            "a symbol RangeError: invalid string length\n"
            "a function RangeError: invalid string length\n"
            "an error RangeError: invalid string length");
}

}  // namespace
}  // namespace zurno::script
