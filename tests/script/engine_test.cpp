#include "script/engine.hpp"

#include <sys/mman.h>

#include <array>
#include <fstream>
#include <string>
#include <functional>
#include <limits>
#include <new>

#include <gtest/gtest.h>

extern "C" {
#include "quickjs.h"
}

namespace zurno::script {
namespace {

struct KindCase {
  const char* source;
  const char* kind;
};

TEST(Engine, ValueKindsFollowTheEnginesTags) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine) << engine.error().full();
  Engine& e = **engine;
  const KindCase cases[] = {
      {"1", "int"},           {"1.5", "float"},         {"true", "bool"},
      {"null", "null"},       {"undefined", "undefined"}, {"1n", "big_int"},
      {"2n ** 100n", "big_int"}, {"Symbol('x')", "symbol"}, {"'a'", "string"},
      {"'a'.repeat(3000) + 'b'.repeat(3000)", "string"}, {"[1]", "array"},
      {"(function f() {})", "constructor"}, {"(class {})", "constructor"},
      {"(() => 1)", "function"}, {"(async function () {})", "function"},
      {"Promise.resolve(1)", "promise"}, {"new TypeError('x')", "exception"},
      {"new Proxy({}, {})", "proxy"}, {"({})", "object"},
  };
  for (const auto& c : cases) {
    Value v = e.own(e.eval(c.source, "<test>", 0));
    ASSERT_FALSE(v.exception()) << c.source;
    EXPECT_EQ(e.kind_name(v.get()), c.kind) << c.source;
  }
}

TEST(Engine, NumbersRoundTrip) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine);
  Engine& e = **engine;
  for (double d : {0.5, -3.25, 1e300, 4294967296.0}) {
    Value v = e.own(js_number(d));
    EXPECT_EQ(e.to_string(v.get()), e.to_string(e.own(e.eval(fmt::format("{}", d), "<t>", 0)).get()));
    EXPECT_EQ(float_of(v.get()), d);
  }
  EXPECT_EQ(e.kind_name(js_number(7)), "int");
  EXPECT_EQ(e.to_string(js_number(7)), "7");
}

// Text the engine cannot hold, read from an anonymous mapping that is never touched: a refusal
// costs no memory, a copy past the engine's memory faults. 2^32 + 16 bytes is the length a 32-bit
// size takes for 16.
TEST(Engine, HostTextLongerThanAnEngineStringIsRefusedBeforeItIsCopied) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine);
  Engine& e = **engine;
  const size_t mapped = (size_t(1) << 32) + 16;
  void* map = ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  const char* text = static_cast<const char*>(map);
  struct Case {
    const char* name;
    size_t size;
    bool beyond_memory;  // a copy would not fit in the engine's memory at all
  };
  const Case cases[] = {
      {"4 GiB + 16", mapped, true},
      {"4 GiB", size_t(1) << 32, true},
      {"4 GiB - 1", (size_t(1) << 32) - 1, true},
      {"one past the longest string", Engine::kMaxStringLength + 1, false},
  };
  Value range_error = e.own(e.eval("RangeError", "<t>", 0));
  for (const Case& c : cases) {
    std::string_view big(text, c.size);
    for (bool as_source : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (as_source ? " as a source" : " as a string"));
      Value v = e.own(as_source ? e.eval(big, "<big>", 0) : e.new_string(big));
      ASSERT_TRUE(v.exception());
      Value ex = e.own(e.take_exception());
      Value message = e.own(e.get(ex.get(), "message"));
      EXPECT_EQ(e.to_string(message.get()), "invalid string length");
      Value ctor = e.own(e.get(ex.get(), "constructor"));
      EXPECT_EQ(ctor.get(), range_error.get());
    }
    if (c.beyond_memory) {
      EXPECT_THROW(e.copy_in(big), std::bad_alloc) << c.name;
    }
  }
  EXPECT_THROW(e.alloc(mapped), std::bad_alloc);
  // Host text reaches the script through an assignment too: a refused value leaves the property
  // unset and the error pending.
  Value obj = e.own(e.new_object());
  EXPECT_FALSE(e.set(obj.get(), "big", e.new_string(std::string_view(text, mapped))));
  EXPECT_TRUE(e.has_exception());
  Value dropped = e.own(e.take_exception());
  EXPECT_EQ(e.has(obj.get(), "big"), 0);
  ::munmap(map, mapped);
  Value after = e.own(e.new_string("still usable"));
  EXPECT_EQ(e.to_string(after.get()), "still usable");
}

