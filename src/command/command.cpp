/*
 * Reads and writes the commands a client sends to the runner. `from_yaml` accepts either a mapping
 * tagged by "command" or a sequence whose first item is the verb and whose remaining items are the
 * verb's fields in table order; `from_json` converts to the YAML value first, so both inputs share
 * one reader. The `kVerbs` table, indexed by the verb's value, gives each verb its wire name, its
 * name for messages and its fields. `add` has a reader of its own with nine keys and is refused in
 * sequence form. `to_json` writes the mapping form back.
 */
#include "command/command.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "json/strict_json.hpp"

namespace zurno::command {

using cfg::YamlValue;
using Verb = Command::Verb;

namespace {

// One row per verb, in index order: its wire name, its variant name for messages, and its
// fields in the order of the array form.
struct VerbRow {
  // Only the first `field_count` entries of `fields` are used; the rest stay empty.
  Verb verb;
  std::string_view name;
  std::string_view variant;
  std::array<std::string_view, 2> fields;
  size_t field_count;
};

// Row i must hold the verb whose value is i, because `row_of` indexes by that value and
// `read_verb` casts a number straight to a `Verb`; a new verb needs its row at its own index and a
// larger size.
constexpr std::array<VerbRow, 14> kVerbs = {{
    {Verb::Batch, "batch", "Batch", {"commands"}, 1},
    {Verb::Down, "down", "Down", {}, 0},
    {Verb::Quit, "quit", "Quit", {}, 0},
    {Verb::Up, "up", "Up", {}, 0},
    {Verb::Start, "start", "Start", {"target"}, 1},
    {Verb::Stop, "stop", "Stop", {"target"}, 1},
    {Verb::Kill, "kill", "Kill", {"target"}, 1},
    {Verb::Veto, "veto", "Veto", {"target"}, 1},
    {Verb::Restart, "restart", "Restart", {"target"}, 1},
    {Verb::ForceRestart, "force-restart", "ForceRestart", {"target"}, 1},
    {Verb::Add, "add", "Add", {}, 0},
    {Verb::Remove, "remove", "Remove", {"target"}, 1},
    {Verb::Rename, "rename", "Rename", {"target", "name"}, 2},
    {Verb::Duplicate, "duplicate", "Duplicate", {"target", "name"}, 2},
}};

// No bounds check: `v` must be one of the 14 verbs.
const VerbRow& row_of(Verb v) { return kVerbs[static_cast<size_t>(v)]; }

using Fail = std::unexpected<std::string>;

// A name reads as its verb; an unknown name fails with the list of every wire name. An unsigned
// index also reads: 1 is Down, while 14 fails with "expected variant index 0 <= i < 14".
ParseResult<Verb> read_verb(const YamlValue& v) {
  if (const auto* s = v.as_string()) {
    if (auto verb = verb_from_name(*s)) return *verb;
    std::array<std::string_view, kVerbs.size()> names;
    for (size_t i = 0; i < kVerbs.size(); ++i) names[i] = kVerbs[i].name;
    return Fail(json::unknown_variant(*s, names));
  }
  // Only unsigned numbers are indexes; a negative or fractional number falls through to the type
  // error.
  if (const auto* n = v.as_number(); n && n->kind == cfg::YamlNumber::Kind::Unsigned) {
    if (n->u < kVerbs.size()) return static_cast<Verb>(n->u);
    return Fail(fmt::format("invalid value: {}, expected variant index 0 <= i < {}", cfg::describe(v), kVerbs.size()));
  }
  return Fail(cfg::invalid_type(v, "variant identifier"));
}

// No conversion: a number or a boolean is a type error, not text.
ParseResult<std::string> read_text(const YamlValue& v) {
  if (const auto* s = v.as_string()) return *s;
  return Fail(cfg::invalid_type(v, "a string"));
}

// Null reads as an absent value rather than as an error.
ParseResult<std::optional<std::string>> read_opt_text(const YamlValue& v) {
  if (v.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(read_text(v)));
}

// Stops at the first item that fails and returns its error; the items read before it are dropped.
template <class T, class F>
ParseResult<std::vector<T>> read_list(const YamlValue& v, F&& item) {
  const auto* seq = v.as_sequence();
  if (!seq) return Fail(cfg::invalid_type(v, "a sequence"));
  std::vector<T> out;
  for (const auto& e : *seq) {
    out.push_back(TRY(item(e)));
  }
  return out;
}

// Keys must be strings; a null value is kept as an empty optional rather than refused.
ParseResult<std::map<std::string, std::optional<std::string>>> read_env(const YamlValue& v) {
  const auto* map = v.as_mapping();
  if (!map) return Fail(cfg::invalid_type(v, "a map"));
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& e : *map) {
    auto k = TRY(read_text(e.key));
    auto val = TRY(read_opt_text(e.value));
    // The environment is passed as C strings, which would end at the NUL.
    if (k.contains('\0')) return Fail("env name contains a NUL character");
    if (val && val->contains('\0')) return Fail(fmt::format("env value of `{}` contains a NUL character", cfg::printable(k)));
    out[k] = std::move(val);  // a name given twice keeps the later value
  }
  return out;
}

// Sets one field of a verb other than `add` from its value.
ParseResult<void> read_field(std::string_view field, const YamlValue& v, Command& c) {
  // Names outside these three change nothing; callers only pass the fields of the verb's row.
  if (field == "target") {
    c.target = TRY(read_wire_target(v));
  } else if (field == "name") {
    c.name = TRY(read_text(v));
  } else if (field == "commands") {
    // Each element goes through `from_yaml` again, so a batch may hold further batches.
    c.commands = TRY(read_list<Command>(v, [](const YamlValue& e) { return Command::from_yaml(e); }));
  }
  return {};
}

// Keys that are not strings or not among the nine are ignored. `seen` is indexed by a key's
// position in `kFields`, so `seen[0]` is target, and a key met a second time fails. Each value is
// read as it is met, so the first bad value is the one reported.
ParseResult<Command> read_add(const cfg::YamlMapping& map) {
  constexpr std::array<std::string_view, 9> kFields = {"target", "label", "cwd", "env", "deps", "tags", "cmd", "script", "shell"};
  std::array<const YamlValue*, kFields.size()> seen{};
  AddSpec spec;
  const YamlValue* cmd = nullptr;
  cfg::CmdGroup group;
  for (const auto& e : map) {
    const auto* key = e.key.as_string();
    if (!key) continue;
    auto it = std::find(kFields.begin(), kFields.end(), *key);
    if (it == kFields.end()) continue;
    auto& slot = seen[size_t(it - kFields.begin())];
    if (slot) return Fail(json::duplicate_field(*key));
    slot = &e.value;
    const YamlValue& v = e.value;
    if (*key == "target") {
      spec.target = TRY(read_wire_target(v));
    } else if (*key == "label" || *key == "cwd") {
      (*key == "label" ? spec.label : spec.cwd) = TRY(read_opt_text(v));
    } else if (*key == "env") {
      spec.env = TRY(read_env(v));
    } else if (*key == "deps") {
      spec.deps = TRY(read_list<kernel::Target>(v, read_wire_target));
    } else if (*key == "tags") {
      spec.tags = TRY(read_list<std::string>(v, read_text));
    } else if (*key == "cmd") {
      // Only remembered here and read after the loop, once every key has been seen.
      cmd = &v;
    } else if (*key == "script") {
      const auto* s = v.as_string();
      if (!s) return Fail(cfg::invalid_type(v, "path string"));
      group.script = *s;
    } else {
      group.shell = true;
    }
  }
  // Target is the one required key; every other key may be absent.
  if (!seen[0]) return Fail(json::missing_field("target"));
  if (cmd) {
    // An empty vector reads: refusing it needs the runner, which does so when it executes the
    // command ("cmd must not be empty"), the text a script's `add` shows.
    const auto* items = cmd->as_sequence();
    group.cmd = items && items->empty() ? cfg::Argv{} : TRY(cfg::cmd_from_value(*cmd));
  }
  // The combination of cmd, script and shell is judged by `cmd_or_script`, and its error is
  // returned unchanged.
  spec.program = TRY(cfg::cmd_or_script(std::move(group)));
  return Command::make_add(std::move(spec));
}

// The first pass finds the tag wherever it stands in the mapping, so key order never matters; a
// second "command" key fails.
ParseResult<Command> read_object(const cfg::YamlMapping& map) {
  const YamlValue* tag = nullptr;
  for (const auto& e : map) {
    if (const auto* k = e.key.as_string(); k && *k == "command") {
      if (tag) return Fail(json::duplicate_field("command"));
      tag = &e.value;
    }
  }
  if (!tag) return Fail(json::missing_field("command"));
  auto verb = TRY(read_verb(*tag));
  if (verb == Verb::Add) return read_add(map);

  const VerbRow& row = row_of(verb);
  Command c = Command::plain(verb);
  // Two slots because no verb in the table has more than two fields.
  std::array<bool, 2> seen{};
  for (const auto& e : map) {
    const auto* key = e.key.as_string();
    if (!key) continue;
    // Keys that match no field of the row, "command" included, are skipped, so extra keys are
    // accepted silently.
    for (size_t i = 0; i < row.field_count; ++i) {
      if (row.fields[i] != *key) continue;
      if (seen[i]) return Fail(json::duplicate_field(*key));
      seen[i] = true;
      TRY(read_field(*key, e.value, c));
    }
  }
  for (size_t i = 0; i < row.field_count; ++i)
    if (!seen[i]) return Fail(json::missing_field(row.fields[i]));
  return c;
}

// The count excludes the verb: ["rename", "a"] gives 1 < 2 and fails with "expected struct variant
// Command::Rename with 2 elements", while ["down", "x"] gives 1 > 0 and fails with "expected 0
// elements in sequence".
ParseResult<Command> read_array(const cfg::YamlSequence& seq) {
  if (seq.empty()) return Fail("invalid length 0, expected internally tagged enum Command");
  auto verb = TRY(read_verb(seq[0]));
  const VerbRow& row = row_of(verb);
  // The verb is read first, so an unknown verb is reported before the refusal of `add`.
  if (verb == Verb::Add) return Fail("invalid type: sequence, expected struct variant Command::Add");
  size_t given = seq.size() - 1;
  if (given < row.field_count)
    return Fail(fmt::format("invalid length {}, expected struct variant Command::{} with {} element{}", given,
                            row.variant, row.field_count, row.field_count == 1 ? "" : "s"));
  if (given > row.field_count)
    return Fail(fmt::format("invalid length {}, expected {} element{} in sequence", given, row.field_count,
                            row.field_count == 1 ? "" : "s"));
  Command c = Command::plain(verb);
  for (size_t i = 0; i < row.field_count; ++i)
    TRY(read_field(row.fields[i], seq[i + 1], c));
  return c;
}

}  // namespace

