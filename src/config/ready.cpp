/*
 * Parses a task's `ready` value: null means no check; otherwise a mapping holding exactly one of
 * `log`, `tcp`, `http`, `cmd` or `file`, plus optional `interval` and `timeout`. A log check
 * becomes `ReadySpec::Log`; the other four become a `ReadyProbe` whose check is built per kind,
 * with `read_tcp` accepting a port number, a digit string or `host:port`.
 */
#include "config/ready.hpp"

#include <array>
#include <charconv>

#include "cfg/cmd_words.hpp"

namespace zurno::config {

namespace {

// The mutually exclusive checks; `kReadyKeys` adds the two shared settings.
constexpr std::array<std::string_view, 5> kChecks = {"log", "tcp", "http", "cmd", "file"};
constexpr std::array<std::string_view, 7> kReadyKeys = {"log", "tcp", "http", "cmd", "file", "interval", "timeout"};

// An unsigned 16-bit number written in digits only.
std::optional<uint16_t> u16_of(std::string_view text) {
  // The digit test refuses a sign, spaces or "0x" that `from_chars` alone would not all catch;
  // `from_chars` then refuses overflow, so "70000" gives no value.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint16_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

Result<ReadyCheck::Tcp> read_tcp(const cfg::CfgNode& node) {
  // A YAML unsigned number is taken directly, within 1..65535.
  if (const auto* n = node.value().as_number(); n && n->kind == cfg::YamlNumber::Kind::Unsigned) {
    if (n->u < 1 || n->u > 65535) return std::unexpected(node.error(fmt::format("bad port {}", n->u)));
    return ReadyCheck::Tcp{std::nullopt, uint16_t(n->u)};
  }
  auto text = TRY(node.as_str());
  auto bad_port = [&] { return std::unexpected(node.error(fmt::format("bad port in '{}'", text))); };
  // A digit string such as "8080" is a bare port; "0" is refused.
  if (auto port = u16_of(text)) {
    if (*port == 0) return bad_port();
    return ReadyCheck::Tcp{std::nullopt, *port};
  }
  // Anything else must split as `host:port`, with the port again digits in 1..65535, so
  // "localhost:0" is refused.
  auto hp = cfg::split_host_port(text);
  if (!hp) return std::unexpected(node.error(fmt::format("expected a port or host:port, got '{}'", text)));
  auto port = u16_of(hp->port);
  if (!port || *port == 0) return bad_port();
  return ReadyCheck::Tcp{hp->host, *port};
}

}  // namespace

Result<std::optional<ReadySpec>> parse_ready(const cfg::CfgNode& node) {
  if (node.value().is_null()) return std::optional<ReadySpec>();
  if (!node.value().is_mapping())
    return std::unexpected(node.error("expected an object with one check, such as {log: \"listening\"}"));
  auto map = *node.object();
  const std::pair<std::string_view, std::string_view> refused[] = {{"shell", cfg::kShellRefusal}};
  // `shell` is refused with the shared explanatory message before unknown keys are checked.
  TRY(map.refuse_keys(refused));
  TRY(map.check_keys(kReadyKeys));

  std::vector<std::string_view> present;
  for (auto check : kChecks)
    if (map.get(check)) present.push_back(check);
  if (present.empty()) return std::unexpected(node.error("ready needs a check: log, tcp, http, cmd, or file"));
  if (present.size() > 1) {
    std::string list;
    for (auto k : present) list += fmt::format("{}'{}'", list.empty() ? "" : ", ", k);
    // Every check found is named, for example "ready takes one check, found 'log', 'tcp'".
    return std::unexpected(node.error(fmt::format("ready takes one check, found {}", list)));
  }

  // Read before the kind is known, so a malformed interval reports its own error even on a log
  // check.
  auto interval = TRY(map.opt_duration("interval"));

  ReadySpec spec;
  std::string_view check = present[0];
  auto value = *map.get(check);
  if (check == "log") {
    if (auto iv = map.get("interval")) return std::unexpected(iv->error("'interval' does not apply to a log check"));
    auto text = TRY(value.string());
    // An empty log text is refused.
    if (text.empty()) return std::unexpected(value.error("the log text is empty"));
    spec.kind = ReadySpec::Log{std::move(text)};
  } else {
    ReadyProbe probe;
    // Without `interval` the probe keeps `ReadyProbe`'s own default.
    if (interval) probe.interval = *interval;
    if (check == "tcp") {
      probe.check.value = TRY(read_tcp(value));
    } else if (check == "http") {
      auto url = cfg::parse_http_url(TRY(value.as_str()));
      if (!url) return std::unexpected(value.error(url.error()));
      probe.check.value = ReadyCheck::Http{std::move(*url)};
    } else if (check == "cmd") {
      probe.check.value = ReadyCheck::Cmd{TRY(cfg::read_cmd(value))};
    } else {
      probe.check.value = ReadyCheck::File{TRY(value.string())};
    }
    spec.kind = std::move(probe);
  }
  // The timeout is read for every kind, log checks included.
  spec.timeout = TRY(map.opt_duration("timeout"));
  return std::optional<ReadySpec>(std::move(spec));
}

}  // namespace zurno::config