// The script's completion value as text, or "threw " and the thrown value's text.
std::string eval_text(Engine& e, std::string_view source) {
  Value v = e.own(e.eval(source, "<test>", 0));
  if (v.exception()) {
    Value ex = e.own(e.take_exception());
    return "threw " + e.to_string(ex.get()).value_or("(no text)");
  }
  return e.to_string(v.get()).value_or("(no text)");
}

struct EvalCase {
  const char* name;
  const char* source;
  const char* result;
};

// Lengths past what a built-in can size in 32 bits are refused before it sizes anything: the
// buffer stays whole and usable, no array is written beyond its block. A small engine, so that a
// length that does fit fails at once as out of memory.
TEST(Engine, BuiltinsRefuseLengthsTheyCannotSize) {
  auto engine = Engine::create(uint64_t(64) << 20);
  ASSERT_TRUE(engine) << engine.error().full();
  Engine& e = **engine;
  const EvalCase cases[] = {
      {"transfer to 4 GiB keeps the buffer",
       "const b = new ArrayBuffer(64); let r; try { b.transfer(2**32) } catch (e) { r = String(e) }\n"
       "[r, b.byteLength, b.detached].join()",
       "RangeError: invalid array buffer length,64,false"},
      {"the buffer is then used as before",
       "const c = new ArrayBuffer(64); try { c.transfer(2**32) } catch (e) {}\n"
       "const u = new Uint8Array(c); const keep = [];\n"
       "for (let i = 0; i < 2000; i++) keep.push('s' + i + '_'.repeat(20));\n"
       "u.fill(0xff); keep.reduce((n, s) => n + s.length, 0) + ',' + u[63]",
       "48890,255"},
      {"past the longest buffer", "new ArrayBuffer(8).transfer(2**31)", "threw RangeError: invalid array buffer length"},
      {"to a fixed length", "new ArrayBuffer(8).transferToFixedLength(2**32 + 8)",
       "threw RangeError: invalid array buffer length"},
      {"a converted length", "new ArrayBuffer(8).transfer({ valueOf: () => 2**32 })",
       "threw RangeError: invalid array buffer length"},
      {"a detached buffer is the built-in's refusal", "const d = new ArrayBuffer(8); d.transfer(); d.transfer(2**32)",
       "threw TypeError: ArrayBuffer is detached"},
      {"detached by the length's own conversion",
       "const v = new ArrayBuffer(8); v.transfer({ valueOf() { v.transfer(); return 2**32 } })",
       "threw TypeError: ArrayBuffer is detached"},
      {"copies of arrays too long to size",
       "['toReversed', 'toSorted', 'toSpliced'].map(m => { try { Array.prototype[m].call({ length: 2**29 + 1 }) }"
       " catch (e) { return String(e) } }).join(';')",
       "RangeError: invalid array length;RangeError: invalid array length;RangeError: invalid array length"},
      {"with", "Array.prototype.with.call({ length: 2**29 + 1 }, 0, 1)", "threw RangeError: invalid array length"},
      {"toSpliced growing past", "Array.prototype.toSpliced.call({ length: 2**29 - 1 }, 0, 0, 1, 2)",
       "threw RangeError: invalid array length"},
      {"the longest that can be sized is the engine's own out of memory",
       "Array.prototype.toReversed.call({ length: 2**29 - 1 })", "threw InternalError: out of memory"},
      {"toSpliced shrinking to what fits", "Array.prototype.toSpliced.call({ length: 2**29 + 1 }, 0, 2**29 - 2).length",
       "3"},
      {"push past what fits onto an array with a set length",
       "(() => { const a = [1, 2]; a.length = 2**29 - 1; const n = a.push(3, 4);\n"
       "  return [n, a.length, a[2**29 - 1], a[2**29], a[0], a[1], 2 in a].join() })()",
       "536870913,536870913,3,4,1,2,false"},
      {"push through apply", "const p = [0]; p.length = 2**29; Array.prototype.push.apply(p, [7]) + ',' + p[2**29]",
       "536870913,7"},
      {"push below the edge, and on a proxy", "const q = new Proxy([], {}); [[1].push(2, 3), q.push(1, 2), q.length].join()",
       "3,2,2"},
      {"ordinary calls",
       "[[3, 1, 2].toSorted(), [1, 2, 3].toReversed(), [1, 2, 3].toSpliced(1, 1, 'x'), [1, 2].with(-1, 9),"
       " [1, 2, 3].toSpliced(-1), new ArrayBuffer(8).transfer(4).byteLength].join(';')",
       "1,2,3;3,2,1;1,x,3;1,9;1,2;4"},
      {"each conversion runs once",
       "let n = 0; const one = { valueOf() { n++; return 1 } };\n"
       "[1, 2, 3].toSpliced(one, one); [1, 2].with(one, 0); new ArrayBuffer(8).transfer(one); n",
       "4"},
      {"the built-ins' own first refusals", "[[1].toSorted, Array.prototype.toReversed].map(f => { try { f.call(null, 1) }"
       " catch (e) { return e.name } }).join()",
       "TypeError,TypeError"},
      {"names, lengths and text",
       "[Array.prototype.toSorted, Array.prototype.toSpliced, Array.prototype.with, Array.prototype.toReversed,"
       " Array.prototype.push, ArrayBuffer.prototype.transfer, ArrayBuffer.prototype.transferToFixedLength]"
       ".map(f => `${f.name}/${f.length}/${String(f).replace(/\\s+/g, ' ')}`).join(';')",
       "toSorted/1/function toSorted() { [native code] };toSpliced/2/function toSpliced() { [native code] };"
       "with/2/function with() { [native code] };toReversed/0/function toReversed() { [native code] };"
       "push/1/function push() { [native code] };"
       "transfer/0/function transfer() { [native code] };"
       "transferToFixedLength/0/function transferToFixedLength() { [native code] }"},
      {"attributes", "const m = Object.getOwnPropertyDescriptor(Array.prototype, 'toSorted');\n"
                     "const l = Object.getOwnPropertyDescriptor(m.value, 'length');\n"
                     "[m.writable, m.enumerable, m.configurable, l.writable, l.configurable,"
                     " typeof m.value, Object.getPrototypeOf(m.value) === Function.prototype].join()",
       "true,false,true,false,true,function,true"},
      {"a backtrace names the built-in once", "try { [].toSorted(1) } catch (e) { e.stack.split('toSorted').length - 1 }",
       "1"},
  };
  for (const EvalCase& c : cases) EXPECT_EQ(eval_text(e, c.source), c.result) << c.name;
}

