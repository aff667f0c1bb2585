#pragma once
// The global `std` of a script: its three logging functions, its five modules built on first read,
// the calling shape every host function shares (argument count and conversion, the texts thrown
// when they do not fit) and the queue of host operations behind promise-returning functions.
//
// Everything here runs on the one task that drives the script; host-operation bodies run as
// coroutines on the same executor and touch no engine value: they hand back a `Settle` that the
// job pump runs, with the context, to build the resolved value.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "config/runner_identity.hpp"
#include "error/error.hpp"
#include "script/engine.hpp"

namespace zurno::script {

// Builds the value a finished host operation resolves with; kException after throwing.
using Settle = std::function<JSValue(Engine&)>;
using HostBody = asio::awaitable<Result<Settle>>;

// The context's queue of host operations. Bodies finish in any order; the pump settles their
// promises on its own turn.
class HostOps {
 public:
  explicit HostOps(asio::any_io_executor ex);
  ~HostOps();

  // Starts `body`; the operation owns `resolve` and `reject` until it settles.
  void start(Engine& e, HostBody body, JSValue resolve, JSValue reject);
  // Settles every operation that finished since the last call; true when there was one.
  bool settle_finished(Engine& e);
  size_t pending() const;
  // Waits until an operation finishes (returns at once when one already has).
  asio::awaitable<void> wait();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// The missing-argument error: "Error calling function with {n} argument(s) while {least} where
// expected", thrown as a TypeError; returns kException.
JSValue throw_missing_arguments(Engine& e, size_t given, size_t least);
// The conversion error: "Error converting from js '{kind}' into type '{type}'".
JSValue throw_conversion(Engine& e, JSValue v, std::string_view type);
// A string argument, with no coercion; nullopt after throwing the conversion error.
std::optional<std::string> string_arg(Engine& e, JSValue v);
// An array of strings; nullopt after throwing ("array" for the value, "string" for an element).
std::optional<std::vector<std::string>> string_array_arg(Engine& e, JSValue v);
// The same, left in the engine: sizes are known before the host copies anything.
std::optional<Utf8Ref> string_ref_arg(Engine& e, JSValue v);
std::optional<std::vector<Utf8Ref>> string_array_refs(Engine& e, JSValue v);

// Assigns a host function with `length` least to `obj`; false when it threw.
bool define_fn(Engine& e, JSValue obj, const char* name, int least, HostCallable fn);
// The promise of a host operation running `body` (made only after the arguments converted).
JSValue start_operation(Engine& e, HostBody body);
// Rejections and throws with a message of the host's own: a new `Error` whose message is `text`.
Settle settle_string(std::string text);
Settle settle_undefined();
// Throws the engine's RangeError for text longer than it takes.
Settle settle_too_long();

using ModuleBuilder = std::function<JSValue(Engine&)>;

// Installs `std` on the global object, storing `identity` for std.zurno. Fails with the caught
// error text when the engine throws.
Result<> install_std(Engine& e, std::optional<config::RunnerIdentity> identity);

// The text of std.log's arguments (without the line feed); nullopt after a conversion threw, or
// after throwing the engine's RangeError for a text longer than the engine's limit (sized before
// any piece is copied).
std::optional<std::string> format_log_args(Engine& e, std::span<const JSValue> args);

}  // namespace zurno::script
