/*
 * Encodes and decodes the control messages carried as JSON records. Decoding dispatches on the
 * string `type` member to one reader per message kind. Each reader pulls members through the
 * shared required, optional and with_default readers, and as_msg turns any failure into a
 * Malformed DecodeError, while an unrecognized type string yields UnknownType. Encoding builds the
 * text directly with ObjectText, writing `type` first and then each present member, and to_json
 * parses that text back. kTypes is indexed by the CtlMsg variant index, so its order must match
 * the variant's alternatives.
 */
#include "protocol/message.hpp"

#include <array>

#include <fmt/format.h>

#include "protocol/record_read.hpp"

namespace zurno::protocol {

using detail::optional;
using detail::required;
using detail::with_default;

namespace {

// type_name indexes this by message.index(), so the order must follow CtlMsg: hello 0, request 1,
// response 2, event 3, bye 4.
constexpr std::array<std::string_view, 5> kTypes = {"hello", "request", "response", "event", "bye"};

// nlohmann prefixes its messages with "[json.exception.type_error.316] "; users need the reason.
std::string strip_json_prefix(std::string what) {
  // Keeps the text after the first "] " only when the prefix is present; any other text is
  // returned unchanged.
  if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
    return what.substr(pos + 2);
  return what;
}

// Renders a present value as Some(...) and an absent one as None.
std::string opt_debug(const std::optional<int32_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
std::string opt_debug(const std::optional<std::string>& v) {
  // Strings are JSON-quoted with invalid UTF-8 replaced instead of throwing, so debug output
  // cannot fail on bad text.
  return v ? fmt::format("Some({})", Json(*v).dump(-1, ' ', false, Json::error_handler_t::replace)) : "None";
}
std::string json_debug(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string debug_state(const RpcState& s) {
  return fmt::format("RpcState {{ state: {}, exit_code: {}, signal: {}, reason: {} }}", json_debug(s.state),
                     opt_debug(s.exit_code), opt_debug(s.signal), opt_debug(s.reason));
}

Result<Hello> read_hello(const Json& v) {
  // Only protocol is required, so {"type":"hello","protocol":1} decodes with empty version, app
  // and features.
  auto protocol = TRY(required<uint32_t>(v, "protocol"));
  auto version = TRY(with_default<std::string>(v, "version", ""));
  auto app = TRY(with_default<std::string>(v, "app", ""));
  auto features = TRY(with_default<std::vector<std::string>>(v, "features", {}));
  return Hello{protocol, std::move(version), std::move(app), std::move(features)};
}

// Moves a member out once the record has been read whole (so a failed read leaves `v` intact).
Json take(Json& v, std::string_view key) {
  auto it = v.find(key);
  // An absent member yields a null Json, which the encoder treats as "not written".
  return it == v.end() ? Json() : std::move(*it);
}

Result<Request> read_request(Json& v) {
  auto id = TRY(required<uint64_t>(v, "id"));
  auto method = TRY(required<std::string>(v, "method"));
  // The required members are read before params is moved out, so a failed read leaves `v`
  // untouched.
  return Request{id, std::move(method), take(v, "params")};
}

Result<Response> read_response(Json& v) {
  Response r;
  r.id = TRY(required<uint64_t>(v, "id"));
  // A null error reads as absent; a non-object error fails with the "error" context.
  if (const Json* error = detail::member(v, "error"); error && !error->is_null())
    r.error = TRY_CONTEXT(RpcError::from_value(*error), "error");
  // A null result reads as absent, so Response::ok with a null result decodes with no result.
  if (Json result = take(v, "result"); !result.is_null()) r.result = std::move(result);
  return r;
}

Result<Event> read_event(Json& v) {
  auto name = TRY(required<std::string>(v, "name"));
  return Event{std::move(name), take(v, "params")};
}

Result<Bye> read_bye(const Json& v) {
  Bye b;
  b.code = TRY(required<std::string>(v, "code"));
  b.message = TRY(with_default<std::string>(v, "message", ""));
  // A null state reads as absent; otherwise its members come from the nested object.
  if (const Json* state = detail::member(v, "state"); state && !state->is_null())
    b.state = TRY_CONTEXT(RpcState::from_flat(*state), "state");
  b.screen = TRY(optional<std::string>(v, "screen"));
  return b;
}

template <class T>
std::expected<CtlMsg, DecodeError> as_msg(Result<T> r) {
  // full() flattens the error and its context into one message, and every reader failure becomes
  // Malformed.
  if (!r) return std::unexpected(DecodeError{DecodeError::Kind::Malformed, r.error().full()});
  return CtlMsg(std::move(*r));
}

}  // namespace

// --- RpcError -------------------------------------------------------------------------------------

RpcError RpcError::make(std::string_view code, std::string message) { return {std::string(code), std::move(message)}; }
RpcError RpcError::from_strs(std::string_view code, std::string_view message) {
  return {std::string(code), std::string(message)};
}
RpcError RpcError::internal(std::string message) { return make(code::kInternal, std::move(message)); }
RpcError RpcError::bad_target(std::string target_error) { return make(code::kBadTarget, std::move(target_error)); }

std::string RpcError::text() const { return message.empty() ? code : message; }

Json RpcError::to_json() const {
  Json j = Json::object();
  j["code"] = code;
  j["message"] = message;
  return j;
}

Result<RpcError> RpcError::from_value(const Json& value) {
  TRY(detail::expect_object(value, "struct RpcError"));
  auto c = TRY(required<std::string>(value, "code"));
  auto m = TRY(with_default<std::string>(value, "message", ""));
  return RpcError{std::move(c), std::move(m)};
}

// --- RpcState -------------------------------------------------------------------------------------

RpcState RpcState::from_task_state(const kernel::TaskState& state) {
  RpcState s;
  s.state = std::string(kernel::state_name(state.kind));
  if (state.holds_exit()) {
    s.exit_code = state.exit.code;
    s.signal = state.exit.signal;
    if (state.exit.ready_timeout) s.reason = "ready_timeout";
  }
  return s;
}

void RpcState::write_into(Json& object) const {
  object["state"] = state;
  if (exit_code) object["exit_code"] = *exit_code;
  if (signal) object["signal"] = *signal;
  if (reason) object["reason"] = *reason;
}

Result<RpcState> RpcState::from_flat(const Json& object) {
  TRY(detail::expect_object(object, "struct RpcState"));
  RpcState s;
  s.state = TRY(required<std::string>(object, "state"));
  s.exit_code = TRY(optional<int32_t>(object, "exit_code"));
  s.signal = TRY(optional<int32_t>(object, "signal"));
  s.reason = TRY(optional<std::string>(object, "reason"));
  return s;
}

// --- messages -------------------------------------------------------------------------------------

Hello Hello::current() { return Hello{kProtocolVersion, std::string(kVersion), std::string(kApp), {}}; }

Response Response::ok(uint64_t id, Json result) { return Response{id, std::move(result), std::nullopt}; }
Response Response::fail(uint64_t id, RpcError error) { return Response{id, std::nullopt, std::move(error)}; }

std::string Bye::reason_text() const { return message.empty() ? code : fmt::format("{} ({})", message, code); }

namespace {

// Writes one object member by member, so that large values (params, results, screens) are
// serialized in place instead of being copied into an enclosing document first.
class ObjectText {
 public:
  // The type is appended unescaped; every caller here passes a name from kTypes.
  explicit ObjectText(std::string_view type) {
    out_ = R"({"type":")";
    out_ += type;
    out_ += '"';
  }
  template <class V>
  ObjectText& add(std::string_view key, const V& value) {
    // Json values are dumped as they are, and other values are wrapped in Json first; dump throws
    // type_error on invalid UTF-8, which encode_ctl catches.
    if constexpr (std::is_same_v<V, Json>) {
      return raw(key, value.dump());
    } else {
      return raw(key, Json(value).dump());
    }
  }
  ObjectText& raw(std::string_view key, std::string_view text) {
    out_ += ",\"";
    out_ += key;
    out_ += "\":";
    out_ += text;
    return *this;
  }
  // Rvalue-qualified, so a builder is finished once and its buffer is moved out.
  std::string finish() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Each branch writes members in the declared order and skips absent ones, so Request{1, "ls",
// null} becomes {"type":"request","id":1,"method":"ls"}.
std::string encode_text(const CtlMsg& message) {
  ObjectText o(type_name(message));
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) {
          o.add("protocol", m.protocol).add("version", m.version).add("app", m.app).add("features", m.features);
        } else if constexpr (std::is_same_v<T, Request>) {
          o.add("id", m.id).add("method", m.method);
          if (!m.params.is_null()) o.add("params", m.params);
        } else if constexpr (std::is_same_v<T, Response>) {
          o.add("id", m.id);
          if (m.result) o.add("result", *m.result);
          if (m.error) o.add("error", m.error->to_json());
        } else if constexpr (std::is_same_v<T, Event>) {
          o.add("name", m.name);
          if (!m.params.is_null()) o.add("params", m.params);
        } else {
          o.add("code", m.code);
          if (!m.message.empty()) o.add("message", m.message);
          if (m.state) {
            Json s = Json::object();
            m.state->write_into(s);
            // The state is written as a nested object, which read_bye reads back with from_flat.
            o.add("state", s);
          }
          if (m.screen) o.add("screen", *m.screen);
        }
      },
      message);
  return std::move(o).finish();
}

}  // namespace

Json to_json(const CtlMsg& message) {
  // The message is serialized and then parsed again, so this costs two passes over large payloads.
  auto text = encode_ctl(message);
  // A message that cannot be encoded yields a null Json rather than an error.
  if (!text) return Json();
  return Json::parse(*text);
}

Result<std::string> encode_ctl(const CtlMsg& message) {
  try {
    return encode_text(message);
  } catch (const Json::type_error& e) {
    // Only Json::type_error is caught; any other exception propagates to the caller.
    return failf("cannot encode control message: {}", strip_json_prefix(e.what()));
  }
}

std::expected<CtlMsg, DecodeError> decode_ctl(const Json& value) {
  // Copies the value so the rvalue overload can move members out without touching the caller's
  // value.
  Json copy = value;
  return decode_ctl(std::move(copy));
}

std::expected<CtlMsg, DecodeError> decode_ctl(Json&& value) {
  using Kind = DecodeError::Kind;
  // The checks run in order: value is an object, `type` is present, `type` is a string; each
  // failure is Malformed.
  if (!value.is_object())
    return std::unexpected(DecodeError{Kind::Malformed, json::invalid_type(value, "internally tagged enum CtlMsg")});
  const Json* tag = detail::member(value, "type");
  if (!tag) return std::unexpected(DecodeError{Kind::Malformed, json::missing_field("type")});
  if (!tag->is_string())
    return std::unexpected(DecodeError{Kind::Malformed, "type: " + json::invalid_type(*tag, "a string")});
  const auto& type = tag->get_ref<const std::string&>();
  if (type == "hello") return as_msg(read_hello(value));
  if (type == "request") return as_msg(read_request(value));
  if (type == "response") return as_msg(read_response(value));
  if (type == "event") return as_msg(read_event(value));
  if (type == "bye") return as_msg(read_bye(value));
  // Only a string `type` outside kTypes reaches this point; the error lists the five valid names.
  return std::unexpected(DecodeError{Kind::UnknownType, json::unknown_variant(type, kTypes)});
}

std::string_view type_name(const CtlMsg& message) { return kTypes[message.index()]; }

std::string debug_form(const CtlMsg& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) {
          return fmt::format("Hello(Hello {{ protocol: {}, version: {}, app: {}, features: {} }})", m.protocol,
                             json_debug(m.version), json_debug(m.app), json_debug(m.features));
        } else if constexpr (std::is_same_v<T, Request>) {
          return fmt::format("Request(Request {{ id: {}, method: {}, params: {} }})", m.id, json_debug(m.method),
                             json_debug(m.params));
        } else if constexpr (std::is_same_v<T, Response>) {
          // Absent result and error print as None, matching the Option-style debug form in the
          // header.
          std::string result = m.result ? fmt::format("Some({})", json_debug(*m.result)) : "None";
          std::string error = m.error ? fmt::format("Some(RpcError {{ code: {}, message: {} }})",
                                                    json_debug(m.error->code), json_debug(m.error->message))
                                      : "None";
          return fmt::format("Response(Response {{ id: {}, result: {}, error: {} }})", m.id, result, error);
        } else if constexpr (std::is_same_v<T, Event>) {
          return fmt::format("Event(Event {{ name: {}, params: {} }})", json_debug(m.name), json_debug(m.params));
        } else {
          std::string state = m.state ? fmt::format("Some({})", debug_state(*m.state)) : "None";
          return fmt::format("Bye(Bye {{ code: {}, message: {}, state: {}, screen: {} }})", json_debug(m.code),
                             json_debug(m.message), state, opt_debug(m.screen));
        }
      },
      message);
}

std::variant<Hello, Bye> check_client_hello(const Hello& client) {
  // Only an exact protocol match is accepted; anything else gets a Bye with no state or screen
  // that names both versions and the client's app.
  if (client.protocol == kProtocolVersion) return Hello::current();
  return Bye{std::string(bye_code::kUnsupportedProtocol),
             fmt::format("runner speaks protocol {}, client ({}) speaks {}", kProtocolVersion, client.app,
                         client.protocol),
             std::nullopt, std::nullopt};
}

}  // namespace zurno::protocol