// Below those lengths a guarded copy is the built-in's own: the receiver's length is read once,
// before the arguments are converted, and the arguments' conversions may change the receiver.
TEST(Engine, GuardedArrayCopiesReadAsTheBuiltinsDo) {
  auto engine = Engine::create(uint64_t(64) << 20);
  ASSERT_TRUE(engine) << engine.error().full();
  Engine& e = **engine;
  const EvalCase cases[] = {
      {"with: the index's conversion shortens the array",
       "const a = [1, 2, 3, 4, 5]; a.with({ valueOf() { a.length = 1; return 3 } }, 'x').map(String).join()",
       "1,undefined,undefined,x,undefined"},
      {"with: the index's conversion lengthens the array",
       "const b = [1, 2, 3]; b.with({ valueOf() { b.push(4); return 3 } }, 'x')",
       "threw RangeError: invalid array index: 3"},
      {"toSpliced: the start's conversion shortens the array",
       "const c = [1, 2, 3, 4, 5]; c.toSpliced({ valueOf() { c.length = 1; return 0 } }, 0, 'x').map(String).join()",
       "x,1,undefined,undefined,undefined,undefined"},
      {"toSpliced near the edge: the start's conversion shortens the array",
       "const d = [1, 2, 3]; d.length = 2**29 - 1;\n"
       "const r = d.toSpliced({ valueOf() { d.length = 1; return 0 } }, 2**29 - 3, 'x');\n"
       "[r.length, r[0], r[1], r[2], d.length].map(String).join()",
       "3,x,undefined,undefined,1"},
      {"an array-like's length is converted once",
       "let n = 0; Array.prototype.toReversed.call({ length: { valueOf() { n++; return 0 } } }).length + ',' + n",
       "0,1"},
      {"a length getter runs once a copy",
       "let g = 0; const o = { get length() { g++; return 2 }, 0: 'a', 1: 'b' }; const m = Array.prototype;\n"
       "[m.toReversed.call(o), m.toSorted.call(o), m.toSpliced.call(o, 0, 1, 'z'), m.with.call(o, 0, 'y')]"
       ".map(r => r.join('')).join() + ',' + g",
       "ba,ab,zb,yb,4"},
      {"an index out of range past the edge is the index's refusal",
       "Array.prototype.with.call({ length: 2**29 + 1 }, { valueOf: () => -(2**30) }, 0)",
       "threw RangeError: invalid array index: -536870911"},
      {"elements are read with the array-like as receiver",
       "const proto = { get 1() { return this === s ? 'own' : 'other' } };\n"
       "const s = Object.setPrototypeOf({ length: 2, 0: 'z' }, proto);\n"
       "[Array.prototype.toReversed.call(s), Array.prototype.with.call(s, 0, 'y')].join(';')",
       "own,z;y,own"},
  };
  for (const EvalCase& c : cases) EXPECT_EQ(eval_text(e, c.source), c.result) << c.name;

  // The traps a proxy of [1, 2, 3] sees, and the conversions of the arguments, in order.
  const std::string traced =
      "const log = [];\n"
      "const p = new Proxy([1, 2, 3], { get(t, k, r) { log.push('get ' + String(k)); return Reflect.get(t, k, r) },\n"
      "  has(t, k) { log.push('has ' + String(k)); return Reflect.has(t, k) } });\n"
      "const at = v => ({ valueOf() { log.push('valueOf ' + v); return v } });\n";
  const EvalCase proxies[] = {
      {"toReversed", "Array.prototype.toReversed.call(p)", "get length,has 2,get 2,has 1,get 1,has 0,get 0"},
      {"toSorted", "Array.prototype.toSorted.call(p)", "get length,has 0,get 0,has 1,get 1,has 2,get 2"},
      {"toSpliced", "Array.prototype.toSpliced.call(p, at(1), at(1), 'x')",
       "get length,valueOf 1,valueOf 1,has 0,get 0,has 2,get 2"},
      {"with", "Array.prototype.with.call(p, at(1), 'x')", "get length,valueOf 1,has 0,get 0,has 2,get 2"},
  };
  for (const EvalCase& c : proxies)
    EXPECT_EQ(eval_text(e, "(() => {" + traced + c.source + "; return log.join() })()"), c.result) << c.name;
}

