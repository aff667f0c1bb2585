/*
 * Maps typed RPC requests to and from a method name plus JSON params, and converts each result
 * record to and from a JSON object. The kMethods table is ordered like RpcRequest's variants so
 * that method() can index it by variant index, while read() looks a name up in it and calls that
 * row's reader. parse_request wraps read() to produce wire RpcErrors: unknown_method for a name
 * not in the table, invalid_params for any reader failure. The to_json and from_value of each
 * result type write and read the same members, with task state flattened into the enclosing object
 * through RpcState.
 */
#include "protocol/rpc.hpp"

#include <array>

#include <fmt/format.h>

#include "protocol/record_read.hpp"

namespace zurno::protocol {

using detail::optional;
using detail::required;
using detail::with_default;

namespace {

Result<kernel::Target> read_target(const Json& value) {
  auto w = kernel::Wire::read(value);
  // The target's own error is kept and given the "target" context.
  if (!w) return fail(Error(std::move(w.error())).context("target"));
  return std::move(w->target);
}

// A missing target is a missing-field error; a present one goes through read_target, including
// when it is null.
Result<kernel::Target> required_target(const Json& params) {
  const Json* v = detail::member(params, "target");
  if (!v) return fail(json::missing_field("target"));
  return read_target(*v);
}

Json target_object(const kernel::Target& target) {
  Json j = Json::object();
  // The target is always nested under the "target" key; read_target reads it back from that
  // member.
  j["target"] = kernel::Wire{target}.to_json();
  return j;
}

// Reads an array member whose elements are records.
template <class T>
Result<std::vector<T>> record_list(const Json& object, std::string_view key) {
  const Json* v = detail::member(object, key);
  if (!v) return fail(json::missing_field(key));
  // Errors in the array itself and in each element carry the key as context, for example "tasks:
  // ...".
  if (!v->is_array()) return fail(Error(json::invalid_type(*v, "a sequence")).context(std::string(key)));
  std::vector<T> out;
  out.reserve(v->size());
  for (const auto& e : *v) out.push_back(TRY_CONTEXT(T::from_value(e), std::string(key)));
  return out;
}

template <class T>
Json record_array(const std::vector<T>& records) {
  Json a = Json::array();
  for (const auto& r : records) a.push_back(r.to_json());
  return a;
}

Result<RpcRequest> read_command(const Json& params) {
  auto c = command::Command::from_json(params);
  if (!c) return fail(std::move(c.error()));
  return RpcRequest{std::move(*c)};
}

Result<RpcRequest> read_ls(const Json& params) {
  LsParams p;
  // An absent or null target leaves p.target empty.
  if (const Json* t = detail::member(params, "target"); t && !t->is_null()) {
    auto target = TRY(read_target(*t));
    p.target = std::move(target);
  }
  return RpcRequest{std::move(p)};
}

template <class Params>
Result<RpcRequest> read_target_only(const Json& params) {
  auto target = TRY(required_target(params));
  return RpcRequest{Params{std::move(target)}};
}

Result<RpcRequest> read_attach(const Json& params) {
  auto target = TRY(required_target(params));
  // Width and height must fit uint16_t, so values outside 0..65535 fail the read.
  auto width = TRY(required<uint16_t>(params, "width"));
  auto height = TRY(required<uint16_t>(params, "height"));
  // Defaults to false; params_json writes the member only when it is true.
  auto until_exit = TRY(with_default<bool>(params, "until_exit", false));
  return RpcRequest{AttachParams{std::move(target), width, height, until_exit}};
}

Result<RpcRequest> read_upgrade(const Json& params) {
  auto binary = TRY(required<std::string>(params, "binary"));
  return RpcRequest{UpgradeParams{std::move(binary)}};
}

// One row per method, in the order of `RpcRequest`'s variants.
struct MethodRow {
  std::string_view name;
  bool record;  // params are a record of this module (an object), not a `Command`
  Result<RpcRequest> (*read)(const Json& params);
};
// Each row's position must equal its alternative's index in RpcRequest::Variant, because method()
// indexes this table by value.index().
constexpr MethodRow kMethods[] = {
    {method::kCommand, false, read_command},
    {method::kLs, true, read_ls},
    {method::kWhy, true, read_target_only<WhyParams>},
    {method::kScreen, true, read_target_only<ScreenParams>},
    {method::kAttach, true, read_attach},
    {method::kUpgrade, true, read_upgrade},
};
// Only the count is checked, not the order of the rows.
static_assert(std::size(kMethods) == std::variant_size_v<RpcRequest::Variant>);

const MethodRow* find_method(std::string_view name) {
  for (const auto& row : kMethods)
    if (row.name == name) return &row;
  return nullptr;
}

}  // namespace

// --- requests -------------------------------------------------------------------------------------

std::string_view RpcRequest::method() const { return kMethods[value.index()].name; }

Json RpcRequest::params_json() const {
  return std::visit(
      [](const auto& p) -> Json {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, command::Command>) {
          return p.to_json();
        } else if constexpr (std::is_same_v<T, LsParams>) {
          // Without a target, ls writes {}, which Request::from_rpc turns into null params.
          return p.target ? target_object(*p.target) : Json::object();
        } else if constexpr (std::is_same_v<T, WhyParams> || std::is_same_v<T, ScreenParams>) {
          return target_object(p.target);
        } else if constexpr (std::is_same_v<T, AttachParams>) {
          Json j = target_object(p.target);
          j["width"] = p.width;
          j["height"] = p.height;
          if (p.until_exit) j["until_exit"] = true;
          return j;
        } else {
          Json j = Json::object();
          j["binary"] = p.binary;
          return j;
        }
      },
      value);
}

