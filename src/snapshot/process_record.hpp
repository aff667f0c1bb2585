#pragma once
// The records of a process task's program, log settings and polled readiness check as a snapshot
// carries them. Reading checks types, ranges, presence and keys only; turning a record back into
// run-time settings (and refusing what cannot run, such as an https url) is the restore's job.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "json/json_writer.hpp"
#include "json/strict_json.hpp"

namespace zurno::snapshot {

using json::Json;

struct ProcessSpec {
  std::string prog;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  // In the order the task holds them; a none value removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool operator==(const ProcessSpec&) const = default;
};

struct LogSpec {
  std::string name;
  std::optional<bool> enabled;
  std::optional<std::string> dir;
  std::optional<std::string> file;
  bool truncate = false;
  bool operator==(const LogSpec&) const = default;
};

struct ReadyTcp {
  std::optional<std::string> host;
  uint16_t port = 0;
  bool operator==(const ReadyTcp&) const = default;
};
struct ReadyHttp {
  std::string url;  // kept as written; parsed again on restore
  bool operator==(const ReadyHttp&) const = default;
};
struct ReadyCmd {
  std::vector<std::string> argv;
  bool operator==(const ReadyCmd&) const = default;
};
struct ReadyFile {
  std::string path;
  bool operator==(const ReadyFile&) const = default;
};
using ReadyCheck = std::variant<ReadyTcp, ReadyHttp, ReadyCmd, ReadyFile>;

struct ReadyProbe {
  ReadyCheck check;
  uint64_t interval_ms = 0;
  bool operator==(const ReadyProbe&) const = default;
};

void write_process_spec(json::Writer& w, const ProcessSpec& spec);
void write_log_spec(json::Writer& w, const LogSpec& log);
void write_ready_check(json::Writer& w, const ReadyCheck& check);
void write_ready_probe(json::Writer& w, const ReadyProbe& probe);
// Shared by every record writer of the snapshot: a JSON array of strings.
void write_string_list(json::Writer& w, const std::vector<std::string>& items);

Result<ProcessSpec> read_process_spec(const Json& value);
Result<LogSpec> read_log_spec(const Json& value);
Result<ReadyCheck> read_ready_check(const Json& value);
Result<ReadyProbe> read_ready_probe(const Json& value);

// Shared by every record reader of the snapshot: a JSON array of strings.
Result<std::vector<std::string>> read_string_list(const Json& value);

}  // namespace zurno::snapshot