// The host's calls into the engine keep their argument arrays while calls nest inside them: each
// level reads its second argument after the levels below it are done, and the levels' arrays, a
// thousand values each, soon outgrow any block kept for them.
TEST(Engine, NestedHostCallsKeepTheirArguments) {
  auto engine = Engine::create(uint64_t(64) << 20);
  ASSERT_TRUE(engine) << engine.error().full();
  EXPECT_EQ(eval_text(**engine,
                      "const pad = new Array(1000).fill(0);\n"
                      "function level(n) {\n"
                      "  const at = { valueOf() { if (n > 0) level(n - 1); return 0 } };\n"
                      "  const got = [0].with(at, 'v' + n, ...pad)[0];\n"
                      "  if (got !== 'v' + n) throw new Error(`level ${n} got ${got}`);\n"
                      "}\n"
                      "level(20); 'kept'"),
            "kept");
}

// A host function whose last reference goes while it runs is finalized then, and its callable
// (with what it captured) lives on until the call ends; the next host function takes its place.
TEST(Engine, AHostFunctionDroppedWhileItRunsFinishesItsCall) {
  auto engine = Engine::create(uint64_t(64) << 20);
  ASSERT_TRUE(engine) << engine.error().full();
  Engine& e = **engine;
  Value fn;
  std::string seen;
  fn = e.own(e.new_host_function(
      [&fn, &seen, text = std::string(100, 'x')](Engine& e, JSValue, std::span<const JSValue>) {
        fn.reset();
        seen = text;
        return e.new_string("done");
      },
      0));
  JSValue raw = fn.get();
  Value r = e.own(e.call(raw, kUndefined, {}));
  EXPECT_EQ(e.to_string(r.get()), "done");
  EXPECT_EQ(seen, std::string(100, 'x'));
  Value next = e.own(e.new_host_function([](Engine& e, JSValue, std::span<const JSValue> args) {
    return e.dup(args[0]);
  }, 1));
  Value one = e.own(e.call(next.get(), kUndefined, std::array<JSValue, 1>{js_int(1)}));
  EXPECT_EQ(e.to_string(one.get()), "1");
}

