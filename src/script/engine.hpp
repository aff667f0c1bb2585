#pragma once
// The JavaScript engine: one instance of QuickJS-ng's WebAssembly build (turned into C by wasm2c
// at build time), the few WASI and host imports it needs, and typed calls into the `JS_*` exports
// the script runner uses. Values are NaN-boxed 64-bit words; pointers are 32-bit offsets into the
// instance's linear memory, which may move whenever the engine runs (never keep a host pointer
// into it across a call).
//
// An `Engine` owns its instance, runtime and context; it is used from one thread only. A trap
// inside the engine (stack exhausted, out-of-bounds access) throws `Trap` out of whichever call
// into the engine hit it; the instance is unusable afterwards: `Value`s drop without freeing and
// the destructor frees only the instance's memory.
//
// Limits: the linear memory stops one page short of 4 GiB, so filling it is the engine's own
// out-of-memory error, and grows stop short of that by a reserve in which the engine can still
// build that error; deep recursion meets the engine's stack check (a catchable RangeError) before
// the shadow stack runs out, and before the count of nested calls that keeps the thread's own
// stack (sized from the room the creating thread has) ends it with a trap; host text longer than
// the engine's longest string is refused before it is copied in; built-ins that would size a new
// block in 32 bits past what fits throw a RangeError instead.
//
// Every host read or write of linear memory goes through `bytes`, which checks the range against
// the memory's size: an address the engine hands over that lies outside it is a trap, never an
// access beside the memory.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/error.hpp"

struct Z_qjs_instance_t;

namespace zurno::script {

using JSValue = uint64_t;
using Ptr = uint32_t;

// Tags of the NaN-boxed words (high 32 bits); anything past `kTagFloat64` is a double.
enum Tag : int32_t {
  kTagBigInt = -9,
  kTagSymbol = -8,
  kTagString = -7,
  kTagStringRope = -6,
  kTagModule = -3,
  kTagFunctionBytecode = -2,
  kTagObject = -1,
  kTagInt = 0,
  kTagBool = 1,
  kTagNull = 2,
  kTagUndefined = 3,
  kTagUninitialized = 4,
  kTagCatchOffset = 5,
  kTagException = 6,
  kTagShortBigInt = 7,
  kTagFloat64 = 8,
};

constexpr JSValue make_value(int32_t tag, uint32_t payload) { return (uint64_t(uint32_t(tag)) << 32) | payload; }
constexpr int32_t tag_of(JSValue v) { return int32_t(v >> 32); }
constexpr bool is_float_tag(int32_t tag) { return uint32_t(tag - kTagBigInt) >= uint32_t(kTagFloat64 - kTagBigInt); }
constexpr JSValue kUndefined = make_value(kTagUndefined, 0);
constexpr JSValue kNull = make_value(kTagNull, 0);
constexpr JSValue kException = make_value(kTagException, 0);
constexpr JSValue js_bool(bool b) { return make_value(kTagBool, b ? 1 : 0); }
constexpr JSValue js_int(int32_t i) { return make_value(kTagInt, uint32_t(i)); }
JSValue js_float(double d);
// An integer when it fits in 32 signed bits, else a double.
JSValue js_number(double d);
double float_of(JSValue v);
inline bool is_exception(JSValue v) { return tag_of(v) == kTagException; }
inline bool is_object(JSValue v) { return tag_of(v) == kTagObject; }
inline bool is_string(JSValue v) { return tag_of(v) == kTagString || tag_of(v) == kTagStringRope; }

// JS_DefineProperty flags.
inline constexpr int kPropConfigurable = 1 << 0;
inline constexpr int kPropWritable = 1 << 1;
inline constexpr int kPropEnumerable = 1 << 2;
inline constexpr int kPropHasConfigurable = 1 << 8;
inline constexpr int kPropHasEnumerable = 1 << 10;
inline constexpr int kPropHasGet = 1 << 11;
inline constexpr int kPropHasValue = 1 << 13;
inline constexpr int kPropThrow = 1 << 14;

enum class PromiseState { NotAPromise = -1, Pending = 0, Fulfilled = 1, Rejected = 2 };

// A trap of the WebAssembly runtime; `what()` is its reason ("Call stack exhausted").
struct Trap {
  int code;
  std::string reason() const;
};

class Engine;
class Utf8Ref;

// An owned engine value: freed when dropped (unless the engine trapped).
class Value {
 public:
  Value() = default;
  Value(Engine& e, JSValue v) : e_(&e), v_(v) {}
  Value(Value&& o) noexcept : e_(o.e_), v_(o.v_) { o.e_ = nullptr; }
  Value& operator=(Value&& o) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { reset(); }

  JSValue get() const { return v_; }
  // Hands ownership to the caller (for a call that consumes its argument).
  JSValue release() {
    e_ = nullptr;
    return v_;
  }
  bool exception() const { return is_exception(v_); }
  void reset();

