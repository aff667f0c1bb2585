#include "protocol/rpc.hpp"

#include <array>

#include <fmt/format.h>

#include "protocol/record_read.hpp"

namespace zurno::protocol {

using detail::optional;
using detail::required;
using detail::with_default;

namespace {

constexpr std::array<std::string_view, 6> kMethods = {method::kCommand, method::kLs,     method::kWhy,
                                                      method::kScreen,  method::kAttach, method::kUpgrade};

Result<kernel::Target> read_target(const Json& value) {
  auto w = kernel::Wire::read(value);
  if (!w) return fail(Error(std::move(w.error())).context("target"));
  return std::move(w->target);
}

Result<kernel::Target> required_target(const Json& params) {
  const Json* v = detail::member(params, "target");
  if (!v) return fail(json::missing_field("target"));
  return read_target(*v);
}

Json target_object(const kernel::Target& target) {
  Json j = Json::object();
  j["target"] = kernel::Wire{target}.to_json();
  return j;
}

// Reads an array member whose elements are records.
template <class T>
Result<std::vector<T>> record_list(const Json& object, std::string_view key) {
  const Json* v = detail::member(object, key);
  if (!v) return fail(json::missing_field(key));
  if (!v->is_array()) return fail(detail::member_error(key, Error(json::invalid_type(*v, "a sequence"))));
  std::vector<T> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    auto r = T::from_value(e);
    if (!r) return fail(detail::member_error(key, std::move(r.error())));
    out.push_back(std::move(*r));
  }
  return out;
}

template <class T>
Json record_array(const std::vector<T>& records) {
  Json a = Json::array();
  for (const auto& r : records) a.push_back(r.to_json());
  return a;
}

Result<RpcRequest> read_params(std::string_view name, const Json& params) {
  if (name == method::kCommand) {
    auto c = command::Command::from_json(params);
    if (!c) return fail(std::move(c.error()));
    return RpcRequest{std::move(*c)};
  }
  if (!params.is_object()) return fail(json::invalid_type(params, fmt::format("{} params", name)));
  if (name == method::kLs) {
    LsParams p;
    if (const Json* t = detail::member(params, "target"); t && !t->is_null()) {
      auto target = TRY(read_target(*t));
      p.target = std::move(target);
    }
    return RpcRequest{std::move(p)};
  }
  if (name == method::kWhy || name == method::kScreen) {
    auto target = TRY(required_target(params));
    if (name == method::kWhy) return RpcRequest{WhyParams{std::move(target)}};
    return RpcRequest{ScreenParams{std::move(target)}};
  }
  if (name == method::kAttach) {
    auto target = TRY(required_target(params));
    auto width = TRY(required<uint16_t>(params, "width"));
    auto height = TRY(required<uint16_t>(params, "height"));
    auto until_exit = TRY(with_default<bool>(params, "until_exit", false));
    return RpcRequest{AttachParams{std::move(target), width, height, until_exit}};
  }
  if (name == method::kUpgrade) {
    auto binary = TRY(required<std::string>(params, "binary"));
    return RpcRequest{UpgradeParams{std::move(binary)}};
  }
  return fail(json::unknown_variant(name, kMethods));
}

}  // namespace

// --- requests -------------------------------------------------------------------------------------

std::string_view RpcRequest::method() const { return kMethods[value.index()]; }

Json RpcRequest::params_json() const {
  return std::visit(
      [](const auto& p) -> Json {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, command::Command>) {
          return p.to_json();
        } else if constexpr (std::is_same_v<T, LsParams>) {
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
  return read_params(method, params.is_null() ? Json::object() : params);
}

Request Request::from_rpc(const RpcRequest& request) {
  Json params = request.params_json();
  if (params.is_object() && params.empty()) params = nullptr;
  return Request{0, std::string(request.method()), std::move(params)};
}

std::expected<RpcRequest, RpcError> parse_request(std::string_view method, const Json& params) {
  bool known = false;
  for (auto m : kMethods) known = known || m == method;
  if (!known) return std::unexpected(RpcError::make(code::kUnknownMethod, fmt::format("unknown method '{}'", method)));
  auto r = RpcRequest::read(method, params);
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
  if (saved_pin) j["saved_pin"] = true;
  j["required_by"] = required_by;
  j["deps"] = record_array(deps);
  j["attempts"] = attempts;
  return j;
}
Result<RpcWhy> RpcWhy::from_value(const Json& value) {
  TRY(detail::expect_object(value, "struct RpcWhy"));
  RpcWhy w;
  auto id = TRY(required<uint64_t>(value, "id"));
  auto path = TRY(required<std::string>(value, "path"));
  auto state = TRY(RpcState::from_flat(value));
  auto wanted = TRY(required<bool>(value, "wanted"));
  auto supported = TRY(required<bool>(value, "supported"));
  auto vetoed = TRY(required<bool>(value, "vetoed"));
  auto pinned = TRY(required<bool>(value, "pinned"));
  auto saved_pin = TRY(with_default<bool>(value, "saved_pin", false));
  auto required_by = TRY(required<std::vector<std::string>>(value, "required_by"));
  auto deps = TRY(record_list<RpcWhyDep>(value, "deps"));
  auto attempts = TRY(required<uint32_t>(value, "attempts"));
  w.id = id;
  w.path = std::move(path);
  w.state = std::move(state);
  w.wanted = wanted;
  w.supported = supported;
  w.vetoed = vetoed;
  w.pinned = pinned;
  w.saved_pin = saved_pin;
  w.required_by = std::move(required_by);
  w.deps = std::move(deps);
  w.attempts = attempts;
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
