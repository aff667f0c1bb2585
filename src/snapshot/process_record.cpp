/*
 * Writes and reads the JSON records of a process task's program, log settings and polled readiness
 * probe. Each writer emits an object whose keys its matching reader accepts. Each reader opens the
 * object through ObjectReader with the full list of allowed keys, so it refuses a foreign key, and
 * TRY stops it at the first error. Optional fields are written only when set and read back as none
 * when absent. A ready check is an internally tagged union: the string under "check" picks the
 * variant by its position in kCheckNames.
 */
#include "snapshot/process_record.hpp"

#include <array>
#include <string_view>

#include "snapshot/record_reading.hpp"

namespace zurno::snapshot {

namespace {

// The order must match ReadyCheck's alternatives (tcp, http, cmd, file). The writer indexes this
// table by check.index(), and the reader's case numbers map a tag's index back to the same
// alternative.
constexpr std::array<std::string_view, 4> kCheckNames = {"tcp", "http", "cmd", "file"};

// Reads env as an array of two-element arrays, keeping their order. A null second element becomes
// none: [["A","1"],["B",null]] gives ("A","1") then ("B", none). Any entry that is not a pair
// fails the whole read.
Result<std::vector<std::pair<std::string, std::optional<std::string>>>> read_env(const Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  env.reserve(value.size());
  for (const Json& entry : value) {
    if (!entry.is_array()) return fail(json::invalid_type(entry, "a pair of a name and a value"));
    if (entry.size() != 2) return fail(json::invalid_length(entry.size(), "a pair of a name and a value"));
    auto name = TRY(json::read<std::string>(entry[0]));
    std::optional<std::string> val;
    if (!entry[1].is_null()) {
      auto v = TRY(json::read<std::string>(entry[1]));
      val = std::move(v);
    }
    env.emplace_back(std::move(name), std::move(val));
  }
  return env;
}

}  // namespace

// An empty array gives an empty list. The read fails on a non-array or on the first element that
// is not a string.
Result<std::vector<std::string>> read_string_list(const Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence of strings"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& e : value) {
    auto s = TRY(json::read<std::string>(e));
    out.push_back(std::move(s));
  }
  return out;
}

void write_string_list(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.value(s);
  w.end_array();
}

// "env" is always written, possibly as an empty array, with each entry shaped as read_env expects.
// "cwd" is left out when none.
void write_process_spec(json::Writer& w, const ProcessSpec& spec) {
  w.begin_object().member("prog", spec.prog).key("args");
  write_string_list(w, spec.args);
  if (spec.cwd) w.member("cwd", *spec.cwd);
  w.key("env").begin_array();
  for (const auto& [name, value] : spec.env) {
    w.begin_array().value(name);
    if (value) {
      w.value(*value);
    } else {
      w.null();  // a removed variable
    }
    w.end_array();
  }
  w.end_array().end_object();
}

// "prog" and "args" are required. A missing "cwd" reads as none, and a missing "env" leaves the
// list empty.
Result<ProcessSpec> read_process_spec(const Json& value) {
  auto r = TRY(json::ObjectReader::open(value, {"prog", "args", "cwd", "env"}, "a ProcessSpec"));
  ProcessSpec spec;
  spec.prog = TRY(r.field<std::string>("prog"));
  auto args = TRY(r.require("args"));
  spec.args = TRY(read_string_list(*args));
  spec.cwd = TRY(r.optional<std::string>("cwd"));
  if (const Json* env = r.get("env")) spec.env = TRY(read_env(*env));
  return spec;
}

// "truncate" is always written because read_log_spec requires it. The three optional settings are
// left out when none.
void write_log_spec(json::Writer& w, const LogSpec& log) {
  w.begin_object().member("name", log.name);
  if (log.enabled) w.member("enabled", *log.enabled);
  if (log.dir) w.member("dir", *log.dir);
  if (log.file) w.member("file", *log.file);
  w.member("truncate", log.truncate).end_object();
}

Result<LogSpec> read_log_spec(const Json& value) {
  auto r = TRY(json::ObjectReader::open(value, {"name", "enabled", "dir", "file", "truncate"}, "a LogSpec"));
  LogSpec log;
  log.name = TRY(r.field<std::string>("name"));
  log.enabled = TRY(r.optional<bool>("enabled"));
  log.dir = TRY(r.optional<std::string>("dir"));
  log.file = TRY(r.optional<std::string>("file"));
  log.truncate = TRY(r.field<bool>("truncate"));
  return log;
}

// The tag comes first, then only the chosen variant's keys. A tcp check with no host writes just
// its port.
void write_ready_check(json::Writer& w, const ReadyCheck& check) {
  w.begin_object().member("check", kCheckNames[check.index()]);
  if (const auto* tcp = std::get_if<ReadyTcp>(&check)) {
    if (tcp->host) w.member("host", *tcp->host);
    w.member("port", tcp->port);
  } else if (const auto* http = std::get_if<ReadyHttp>(&check)) {
    w.member("url", http->url);
  } else if (const auto* cmd = std::get_if<ReadyCmd>(&check)) {
    w.key("argv");
    write_string_list(w, cmd->argv);
  } else {
    w.member("path", std::get<ReadyFile>(check).path);
  }
  w.end_object();
}

// read_tag finds "check" anywhere among the keys. Each case then reopens the object with only that
// variant's keys, so {"check":"tcp","port":80,"url":"x"} is refused.
Result<ReadyCheck> read_ready_check(const Json& value) {
  auto which = TRY(read_tag(value, "check", kCheckNames, "a ReadyCheck"));
  switch (which) {
    case 0: {
      auto r = TRY(json::ObjectReader::open(value, {"check", "host", "port"}, "a ReadyCheck"));
      ReadyTcp tcp;
      tcp.host = TRY(r.optional<std::string>("host"));
      tcp.port = TRY(r.field<uint16_t>("port"));
      return tcp;
    }
    case 1: {
      auto r = TRY(json::ObjectReader::open(value, {"check", "url"}, "a ReadyCheck"));
      return ReadyHttp{TRY(r.field<std::string>("url"))};
    }
    case 2: {
      auto r = TRY(json::ObjectReader::open(value, {"check", "argv"}, "a ReadyCheck"));
      return ReadyCmd{TRY(read_string_list(*TRY(r.require("argv"))))};
    }
    // read_tag returns only indices 0 to 3, so this branch is the file check.
    default: {
      auto r = TRY(json::ObjectReader::open(value, {"check", "path"}, "a ReadyCheck"));
      return ReadyFile{TRY(r.field<std::string>("path"))};
    }
  }
}

// The check is nested as its own object under "check", and that object carries its own "check"
// tag.
void write_ready_probe(json::Writer& w, const ReadyProbe& probe) {
  w.begin_object().key("check");
  write_ready_check(w, probe.check);
  w.member("interval_ms", probe.interval_ms).end_object();
}

Result<ReadyProbe> read_ready_probe(const Json& value) {
  auto r = TRY(json::ObjectReader::open(value, {"check", "interval_ms"}, "a ReadyProbe"));
  ReadyProbe probe;
  auto check = TRY(r.require("check"));
  probe.check = TRY(read_ready_check(*check));
  probe.interval_ms = TRY(r.field<uint64_t>("interval_ms"));
  return probe;
}

}  // namespace zurno::snapshot
