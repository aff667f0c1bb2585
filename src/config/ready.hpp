#pragma once
// When a task counts as ready, as the configuration gives it and the process task takes it: a
// text looked for in the output, or a check polled at an interval; either with an optional limit.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cfg/cfg.hpp"

namespace zurno::config {

struct ReadyTcp {
  std::optional<std::string> host;  // none: localhost
  uint16_t port = 0;
  bool operator==(const ReadyTcp&) const = default;
};
struct ReadyHttp {
  cfg::HttpUrl url;
  bool operator==(const ReadyHttp&) const = default;
};
struct ReadyCmd {
  std::vector<std::string> argv;
  bool operator==(const ReadyCmd&) const = default;
};
struct ReadyFile {
  std::string path;  // as written; resolved against the task's directory when checked
  bool operator==(const ReadyFile&) const = default;
};

struct ReadyCheck {
  using Tcp = ReadyTcp;
  using Http = ReadyHttp;
  using Cmd = ReadyCmd;
  using File = ReadyFile;
  std::variant<Tcp, Http, Cmd, File> value;
  bool operator==(const ReadyCheck&) const = default;
};

struct ReadyProbe {
  ReadyCheck check;
  cfg::Duration interval = std::chrono::seconds(1);
  bool operator==(const ReadyProbe&) const = default;
};

struct ReadyLog {
  std::string text;  // never empty
  bool operator==(const ReadyLog&) const = default;
};

struct ReadySpec {
  using Log = ReadyLog;
  std::variant<Log, ReadyProbe> kind;
  std::optional<cfg::Duration> timeout;
  bool operator==(const ReadySpec&) const = default;
};

// Reads a task's `ready` value (present, possibly null: null is no check).
Result<std::optional<ReadySpec>> parse_ready(const cfg::CfgNode& node);

}  // namespace zurno::config
