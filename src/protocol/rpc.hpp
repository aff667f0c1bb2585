#pragma once
// The six request methods: their typed form `RpcRequest` with the parameter records, how a
// request is read back from its `method` and `params`, and the result records. The writing and
// reading rules of the control messages hold here too (see message.hpp). Values only.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command/command.hpp"
#include "error/error.hpp"
#include "kernel/target.hpp"
#include "protocol/message.hpp"

namespace zurno::protocol {

// Method names, in the declared order of `RpcRequest`'s variants.
namespace method {
inline constexpr std::string_view kCommand = "command";
inline constexpr std::string_view kLs = "ls";
inline constexpr std::string_view kWhy = "why";
inline constexpr std::string_view kScreen = "screen";
inline constexpr std::string_view kAttach = "attach";
inline constexpr std::string_view kUpgrade = "upgrade";
}  // namespace method

struct LsParams {
  std::optional<kernel::Target> target;  // absent: the glob `**`
  bool operator==(const LsParams&) const = default;
};
struct WhyParams {
  kernel::Target target;
  bool operator==(const WhyParams&) const = default;
};
struct ScreenParams {
  kernel::Target target;
  bool operator==(const ScreenParams&) const = default;
};
struct AttachParams {
  kernel::Target target;
  uint16_t width = 0;   // the client terminal's columns
  uint16_t height = 0;  // the client terminal's rows
  bool until_exit = false;
  bool operator==(const AttachParams&) const = default;
};
struct UpgradeParams {
  std::string binary;  // the executable to change to
  bool operator==(const UpgradeParams&) const = default;
};

struct RpcRequest {
  using Variant = std::variant<command::Command, LsParams, WhyParams, ScreenParams, AttachParams, UpgradeParams>;
  Variant value;

  std::string_view method() const;
  // The params record as JSON: `{}` for `ls` without a target.
  Json params_json() const;
  // Reads the params of a known method; null params read as `{}`. Fails with the reader's text.
  static Result<RpcRequest> read(std::string_view method, const Json& params);
  bool operator==(const RpcRequest&) const = default;
};

// The request of a `request` message, or the error to answer it with: `unknown_method`
// ("unknown method '{}'") or `invalid_params` (the reader's text).
std::expected<RpcRequest, RpcError> parse_request(std::string_view method, const Json& params);

// --- results ------------------------------------------------------------------------------------

// `start`, `stop`, ... `duplicate`, `add` and `up`: how many tasks the command acted on.
struct ActResult {
  uint64_t matched = 0;
  Json to_json() const;
  static Result<ActResult> from_value(const Json& value);
  bool operator==(const ActResult&) const = default;
};

// `down` and `quit`: the most the runner's stopping can take.
struct QuitResult {
  uint64_t stop_within_ms = 0;
  Json to_json() const;
  static Result<QuitResult> from_value(const Json& value);
  bool operator==(const QuitResult&) const = default;
};

struct RpcTaskInfo {
  uint64_t id = 0;
  std::string path;  // with its space in front when not in the default space
  std::optional<std::string> label;
  RpcState state;    // written flat into the object
  Json to_json() const;
  static Result<RpcTaskInfo> from_value(const Json& value);
  bool operator==(const RpcTaskInfo&) const = default;
};

struct TaskListResult {
  std::vector<RpcTaskInfo> tasks;
  Json to_json() const;
  static Result<TaskListResult> from_value(const Json& value);
  bool operator==(const TaskListResult&) const = default;
};

struct RpcWhyDep {
  std::string path;
  RpcState state;
  bool wanted = false;
  bool satisfied = false;
  Json to_json() const;
  static Result<RpcWhyDep> from_value(const Json& value);
  bool operator==(const RpcWhyDep&) const = default;
};

struct RpcWhy {
  uint64_t id = 0;
  std::string path;
  RpcState state;
  bool wanted = false;
  bool supported = false;
  bool vetoed = false;
  bool pinned = false;
  bool saved_pin = false;  // written only when true
  std::vector<std::string> required_by;
  std::vector<RpcWhyDep> deps;
  uint32_t attempts = 0;
  Json to_json() const;
  static Result<RpcWhy> from_value(const Json& value);
  bool operator==(const RpcWhy&) const = default;
};

struct ScreenResult {
  std::string screen;  // ANSI text
  Json to_json() const;
  static Result<ScreenResult> from_value(const Json& value);
  bool operator==(const ScreenResult&) const = default;
};

// `upgrade`, answered by the new runner process.
struct UpgradeResult {
  std::string version;
  Json to_json() const;
  static Result<UpgradeResult> from_value(const Json& value);
  bool operator==(const UpgradeResult&) const = default;
};

}  // namespace zurno::protocol