std::optional<Verb> verb_from_name(std::string_view name) {
  for (const auto& row : kVerbs)
    if (row.name == name) return row.verb;
  return std::nullopt;
}

// A string goes through `parse_target` and its parse error is reported; otherwise only a value
// with an unsigned "id" reads, as an id target, and everything else fails with one message.
ParseResult<kernel::Target> read_wire_target(const YamlValue& value) {
  if (const auto* s = value.as_string()) {
    auto t = kernel::parse_target(*s);
    if (!t) return Fail(kernel::InvalidTarget{t.error()}.to_string());
    return std::move(*t);
  }
  if (const YamlValue* id = value.find("id")) {
    if (const auto* n = id->as_number(); n && n->kind == cfg::YamlNumber::Kind::Unsigned)
      return kernel::Target::of_id(kernel::TaskId{n->u});
  }
  return Fail("data did not match any variant of untagged enum Wire");
}

Command Command::batch(std::vector<Command> commands) {
  Command c = plain(Verb::Batch);
  c.commands = std::move(commands);
  return c;
}

Command Command::plain(Verb verb) {
  Command c;
  c.verb = verb;
  return c;
}

Command Command::targeted(Verb verb, kernel::Target target) {
  Command c = plain(verb);
  c.target = std::move(target);
  return c;
}