// At the ceiling the engine has no memory left to build its out-of-memory error: the reserve
// kept back from grows gives it room, whether the script catches the error or not, and again
// after a caught one.
TEST(Engine, ExhaustingTheMemoryWithSmallObjectsIsTheOutOfMemoryError) {
  auto engine = Engine::create(uint64_t(64) << 20);
  ASSERT_TRUE(engine);
  Engine& e = **engine;
  const char* fill =
      "var a = [], i = 0;\n"
      "try { for (;;) a.push({ i: i++, s: 'abcdefgh'.repeat(8) }) } catch (e) { a = null; [e.name, e.message].join() }";
  for (int round = 0; round < 3; ++round) EXPECT_EQ(eval_text(e, fill), "InternalError,out of memory") << round;
  EXPECT_EQ(eval_text(e, "var b = []; for (;;) b.push({ s: 'x'.repeat(64) })"), "threw InternalError: out of memory");
  EXPECT_EQ(eval_text(e, "b = null; 'usable'"), "usable");
}

// The host reads and writes linear memory only inside it: an address the engine hands over that
// lies past the memory ends the script as the engine's own bad access does.
TEST(Engine, HostAccessesOutsideTheMemoryAreTraps) {
  struct Case {
    const char* name;
    std::function<void(Engine&, uint32_t size)> access;
  };
  const Case cases[] = {
      {"load_u32 across the end", [](Engine& e, uint32_t size) { e.load_u32(size - 2); }},
      {"load_u64 across the end", [](Engine& e, uint32_t size) { e.load_u64(size - 4); }},
      {"store_u32 at the end", [](Engine& e, uint32_t size) { e.store_u32(size, 1); }},
      {"store_u64 wrapping around", [](Engine& e, uint32_t) { e.store_u64(0xfffffffcu, 1); }},
      {"a range one byte long", [](Engine& e, uint32_t size) { e.bytes(0, size_t(size) + 1); }},
      {"host-function arguments past the end",
       [](Engine& e, uint32_t size) {
         Value fn = e.own(e.new_host_function([](Engine&, JSValue, std::span<const JSValue>) { return kUndefined; }, 0));
         e.dispatch_call(fn.get(), kUndefined, 2, size - 8);
       }},
  };
  for (const Case& c : cases) {
    auto engine = Engine::create(uint64_t(16) << 20);
    ASSERT_TRUE(engine);
    Engine& e = **engine;
    uint32_t size = Z_qjsZ_memory(e.instance())->size;
    EXPECT_EQ(e.load_u32(size - 4), e.load_u32(size - 4)) << "the last word is inside";
    EXPECT_THROW(c.access(e, size), Trap) << c.name;
    EXPECT_TRUE(e.trapped()) << c.name;
  }
}

// The kernel's estimate of the memory available to a new process (MemAvailable), in KiB.
uint64_t available_kib() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  while (meminfo >> key >> kib) {
    if (key == "MemAvailable:") return kib;
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// Fills the engine's memory up to its ceiling: about 4.1 GiB of the machine's memory, touched page
// by page (some 30 s of CPU time). Large buffers take it most of the way; the last steps are
// smaller than a page, so a grow lands on the ceiling itself.
TEST(Engine, FillingTheMemoryIsTheEnginesOutOfMemoryError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's realloc copies the memory on every grow, holding two of up to 4 GiB at once";
#endif
  constexpr uint64_t kNeededKib = uint64_t(9) << 19;  // 4.5 GiB
  if (available_kib() < kNeededKib) GTEST_SKIP() << "needs about 4.5 GiB of available memory";
  auto engine = Engine::create();
  ASSERT_TRUE(engine);
  Engine& e = **engine;
  const char* fill =
      "var held = [], list = null, caught = 'nothing thrown';\n"
      "for (let size = 1 << 28; size >= 1 << 20; ) {\n"
      "  try { held.push(new ArrayBuffer(size)) } catch (e) { size >>= 1 }\n"
      "}\n"
      "try { for (let n = 0;; n++) list = { next: list, s: 'x'.repeat(16000) + n } }\n"
      "catch (e) { list = null; held = null; caught = e.message }\n"
      "caught";
  Value v = e.own(e.eval(fill, "<fill>", 0));
  ASSERT_FALSE(v.exception());
  EXPECT_EQ(e.to_string(v.get()), "out of memory");
  const wasm_rt_memory_t* mem = Z_qjsZ_memory(e.instance());
  EXPECT_LT(mem->pages, 65536u);
  // Grows stop at the reserve kept for the error, and the refusal opens a step of it.
  EXPECT_GE(mem->pages, 65535u - Engine::oom_reserve_pages(65535) - 16) << "stopped more than a MiB short of the reserve";
  Value again = e.own(e.eval("new ArrayBuffer(1 << 30).byteLength", "<again>", 0));
  ASSERT_FALSE(again.exception());
  EXPECT_EQ(e.to_string(again.get()), "1073741824");
}

}  // namespace
}  // namespace zurno::script