Result<RpcRequest> RpcRequest::read(std::string_view method, const Json& params) {
  const MethodRow* row = find_method(method);
  if (!row) {
    std::vector<std::string_view> names;
    for (const auto& r : kMethods) names.push_back(r.name);
    return fail(json::unknown_variant(method, names));
  }
  // Null params read as {}, so a method whose members are all optional, such as ls, accepts
  // missing params.
  static const Json kNoParams = Json::object();
  const Json& given = params.is_null() ? kNoParams : params;
  // Record methods reject non-object params; for example, params 5 for the why method fails as an
  // invalid type described as "why params". The command row skips this check and hands any value
  // to Command::from_json.
  if (row->record && !given.is_object()) return fail(json::invalid_type(given, fmt::format("{} params", method)));
  return row->read(given);
}

Request Request::from_rpc(const RpcRequest& request) {
  Json params = request.params_json();
  // An empty object becomes null so the Request omits params on the wire; read() maps null back to
  // {}.
  if (params.is_object() && params.empty()) params = nullptr;
  return Request{0, std::string(request.method()), std::move(params)};
}

std::expected<RpcRequest, RpcError> parse_request(std::string_view method, const Json& params) {
  // The name is checked first so an unknown method gets unknown_method rather than invalid_params.
  if (!find_method(method)) return std::unexpected(RpcError::make(code::kUnknownMethod, fmt::format("unknown method '{}'", method)));
  auto r = RpcRequest::read(method, params);
  // full() keeps the member context, so the message names the failing parameter.
  if (!r) return std::unexpected(RpcError::make(code::kInvalidParams, r.error().full()));
  return std::move(*r);
}

// --- results --------------------------------------------------------------------------------------

Json ActResult::to_json() const {
  Json j = Json::object();
  j["matched"] = matched;
  return j;
}
Result<ActResult> ActResult::from_value(const Json& value) {
  TRY(detail::expect_object(value, "struct ActResult"));
  auto matched = TRY(required<uint64_t>(value, "matched"));
  return ActResult{matched};
}

Json QuitResult::to_json() const {
  Json j = Json::object();
  j["stop_within_ms"] = stop_within_ms;
  return j;
}
Result<QuitResult> QuitResult::from_value(const Json& value) {
  TRY(detail::expect_object(value, "struct QuitResult"));
  auto ms = TRY(required<uint64_t>(value, "stop_within_ms"));
  return QuitResult{ms};
}