Command Command::named(Verb verb, kernel::Target target, std::string name) {
  Command c = targeted(verb, std::move(target));
  c.name = std::move(name);
  return c;
}

Command Command::make_add(AddSpec spec) {
  // The target is copied into the command as well, so code that reads `target` sees the same
  // target that `add` holds.
  Command c = targeted(Verb::Add, spec.target);
  c.add = std::move(spec);
  return c;
}

std::string_view Command::verb_name() const { return row_of(verb).name; }

ParseResult<Command> Command::from_yaml(const YamlValue& value) {
  if (const auto* map = value.as_mapping()) return read_object(*map);
  if (const auto* seq = value.as_sequence()) return read_array(*seq);
  return Fail(cfg::invalid_type(value, "internally tagged enum Command"));
}

ParseResult<Command> Command::from_json(const nlohmann::ordered_json& value) {
  return from_yaml(cfg::yaml_from_json(value));
}

// "command" is written first, and `ordered_json` keeps insertion order, so it leads the output.
nlohmann::ordered_json Command::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["command"] = verb_name();
  // An `Add` with no spec falls through to the row loop, which has no fields for `add`, so only
  // "command" is written.
  if (verb == Verb::Add && add) {
    const AddSpec& a = *add;
    out["target"] = kernel::Wire{a.target}.to_json();
    if (a.label) out["label"] = *a.label;
    if (a.cwd) out["cwd"] = *a.cwd;
    if (a.env) {
      auto env = nlohmann::ordered_json::object();
      // An empty value is written as null, which `read_opt_text` reads back as an empty optional.
      for (const auto& [k, v] : *a.env) env[k] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
      out["env"] = std::move(env);
    }
    // Deps and tags are omitted when empty, as are label, cwd and env when absent.
    if (!a.deps.empty()) {
      auto deps = nlohmann::ordered_json::array();
      for (const auto& d : a.deps) deps.push_back(kernel::Wire{d}.to_json());
      out["deps"] = std::move(deps);
    }
    if (!a.tags.empty()) out["tags"] = a.tags;
    if (const auto* argv = a.program.argv()) out["cmd"] = *argv;
    else out["script"] = *a.program.script();
    return out;
  }
  const VerbRow& row = row_of(verb);
  for (size_t i = 0; i < row.field_count; ++i) {
    std::string_view f = row.fields[i];
    if (f == "target") {
      out["target"] = kernel::Wire{target}.to_json();
    } else if (f == "name") {
      out["name"] = name;
    } else {
      // "commands" is the only field left in the table, and each nested command is written by
      // recursion.
      auto list = nlohmann::ordered_json::array();
      for (const auto& c : commands) list.push_back(c.to_json());
      out["commands"] = std::move(list);
    }
  }
  return out;
}

}  // namespace zurno::command