 private:
  Engine* e_ = nullptr;
  JSValue v_ = kUndefined;
};

// What a host function object runs: the receiver and arguments are borrowed; the result is owned
// (kException after throwing in the context).
using HostCallable = std::function<JSValue(Engine&, JSValue this_val, std::span<const JSValue> args)>;

class Engine {
 public:
  // The linear memory's ceiling: one page short of 4 GiB (the runtime sizes memory in 32 bits).
  static constexpr uint64_t kPageSize = 65536;
  static constexpr uint64_t kMaxMemory = 65535 * kPageSize;

  // Instantiates the module, creates the runtime (dump flags 0), registers the host-function class
  // and creates the context, whose built-ins that size blocks in 32 bits are guarded. `memory` is
  // the linear memory's ceiling in bytes (whole pages, at most kMaxMemory): a smaller engine for
  // tests and fuzzing. Fails with the engine's message.
  static Result<std::unique_ptr<Engine>> create(uint64_t memory = kMaxMemory);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool trapped() const;

  // The engine's longest string, in UTF-16 units; host text is held to it in bytes.
  static constexpr size_t kMaxStringLength = (size_t(1) << 30) - 1;

  // The pages kept back from grows for the out-of-memory error, for a ceiling of `pages`: enough
  // for some 250 exhaustions in a large engine and 16 in a small one (see grow_memory).
  static constexpr uint32_t oom_reserve_pages(uint32_t pages) { return std::max(pages / 64, std::min(64u, pages / 4)); }

  // The `n` bytes at `p` in linear memory, valid until the next call into the engine (which may
  // move the memory). A range outside the memory is a trap: `Trap` is thrown and the engine is
  // unusable, as after a bad access of its own.
  std::span<uint8_t> bytes(Ptr p, size_t n);

  // Memory. `alloc` throws std::bad_alloc when the engine cannot hold `n` bytes.
  Ptr alloc(size_t n);
  void free_mem(Ptr p);
  // A NUL-terminated copy of `s` in linear memory (freed by the caller with free_mem).
  Ptr copy_in(std::string_view s);
  uint32_t load_u32(Ptr p);
  uint64_t load_u64(Ptr p);
  void store_u32(Ptr p, uint32_t v);
  void store_u64(Ptr p, uint64_t v);

  // Values.
  Value own(JSValue v) { return Value(*this, v); }
  JSValue dup(JSValue v);
  void free_value(JSValue v);
  // Text longer than kMaxStringLength is refused with the engine's own error (throw_too_long).
  JSValue new_string(std::string_view s);
  JSValue new_object();
  JSValue new_array();
  // A function object of the host-function class: prototype Function.prototype, own `length`.
  JSValue new_host_function(HostCallable fn, int length);
  // The UTF-8 text of a string conversion; nullopt when it threw.
  std::optional<std::string> to_string(JSValue v);
  // The same text left where the engine keeps it, so that its size is known before the host
  // copies anything; nullopt when the conversion threw.
  std::optional<Utf8Ref> to_utf8(JSValue v);
  // The longest host text taken, in bytes: kMaxStringLength, unless a test lowers it to meet the
  // limit with small data.
  size_t max_string_length() const { return max_string_length_; }
  void set_max_string_length_for_testing(size_t n) { max_string_length_ = n; }
  JSValue to_string_value(JSValue v);
  JSValue to_object(JSValue v);
  JSValue json_stringify(JSValue v);
  std::optional<double> to_float64(JSValue v);

  // Properties.
  JSValue get(JSValue obj, const char* name);
  JSValue get_index(JSValue obj, uint32_t i);
  // Ordinary assignment; consumes `v`. False when it threw, or when `v` is kException (making the
  // value threw).
  bool set(JSValue obj, const char* name, JSValue v);
  bool set_index(JSValue obj, uint32_t i, JSValue v);
  bool set_int64(JSValue obj, int64_t i, JSValue v);
  int has(JSValue obj, const char* name);
  // JS_DefineProperty; consumes none of the values. -1 when it threw.
  int define(JSValue obj, const char* name, JSValue value, JSValue getter, JSValue setter, int flags);
  std::optional<int64_t> length_of(JSValue obj);
  // The length of an array (is_plain_array): read without a conversion.
  int64_t array_length(JSValue array);
  JSValue global();

  // Kinds.
  bool is_array(JSValue v);
  bool is_function(JSValue v);
  bool is_constructor(JSValue v);
  bool is_promise(JSValue v);
  bool is_error(JSValue v);
  bool is_proxy(JSValue v);
  // An Array object itself, not a proxy of one: its `length` is an own data property, so reading
  // it runs nothing.
  bool is_plain_array(JSValue v);
  bool is_uncatchable(JSValue v);
  // The kind name of a value ("int", "object", ...).
  std::string kind_name(JSValue v);

  // Exceptions.
  JSValue throw_value(JSValue v);  // consumes v; returns kException
  JSValue take_exception();
  bool has_exception();
  JSValue throw_type_error(std::string_view message);
  JSValue throw_range_error(std::string_view message);
  // The engine's error for a string longer than it holds: RangeError "invalid string length".
  JSValue throw_too_long();
  // A new `Error` whose message is `message`, thrown; returns kException.
  JSValue throw_plain_error(std::string_view message);

