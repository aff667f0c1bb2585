#include "script/engine.hpp"

#include <sys/mman.h>

#include <fstream>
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
  EXPECT_GE(mem->pages, 65536u - 16) << "stopped more than a MiB short of 4 GiB";
  Value again = e.own(e.eval("new ArrayBuffer(1 << 30).byteLength", "<again>", 0));
  ASSERT_FALSE(again.exception());
  EXPECT_EQ(e.to_string(again.get()), "1073741824");
}

}  // namespace
}  // namespace zurno::script
