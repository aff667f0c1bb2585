#include "script/std_object.hpp"

// g++ 12 misreads asio's coroutine frame allocator in awaitable functions (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstring>
#include <map>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "script/std_fs.hpp"
#include "script/std_path.hpp"
#include "script/std_process.hpp"
#include "script/std_zurno.hpp"

namespace zurno::script {

struct HostOps::State {
  explicit State(asio::any_io_executor ex) : wake(ex) { wake.expires_at(asio::steady_timer::time_point::max()); }
  struct Pending {
    Value resolve;
    Value reject;
  };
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
  asio::post(ex, [ex, weak, id, body = std::make_shared<HostBody>(std::move(body))]() mutable {
    auto st = weak.lock();
    if (!st || !st->alive) return;
    asio::co_spawn(ex, std::move(*body),
                 [weak, id](std::exception_ptr err, Result<Settle> result) {
                   auto st = weak.lock();
                   if (!st || !st->alive) return;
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
                   st->wake.cancel();
                 });
  });
}

bool HostOps::settle_finished(Engine& e) {
  bool any = false;
  while (!st_->finished.empty()) {
    auto [id, result] = std::move(st_->finished.front());
    st_->finished.pop_front();
    auto it = st_->pending.find(id);
    if (it == st_->pending.end()) continue;
    State::Pending p = std::move(it->second);
    st_->pending.erase(it);
    any = true;
    JSValue fn = 0;
    Value arg;
    if (result) {
      JSValue v = (*result)(e);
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
    if (r.exception()) {
      Value ex = e.own(e.take_exception());
      auto text = e.to_string(ex.get());
      std::string line = "promise handle function returned error:" + text.value_or("") + "\n";
      (void)!::write(1, line.data(), line.size());
    }
  }
  return any;
}

size_t HostOps::pending() const { return st_->pending.size(); }

asio::awaitable<void> HostOps::wait() {
  if (!st_->finished.empty()) co_return;
  std::shared_ptr<State> st = st_;
  std::error_code ec;
  co_await st->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

JSValue throw_missing_arguments(Engine& e, size_t given, size_t least) {
  return e.throw_type_error(
      fmt::format("Error calling function with {} argument(s) while {} where expected", given, least));
}

JSValue throw_conversion(Engine& e, JSValue v, std::string_view type) {
  return e.throw_type_error(fmt::format("Error converting from js '{}' into type '{}'", e.kind_name(v), type));
}

std::optional<std::string> string_arg(Engine& e, JSValue v) {
  if (!is_string(v)) {
    throw_conversion(e, v, "string");
    return std::nullopt;
  }
  auto s = e.to_string(v);
  if (!s) return std::nullopt;
  return s;
}

std::optional<std::vector<std::string>> string_array_arg(Engine& e, JSValue v) {
  if (!is_object(v) || !e.is_array(v)) {
    throw_conversion(e, v, "array");
    return std::nullopt;
  }
  auto n = e.length_of(v);
  if (!n) return std::nullopt;
  std::vector<std::string> out;
  for (int64_t i = 0; i < *n; ++i) {
    Value item = e.own(e.get_index(v, uint32_t(i)));
    if (item.exception()) return std::nullopt;
    auto s = string_arg(e, item.get());
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

bool define_fn(Engine& e, JSValue obj, const char* name, int least, HostCallable fn) {
  JSValue f = e.new_host_function(std::move(fn), least);
  if (is_exception(f)) return false;
  return e.set(obj, name, f);
}

JSValue start_operation(Engine& e, HostBody body) {
  auto ops = e.user_data<HostOps>();
  JSValue resolve = kUndefined, reject = kUndefined;
  JSValue promise = e.new_promise(resolve, reject);
  if (is_exception(promise)) return promise;
  ops->start(e, std::move(body), resolve, reject);
  return promise;
}

Settle settle_string(std::string text) {
  return [text = std::move(text)](Engine& e) { return e.new_string(text); };
}

Settle settle_undefined() {
  return [](Engine&) { return kUndefined; };
}

namespace {

// One argument of std.log as text; nullopt after a conversion threw.
std::optional<std::string> log_piece(Engine& e, JSValue v) {
  std::string kind = e.kind_name(v);
  if (kind == "undefined" || kind == "uninitialized") return "undefined";
  if (kind == "string") return e.to_string(v);
  if (kind == "symbol") {
    Value desc = e.own(e.get(v, "description"));
    if (desc.exception()) return std::nullopt;
    std::string text;
    if (tag_of(desc.get()) != kTagUndefined && tag_of(desc.get()) != kTagNull) {
      auto s = e.to_string(desc.get());
      if (!s) return std::nullopt;
      text = *s;
    }
    return "Symbol(" + text + ")";
  }
  if (kind == "array" || kind == "proxy" || kind == "object") {
    Value json = e.own(e.json_stringify(v));
    if (json.exception()) {
      Value dropped = e.own(e.take_exception());
    } else if (tag_of(json.get()) != kTagUndefined) {
      return e.to_string(json.get());
    }
    return e.to_string(v);
  }
  if (kind == "function" || kind == "constructor") {
    Value name = e.own(e.get(v, "name"));
    if (name.exception()) return std::nullopt;
    auto s = e.to_string(name.get());
    if (!s) return std::nullopt;
    if (s->empty()) return "[Function (anonymous)]";
    return "[Function: " + *s + "]";
  }
  if (kind == "exception") {
    auto text = e.to_string(v);
    if (!text) return std::nullopt;
    Value stack = e.own(e.get(v, "stack"));
    if (stack.exception()) return std::nullopt;
    if (tag_of(stack.get()) != kTagUndefined && tag_of(stack.get()) != kTagNull) {
      auto s = e.to_string(stack.get());
      if (!s) return std::nullopt;
      size_t b = s->find_first_not_of(" \t\n\r\f\v");
      size_t end = s->find_last_not_of(" \t\n\r\f\v");
      if (b != std::string::npos) *text += "\n" + s->substr(b, end - b + 1);
    }
    return text;
  }
  return e.to_string(v);
}

JSValue log_fn(Engine& e, JSValue, std::span<const JSValue> args) {
  auto text = format_log_args(e, args);
  if (!text) return kException;
  text->push_back('\n');
  const char* p = text->data();
  size_t left = text->size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= size_t(n);
  }
  return kUndefined;
}

bool define_lazy_module(Engine& e, JSValue std_obj, const char* name, ModuleBuilder builder) {
  std::string key = name;
  HostCallable getter = [key, builder](Engine& e, JSValue receiver, std::span<const JSValue>) -> JSValue {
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
  return e.define(std_obj, name, kUndefined, fn.get(), kUndefined,
                  kPropConfigurable | kPropEnumerable | kPropHasConfigurable | kPropHasEnumerable | kPropHasGet |
                      kPropThrow) >= 0;
}

}  // namespace

std::optional<std::string> format_log_args(Engine& e, std::span<const JSValue> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    auto piece = log_piece(e, args[i]);
    if (!piece) return std::nullopt;
    if (i) out.push_back(' ');
    out += *piece;
  }
  return out;
}

Result<> install_std(Engine& e, std::optional<config::RunnerIdentity> identity) {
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
  for (const auto& [name, builder] : modules) ok = ok && define_lazy_module(e, std_obj.get(), name, builder);
  if (ok) {
    Value global = e.own(e.global());
    ok = e.set(global.get(), "std", e.dup(std_obj.get()));
  }
  if (!ok) {
    Value ex = e.own(e.take_exception());
    return fail(e.to_string(ex.get()).value_or("failed to install std"));
  }
  return {};
}

}  // namespace zurno::script
