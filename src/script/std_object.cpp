/*
 * Runs host operations as asio coroutines behind script promises and provides the std object's
 * helpers. start_operation makes a promise and hands its resolve and reject, with a HostBody, to
 * HostOps::start, which keeps them under a fresh id and posts the body to the executor; the body's
 * completion queues its result in `finished` and cancels the wake timer. wait() returns once a
 * completion is queued, and settle_finished then builds each Settle's value on the engine and
 * calls resolve or reject. Completions hold the shared state only weakly, so one arriving after
 * HostOps is gone does nothing. The rest converts arguments, formats std.log text and installs std
 * with lazily built modules.
 */
#include "script/std_object.hpp"

// g++ 12 misreads asio's coroutine frame allocator in awaitable functions (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstring>
#include <map>

#include <sys/uio.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "script/host_text.hpp"
#include "script/std_fs.hpp"
#include "script/std_path.hpp"
#include "script/std_process.hpp"
#include "script/std_zurno.hpp"

namespace zurno::script {

struct HostOps::State {
  // The deadline never passes, so a wait on this timer ends only when a completion cancels it; the
  // deadline is never reset, so each later wait blocks again.
  explicit State(asio::any_io_executor ex) : wake(ex) { wake.expires_at(asio::steady_timer::time_point::max()); }
  struct Pending {
    Value resolve;
    Value reject;
  };
  // Completions may arrive in any order, so each entry is found by id; the owned resolve and
  // reject stay alive until the promise is settled.
  std::map<uint64_t, Pending> pending;
  std::deque<std::pair<uint64_t, Result<Settle>>> finished;
  asio::steady_timer wake;
  uint64_t next = 1;
  bool alive = true;
};

HostOps::HostOps(asio::any_io_executor ex) : st_(std::make_shared<State>(ex)) {}

HostOps::~HostOps() {
  // Operations still running are abandoned: their completions find the state dead.
  st_->alive = false;
  // Clearing these drops every queued result and every promise's functions without settling them.
  st_->pending.clear();
  st_->finished.clear();
}

void HostOps::start(Engine& e, HostBody body, JSValue resolve, JSValue reject) {
  uint64_t id = st_->next++;
  st_->pending.emplace(id, State::Pending{e.own(resolve), e.own(reject)});
  std::weak_ptr<State> weak = st_;
  // Started from the loop, not inside the call: the body first runs when the pump yields, and an
  // operation still queued when the run ends never starts.
  auto ex = st_->wake.get_executor();
  // The body is held by a shared_ptr inside the posted handler and moved into co_spawn once.
  asio::post(ex, [ex, weak, id, body = std::make_shared<HostBody>(std::move(body))]() mutable {
    auto st = weak.lock();
    // If HostOps was destroyed before the loop ran this handler, the body is dropped without
    // starting.
    if (!st || !st->alive) return;
    asio::co_spawn(ex, std::move(*body),
                 [weak, id](std::exception_ptr err, Result<Settle> result) {
                   auto st = weak.lock();
                   if (!st || !st->alive) return;
                   // An exception out of the body becomes an ordinary failure with its what()
                   // text, so the promise rejects instead of the exception reaching the loop.
                   if (err) {
                     try {
                       std::rethrow_exception(err);
                     } catch (const std::exception& ex) {
                       result = fail(ex.what());
                     } catch (...) {
                       result = fail("background task failed");
                     }
                   }
                   st->finished.emplace_back(id, std::move(result));
                   // Cancelling wakes a wait() in progress; with none in progress, the queued
                   // entry is what wait() checks first.
                   st->wake.cancel();
                 });
  });
}

bool HostOps::settle_finished(Engine& e) {
  bool any = false;
  while (!st_->finished.empty()) {
    // Results are taken in completion order; one whose id is no longer pending is skipped.
    auto [id, result] = std::move(st_->finished.front());
    st_->finished.pop_front();
    auto it = st_->pending.find(id);
    if (it == st_->pending.end()) continue;
    // Moved out and erased before the call into the script, so the entry is already gone if the
    // callback starts new operations, while its functions stay owned through the call.
    State::Pending p = std::move(it->second);
    st_->pending.erase(it);
    any = true;
    JSValue fn = 0;
    Value arg;
    if (result) {
      JSValue v = (*result)(e);
      // A Settle that throws, such as settle_too_long's, rejects with the thrown value; a failed
      // Result rejects with a plain Error made from its message.
      if (is_exception(v)) {
        arg = e.own(e.take_exception());
        fn = p.reject.get();
      } else {
        arg = e.own(v);
        fn = p.resolve.get();
      }
    } else {
      e.throw_plain_error(result.error().message());
      arg = e.own(e.take_exception());
      fn = p.reject.get();
    }
    JSValue a = arg.get();
    Value r = e.own(e.call(fn, kUndefined, std::span(&a, 1)));
    // An exception from resolve or reject cannot reach any caller; its text is written to standard
    // output and the queue goes on.
    if (r.exception()) {
      Value ex = e.own(e.take_exception());
      auto text = e.to_string(ex.get());
      std::string line = "promise handle function returned error:" + text.value_or("") + "\n";
      (void)!::write(1, line.data(), line.size());
    }
  }
  // True when at least one promise was settled in this pass.
  return any;
}

// Counts operations whose promise is not yet settled, including those whose result waits in
// `finished`.
size_t HostOps::pending() const { return st_->pending.size(); }

asio::awaitable<void> HostOps::wait() {
  // A completion queued before this call already cancelled the timer, so without this check its
  // wake-up would be missed.
  if (!st_->finished.empty()) co_return;
  // The local copy keeps the timer alive through the suspension even if HostOps is destroyed
  // meanwhile.
  std::shared_ptr<State> st = st_;
  std::error_code ec;
  // The cancel that wakes the wait completes it with an error; redirect_error keeps that in `ec`
  // instead of throwing.
  co_await st->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

JSValue throw_missing_arguments(Engine& e, size_t given, size_t least) {
  return e.throw_type_error(
      fmt::format("Error calling function with {} argument(s) while {} where expected", given, least));
}

JSValue throw_conversion(Engine& e, JSValue v, std::string_view type) {
  return e.throw_type_error(fmt::format("Error converting from js '{}' into type '{}'", e.kind_name(v), type));
}

std::optional<Utf8Ref> string_ref_arg(Engine& e, JSValue v) {
  // Only real strings are accepted: numbers and other values are not converted but throw.
  if (!is_string(v)) {
    throw_conversion(e, v, "string");
    return std::nullopt;
  }
  return e.to_utf8(v);
}

std::optional<std::string> string_arg(Engine& e, JSValue v) {
  auto ref = string_ref_arg(e, v);
  if (!ref) return std::nullopt;
  return std::string(ref->text());
}

std::optional<std::vector<Utf8Ref>> string_array_refs(Engine& e, JSValue v) {
  // The value must be an array; each element must then be a string, and the first failure stops
  // the whole conversion with its exception pending.
  if (!is_object(v) || !e.is_array(v)) {
    throw_conversion(e, v, "array");
    return std::nullopt;
  }
  auto n = e.length_of(v);
  if (!n) return std::nullopt;
  std::vector<Utf8Ref> out;
  for (int64_t i = 0; i < *n; ++i) {
    Value item = e.own(e.get_index(v, uint32_t(i)));
    if (item.exception()) return std::nullopt;
    auto s = string_ref_arg(e, item.get());
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// Copies each text out of the engine into strings of their own.
std::optional<std::vector<std::string>> string_array_arg(Engine& e, JSValue v) {
  auto refs = string_array_refs(e, v);
  if (!refs) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(refs->size());
  for (const Utf8Ref& r : *refs) out.emplace_back(r.text());
  return out;
}

// `least` is the function's declared length; a failed creation or set returns false with the
// exception pending.
bool define_fn(Engine& e, JSValue obj, const char* name, int least, HostCallable fn) {
  JSValue f = e.new_host_function(std::move(fn), least);
  if (is_exception(f)) return false;
  return e.set(obj, name, f);
}

JSValue start_operation(Engine& e, HostBody body) {
  // The engine's HostOps, reached as its user data, receives the operation.
  auto ops = e.user_data<HostOps>();
  JSValue resolve = kUndefined, reject = kUndefined;
  JSValue promise = e.new_promise(resolve, reject);
  // When no promise can be made, the body is dropped unstarted and the exception returned.
  if (is_exception(promise)) return promise;
  ops->start(e, std::move(body), resolve, reject);
  return promise;
}

// A Settle builds its value only when settle_finished runs it on the engine; this one moves the
// text into the closure.
Settle settle_string(std::string text) {
  return [text = std::move(text)](Engine& e) { return e.new_string(text); };
}

Settle settle_undefined() {
  return [](Engine&) { return kUndefined; };
}

// Its value is the exception throw_too_long raises, which settle_finished turns into a rejection.
Settle settle_too_long() {
  return [](Engine& e) { return e.throw_too_long(); };
}

namespace {

// A piece of std.log's text: host text, or a range of a string's UTF-8 left in the engine.
struct LogPiece {
  // Host pieces own their text; borrowed ones hold the engine's UTF-8 and a [from, to) range of
  // it, npos meaning to the end.
  explicit LogPiece(std::string_view s) : host(s) {}
  LogPiece(Utf8Ref r, size_t from, size_t to) : ref(std::move(r)), from(from), to(to) {}

  std::string host;
  std::optional<Utf8Ref> ref;
  size_t from = 0;
  size_t to = std::string_view::npos;

  // Valid until the next call into the engine.
  std::string_view text() const { return ref ? ref->text().substr(from, to - from) : std::string_view(host); }
};

// Appends the pieces of one argument of std.log; false after a conversion threw.
bool log_pieces(Engine& e, JSValue v, std::vector<LogPiece>& out) {
  auto host = [&](std::string_view s) {
    out.emplace_back(s);
    return true;
  };
  auto borrowed = [&](std::optional<Utf8Ref> ref, size_t from = 0, size_t to = std::string_view::npos) {
    if (!ref) return false;
    out.emplace_back(std::move(*ref), from, to);
    return true;
  };
  // Chosen by the engine's kind name. For a function named f this gives the pieces "[Function: ",
  // "f" and "]"; for a symbol without a description, "Symbol(" and ")".
  std::string kind = e.kind_name(v);
  if (kind == "undefined" || kind == "uninitialized") return host("undefined");
  if (kind == "string") return borrowed(e.to_utf8(v));
  if (kind == "symbol") {
    Value desc = e.own(e.get(v, "description"));
    if (desc.exception()) return false;
    host("Symbol(");
    if (tag_of(desc.get()) != kTagUndefined && tag_of(desc.get()) != kTagNull && !borrowed(e.to_utf8(desc.get())))
      return false;
    return host(")");
  }
  if (kind == "array" || kind == "proxy" || kind == "object") {
    // Objects, arrays and proxies print as JSON; when stringify throws, its exception is dropped,
    // and then or when it gives undefined the value's own string form is used.
    Value json = e.own(e.json_stringify(v));
    if (json.exception()) {
      Value dropped = e.own(e.take_exception());
    } else if (tag_of(json.get()) != kTagUndefined) {
      return borrowed(e.to_utf8(json.get()));
    }
    return borrowed(e.to_utf8(v));
  }
  if (kind == "function" || kind == "constructor") {
    Value name = e.own(e.get(v, "name"));
    if (name.exception()) return false;
    auto s = e.to_utf8(name.get());
    if (!s) return false;
    if (s->size() == 0) return host("[Function (anonymous)]");
    return host("[Function: ") && borrowed(std::move(s)) && host("]");
  }
  if (kind == "exception") {
    if (!borrowed(e.to_utf8(v))) return false;
    Value stack = e.own(e.get(v, "stack"));
    if (stack.exception()) return false;
    if (tag_of(stack.get()) != kTagUndefined && tag_of(stack.get()) != kTagNull) {
      auto s = e.to_utf8(stack.get());
      if (!s) return false;
      constexpr std::string_view kSpace = " \t\n\r\f\v";
      std::string_view t = s->text();
      size_t b = t.find_first_not_of(kSpace);
      // The stack follows on its own line, trimmed of surrounding whitespace: "  at f\n" becomes
      // "at f"; a stack of only whitespace adds nothing.
      if (b != std::string_view::npos) return host("\n") && borrowed(std::move(s), b, t.find_last_not_of(kSpace) + 1);
    }
    return true;
  }
  return borrowed(e.to_utf8(v));
}

// Writes `text` and a line feed to `fd`, in one call where it takes both; stops at an error.
void write_line(int fd, std::string_view text) {
  // The iovecs are advanced past what each writev took. For a 10-byte text and a return of 6, the
  // first part shrinks to its last 4 bytes; a return of 11 finishes both parts.
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>("\n"), 1}};
  iovec* left = parts;
  int count = 2;
  while (count > 0) {
    ssize_t n = ::writev(fd, left, count);
    if (n < 0 && errno == EINTR) continue;
    // A zero return or an error other than EINTR ends the write silently; std.log does not fail
    // for its output.
    if (n <= 0) return;
    size_t done = size_t(n);
    for (; count > 0 && done >= left->iov_len; ++left, --count) done -= left->iov_len;
    if (count > 0) {
      left->iov_base = static_cast<char*>(left->iov_base) + done;
      left->iov_len -= done;
    }
  }
}

JSValue log_fn(Engine& e, JSValue, std::span<const JSValue> args) {
  auto text = format_log_args(e, args);
  if (!text) return kException;
  // log, warn and error all use this function, so each writes to standard error.
  write_line(2, *text);
  return kUndefined;
}

bool define_lazy_module(Engine& e, JSValue std_obj, const char* name, ModuleBuilder builder) {
  std::string key = name;
  // The getter builds the module on first access and defines it as a plain value on the receiver,
  // replacing the getter there, so the builder runs once for that object.
  HostCallable getter = [key, builder](Engine& e, JSValue receiver, std::span<const JSValue>) -> JSValue {
    // The getter can be called with any receiver; a non-object throws.
    if (!is_object(receiver)) return throw_conversion(e, receiver, "object");
    JSValue module = builder(e);
    if (is_exception(module)) return module;
    Value owned = e.own(module);
    if (e.define(receiver, key.c_str(), module, kUndefined, kUndefined, kPropHasValue | kPropThrow) < 0)
      return kException;
    return e.dup(owned.get());
  };
  Value fn = e.own(e.new_host_function(std::move(getter), 0));
  if (fn.exception()) return false;
  // Configurable, so the getter's own define can later replace it, and enumerable.
  return e.define(std_obj, name, kUndefined, fn.get(), kUndefined,
                  kPropConfigurable | kPropEnumerable | kPropHasConfigurable | kPropHasEnumerable | kPropHasGet |
                      kPropThrow) >= 0;
}

}  // namespace

std::optional<std::string> format_log_args(Engine& e, std::span<const JSValue> args) {
  std::vector<LogPiece> pieces;
  for (size_t i = 0; i < args.size(); ++i) {
    // Arguments are joined by single spaces: log("a", 1) gives the pieces "a", " " and "1".
    if (i) pieces.emplace_back(" ");
    if (!log_pieces(e, args[i], pieces)) return std::nullopt;
  }
  // Nothing calls into the engine from here to the copy: the borrowed texts stay where they are.
  std::vector<std::string_view> texts;
  texts.reserve(pieces.size());
  for (const LogPiece& p : pieces) texts.push_back(p.text());
  // The total is checked before anything is copied; too long a text throws the engine's too-long
  // error.
  if (total_size(texts) > e.max_string_length()) {
    e.throw_too_long();
    return std::nullopt;
  }
  return concat(texts);
}

Result<> install_std(Engine& e, std::optional<config::RunnerIdentity> identity) {
  // The identity, when given, is stored as the engine's user data.
  if (identity) e.set_user_data(std::make_shared<config::RunnerIdentity>(std::move(*identity)));
  Value std_obj = e.own(e.new_object());
  bool ok = !std_obj.exception();
  for (const char* name : {"log", "warn", "error"})
    ok = ok && define_fn(e, std_obj.get(), name, 0, log_fn);
  const std::pair<const char*, ModuleBuilder> modules[] = {
      {"fs", build_fs_module},
      {"path", build_path_module},
      {"env", build_env_module},
      {"zurno", build_zurno_module},
      {"process", build_process_module},
  };
  // `ok` short-circuits, so after the first failure nothing more is defined and the pending
  // exception is still that failure's.
  for (const auto& [name, builder] : modules) ok = ok && define_lazy_module(e, std_obj.get(), name, builder);
  if (ok) {
    Value global = e.own(e.global());
    // std becomes a global only when all its members were defined.
    ok = e.set(global.get(), "std", e.dup(std_obj.get()));
  }
  if (!ok) {
    Value ex = e.own(e.take_exception());
    // Any failure is returned as the pending exception's text, or a fixed text when that has none.
    return fail(e.to_string(ex.get()).value_or("failed to install std"));
  }
  return {};
}

}  // namespace zurno::script
