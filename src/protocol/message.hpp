#pragma once
// Control messages: the JSON records one `Ctl` frame carries (`CtlMsg`), the error object with its
// codes, a task's state as the wire carries it, and the runner's side of the hello exchange.
//
// Writing: compact JSON, `type` first, members in declared order, optional members left out.
// Reading: members not listed are ignored, a repeated member (refused by the strict parser), a
// missing required member or a member of the wrong type makes the record undecodable; `null`
// reads as absent; unsigned fields take only non-negative integers of their width.
// Values only; no thread affinity.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "json/strict_json.hpp"
#include "kernel/task_state.hpp"

namespace zurno::protocol {

using Json = json::Json;

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr std::string_view kVersion = "0.10.1";
inline constexpr std::string_view kApp = "zurno 0.10.1";

// Error codes of responses and byes; they never change meaning.
namespace code {
inline constexpr std::string_view kUnknownMethod = "unknown_method";
inline constexpr std::string_view kInvalidParams = "invalid_params";
inline constexpr std::string_view kNoMatch = "no_match";
inline constexpr std::string_view kAmbiguous = "ambiguous";
inline constexpr std::string_view kBadTarget = "bad_target";
inline constexpr std::string_view kPathTaken = "path_taken";
inline constexpr std::string_view kNoScreen = "no_screen";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kUnsupportedProtocol = "unsupported_protocol";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kBusy = "busy";
}  // namespace code

// Bye codes sent by a runner.
namespace bye_code {
inline constexpr std::string_view kUnsupportedProtocol = "unsupported_protocol";
inline constexpr std::string_view kQuit = "quit";
inline constexpr std::string_view kTaskExited = "task_exited";
}  // namespace bye_code

struct RpcError {
  std::string code;
  std::string message;

  static RpcError make(std::string_view code, std::string message);
  static RpcError from_strs(std::string_view code, std::string_view message);
  static RpcError internal(std::string message);
  // Code `bad_target` with the target error's text.
  static RpcError bad_target(std::string target_error);

  // The message, or the code when the message is empty.
  std::string text() const;

  Json to_json() const;
  static Result<RpcError> from_value(const Json& value);
  bool operator==(const RpcError&) const = default;
};

// A task's state on the wire. `backoff`, `done` and `exited` carry how the last run ended.
struct RpcState {
  std::string state;  // "idle", "starting", ... "exited"
  std::optional<int32_t> exit_code;
  std::optional<int32_t> signal;
  std::optional<std::string> reason;  // "ready_timeout"

  static RpcState from_task_state(const kernel::TaskState& state);
  // Writes `state`, then `exit_code`, `signal` and `reason` when present, into `object`.
  void write_into(Json& object) const;
  // Reads the state members of an object (other members ignored).
  static Result<RpcState> from_flat(const Json& object);
  bool operator==(const RpcState&) const = default;
};

struct Hello {
  uint32_t protocol = kProtocolVersion;
  std::string version;
  std::string app;
  std::vector<std::string> features;

  // This program's hello: protocol 1, version "0.10.1", app "zurno 0.10.1", no features.
  static Hello current();
  bool operator==(const Hello&) const = default;
};

struct RpcRequest;

struct Request {
  uint64_t id = 0;
  std::string method;
  Json params;  // null: absent (not written)

  // The method and params of a typed request; empty params become null. The caller sets `id`.
  static Request from_rpc(const RpcRequest& request);
  bool operator==(const Request&) const = default;
};

struct Response {
  uint64_t id = 0;
  std::optional<Json> result;  // a JSON null result reads as absent
  std::optional<RpcError> error;

  static Response ok(uint64_t id, Json result);
  static Response fail(uint64_t id, RpcError error);
  bool operator==(const Response&) const = default;
};

// Event names an attached client sends.
namespace event_name {
inline constexpr std::string_view kInput = "input";
inline constexpr std::string_view kScreen = "screen";
}  // namespace event_name

struct Event {
  std::string name;
  Json params;  // null: absent (not written)
  bool operator==(const Event&) const = default;
};

struct Bye {
  std::string code;
  std::string message;  // written only when not empty
  std::optional<RpcState> state;
  std::optional<std::string> screen;

  // "{message} ({code})", or the code alone when the message is empty.
  std::string reason_text() const;
  bool operator==(const Bye&) const = default;
};

using CtlMsg = std::variant<Hello, Request, Response, Event, Bye>;

// The message as compact JSON.
Json to_json(const CtlMsg& message);
// Serialized compact JSON text; fails only on text that is not valid UTF-8.
Result<std::string> encode_ctl(const CtlMsg& message);

// How a JSON value failed to decode as a `CtlMsg`.
struct DecodeError {
  enum class Kind {
    UnknownType,  // an object whose `type` is a string naming no message: skipped by readers
    Malformed,
  };
  Kind kind = Kind::Malformed;
  std::string message;
};
std::expected<CtlMsg, DecodeError> decode_ctl(const Json& value);
// The same, moving large members (params, results) out of `value` when it decodes; a value that
// does not decode is left as it was.
std::expected<CtlMsg, DecodeError> decode_ctl(Json&& value);

// The debug form: "Response(Response { id: 1, result: Some({...}), error: None })".
std::string debug_form(const CtlMsg& message);
std::string_view type_name(const CtlMsg& message);  // "hello", "request", ...

// The runner's answer to a client's hello: `Hello::current()` when the client speaks protocol 1,
// else the `Bye` to send before closing.
std::variant<Hello, Bye> check_client_hello(const Hello& client);

}  // namespace zurno::protocol