Json RpcTaskInfo::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["path"] = path;
  if (label) j["label"] = *label;
  // The state members sit beside id and path in the same object, which is why from_value reads
  // them with from_flat on the whole value.
  state.write_into(j);
  return j;
}
Result<RpcTaskInfo> RpcTaskInfo::from_value(const Json& value) {
  TRY(detail::expect_object(value, "struct RpcTaskInfo"));
  auto id = TRY(required<uint64_t>(value, "id"));
  auto path = TRY(required<std::string>(value, "path"));
  auto label = TRY(optional<std::string>(value, "label"));
  auto state = TRY(RpcState::from_flat(value));
  return RpcTaskInfo{id, std::move(path), std::move(label), std::move(state)};
}

Json TaskListResult::to_json() const {
  Json j = Json::object();
  j["tasks"] = record_array(tasks);
  return j;
}
Result<TaskListResult> TaskListResult::from_value(const Json& value) {
  TRY(detail::expect_object(value, "struct TaskListResult"));
  auto tasks = TRY(record_list<RpcTaskInfo>(value, "tasks"));
  return TaskListResult{std::move(tasks)};
}

Json RpcWhyDep::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  state.write_into(j);
  j["wanted"] = wanted;
  j["satisfied"] = satisfied;
  return j;
}
Result<RpcWhyDep> RpcWhyDep::from_value(const Json& value) {
  TRY(detail::expect_object(value, "struct RpcWhyDep"));
  auto path = TRY(required<std::string>(value, "path"));
  auto state = TRY(RpcState::from_flat(value));
  auto wanted = TRY(required<bool>(value, "wanted"));
  auto satisfied = TRY(required<bool>(value, "satisfied"));
  return RpcWhyDep{std::move(path), std::move(state), wanted, satisfied};
}

Json RpcWhy::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["path"] = path;
  state.write_into(j);
  j["wanted"] = wanted;
  j["supported"] = supported;
  j["vetoed"] = vetoed;
  j["pinned"] = pinned;
  // Written only when true; from_value reads an absent member as false.
  if (saved_pin) j["saved_pin"] = true;
  j["required_by"] = required_by;
  j["deps"] = record_array(deps);
  j["attempts"] = attempts;
  return j;
}
Result<RpcWhy> RpcWhy::from_value(const Json& value) {
  TRY(detail::expect_object(value, "struct RpcWhy"));
  RpcWhy w;
  w.id = TRY(required<uint64_t>(value, "id"));
  w.path = TRY(required<std::string>(value, "path"));
  w.state = TRY(RpcState::from_flat(value));
  w.wanted = TRY(required<bool>(value, "wanted"));
  w.supported = TRY(required<bool>(value, "supported"));
  w.vetoed = TRY(required<bool>(value, "vetoed"));
  w.pinned = TRY(required<bool>(value, "pinned"));
  w.saved_pin = TRY(with_default<bool>(value, "saved_pin", false));
  // Each element must be a string; the error is reported under "required_by".
  w.required_by = TRY(required<std::vector<std::string>>(value, "required_by"));
  w.deps = TRY(record_list<RpcWhyDep>(value, "deps"));
  // attempts must fit uint32_t; a negative or larger value fails the read.
  w.attempts = TRY(required<uint32_t>(value, "attempts"));
  return w;
}

Json ScreenResult::to_json() const {
  Json j = Json::object();
  j["screen"] = screen;
  return j;
}
Result<ScreenResult> ScreenResult::from_value(const Json& value) {
  TRY(detail::expect_object(value, "struct ScreenResult"));
  auto screen = TRY(required<std::string>(value, "screen"));
  return ScreenResult{std::move(screen)};
}

Json UpgradeResult::to_json() const {
  Json j = Json::object();
  j["version"] = version;
  return j;
}
Result<UpgradeResult> UpgradeResult::from_value(const Json& value) {
  TRY(detail::expect_object(value, "struct UpgradeResult"));
  auto version = TRY(required<std::string>(value, "version"));
  return UpgradeResult{std::move(version)};
}

}  // namespace zurno::protocol