  // Evaluation. A source longer than kMaxStringLength is refused as new_string refuses text.
  JSValue eval(std::string_view source, const std::string& name, int flags);
  JSValue eval_function(JSValue compiled);  // consumes
  JSValue module_namespace(Ptr module_def);
  JSValue call(JSValue fn, JSValue this_val, std::span<const JSValue> args);
  PromiseState promise_state(JSValue v);
  JSValue promise_result(JSValue v);
  // Resolve and reject functions of a new promise; returns the promise.
  JSValue new_promise(JSValue& resolve, JSValue& reject);
  // 1 a job ran, 0 none pending, -1 a job ended with an exception (left in its context).
  int execute_pending_job();

  // Asked every so often while the engine runs: true ends the running script with the engine's
  // uncatchable "interrupted" error (the fuzzer bounds each input's work with it). None is set by
  // default.
  void set_interrupt(std::function<bool()> interrupted);
  bool interrupted() { return interrupted_ && interrupted_(); }

  // Host-side data kept with the context (the runner identity for std.zurno).
  template <class T>
  void set_user_data(std::shared_ptr<T> v) {
    user_data_[typeid(T).name()] = std::move(v);
  }
  template <class T>
  std::shared_ptr<T> user_data() const {
    auto it = user_data_.find(typeid(T).name());
    return it == user_data_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Internal: the imports and table entries call back through these.
  Z_qjs_instance_t* instance() { return inst_.get(); }
  JSValue dispatch_call(JSValue func_obj, JSValue this_val, uint32_t argc, Ptr argv);
  void finalize_host_function(JSValue obj);
  // The runtime's memory.grow: refused past the reserve's edge, which each refusal moves up by a
  // step, so that the engine's out-of-memory error that follows has memory to be built in.
  uint32_t grow_memory(uint32_t delta);

 private:
  Engine();
  Result<> init(uint64_t memory);
  Result<> set_stack_limit();
  void set_call_depth_cap();
  Result<> guard_builtins();
  using ThrowFn = JSValue (*)(Z_qjs_instance_t*, uint32_t, uint32_t, uint32_t);
  class Scratch;
  JSValue throw_formatted(ThrowFn fn, std::string_view message);

  struct InstanceDeleter {
    void operator()(Z_qjs_instance_t* p) const;
  };
  std::unique_ptr<Z_qjs_instance_t, InstanceDeleter> inst_;
  std::unique_ptr<struct ImportState> imports_;
  uint32_t rt_ = 0;
  uint32_t ctx_ = 0;
  uint32_t host_class_ = 0;
  uint32_t array_class_ = 0;
  uint32_t length_atom_ = 0;
  // Linear memory for the out-parameters and argument arrays of calls into the engine, taken and
  // given back in the order the calls nest (see Scratch): hot calls need no allocation.
  Ptr scratch_ = 0;
  uint32_t scratch_used_ = 0;
  // Host functions' callables by id - 1 (the id is the function object's opaque); a finalized
  // function's slot is empty and its id free for the next.
  std::vector<std::shared_ptr<const HostCallable>> callables_;
  std::vector<uint32_t> free_callable_ids_;
  // Host functions running now, and the callables finalized meanwhile (see dispatch_call).
  uint32_t running_calls_ = 0;
  std::vector<std::shared_ptr<const HostCallable>> dropped_callables_;
  std::unordered_map<std::string, std::shared_ptr<void>> user_data_;
  // The built-ins the guards call, kept alive until the context goes.
  std::vector<Value> guarded_;
  std::function<bool()> interrupted_;
  uint32_t ceiling_pages_ = 0;
  uint32_t grow_edge_pages_ = 0;  // grows past this are refused (see grow_memory)
  size_t max_string_length_ = kMaxStringLength;
  friend class Utf8Ref;
};

// The UTF-8 of a string conversion in linear memory: an ASCII string's own bytes (held by a
// reference), else the engine's converted copy; released when dropped (unless the engine trapped).
// The memory moves on any call into the engine: `text()` holds only until the next call, and a
// range outside the memory traps.
class Utf8Ref {
 public:
  Utf8Ref(Utf8Ref&& o) noexcept : e_(o.e_), at_(o.at_), size_(o.size_) { o.e_ = nullptr; }
  Utf8Ref& operator=(Utf8Ref&& o) noexcept;
  Utf8Ref(const Utf8Ref&) = delete;
  Utf8Ref& operator=(const Utf8Ref&) = delete;
  ~Utf8Ref() { reset(); }

  size_t size() const { return size_; }
  std::string_view text() const;

 private:
  friend class Engine;
  Utf8Ref(Engine& e, Ptr at, uint32_t size) : e_(&e), at_(at), size_(size) {}
  void reset();

  Engine* e_ = nullptr;
  Ptr at_ = 0;
  uint32_t size_ = 0;
};

}  // namespace zurno::script
