#include "kernel/target.hpp"

#include <nlohmann/json.hpp>

namespace zurno::kernel {

std::string SpaceFilter::prefix() const {
  if (kind == Kind::Any) return "@*/";
  if (space.is_default()) return "";
  return "@" + space.str() + "/";
}

std::string to_string(const LocalTarget& t) {
  switch (t.kind) {
    // Doubled braces print literally: id 7 gives "{id: 7}".
    case LocalTarget::Kind::Id: return fmt::format("{{id: {}}}", t.id.value);
    case LocalTarget::Kind::Glob: return t.space.prefix() + t.text;
    case LocalTarget::Kind::Tag: return t.space.prefix() + "+" + t.text;
  }
  return {};
}

ParseResult<LocalTarget> Target::into_local() const {
  if (kind == Kind::Id) return LocalTarget::of_id(id);
  if (runner) return std::unexpected("runner qualifiers are resolved by the client");
  if (selector.kind == Selector::Kind::Tag) return LocalTarget::tag(space, selector.text);
  return LocalTarget::glob(space, selector.text);
}

std::string to_string(const RunnerRef& r) { return r.text; }

std::string to_string(const Target& t) {
  if (t.kind == Target::Kind::Id) return fmt::format("{{id: {}}}", t.id.value);
  std::string out = t.runner ? t.runner->text + "::" : std::string();
  out += t.space.prefix();
  if (t.selector.kind == Selector::Kind::Tag) out += "+";
  return out + t.selector.text;
}

std::string debug_form(const SpaceFilter& s) {
  return s.kind == SpaceFilter::Kind::Any ? "Any" : fmt::format("One({})", debug_form(s.space));
}

std::string debug_form(const RunnerRef& r) {
  // Indexed by the kind's integer value, so the entries must follow the order of RunnerRef::Kind's
  // values.
  static constexpr const char* names[] = {"Name", "Path", "Url"};
  return fmt::format("{}(\"{}\")", names[static_cast<int>(r.kind)], r.text);
}

static std::string selector_debug(Selector::Kind kind, const std::string& text) {
  return fmt::format("{}(\"{}\")", kind == Selector::Kind::Tag ? "Tag" : "Glob", text);
}

std::string debug_form(const Target& t) {
  if (t.kind == Target::Kind::Id) return fmt::format("Id({})", debug_form(t.id));
  return fmt::format("Select {{ runner: {}, space: {}, selector: {} }}",
                     t.runner ? "Some(" + debug_form(*t.runner) + ")" : std::string("None"), debug_form(t.space),
                     selector_debug(t.selector.kind, t.selector.text));
}

std::string debug_form(const LocalTarget& t) {
  switch (t.kind) {
    case LocalTarget::Kind::Id: return fmt::format("Id({})", debug_form(t.id));
    case LocalTarget::Kind::Glob: return fmt::format("Glob({}, \"{}\")", debug_form(t.space), t.text);
    case LocalTarget::Kind::Tag: return fmt::format("Tag({}, \"{}\")", debug_form(t.space), t.text);
  }
  return {};
}

ParseResult<RunnerRef> parse_runner_ref(std::string_view text) {
  if (text.empty()) return std::unexpected("runner is empty");
  if (text == "*") return std::unexpected("fleet-wide targeting ('*::') is reserved");
  if (text.find('#') != std::string_view::npos) return std::unexpected("sub-world selectors ('runner#sub') are reserved");
  if (text.starts_with("git+")) return std::unexpected("repo runners ('git+') are reserved");
  if (text.starts_with("/") || text.starts_with("~/") || text.starts_with("./"))
    return RunnerRef{RunnerRef::Kind::Path, std::string(text)};
  if (text.find("://") != std::string_view::npos) return RunnerRef{RunnerRef::Kind::Url, std::string(text)};
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::unexpected(fmt::format("bad runner '{}'", text));
  }
  return RunnerRef{RunnerRef::Kind::Name, std::string(text)};
}

// Returns an error message or none. Only "*" and "**" skip the character check; any other empty
// component, as in "a//b" or "a/", is an error.
static std::optional<std::string> check_pattern(std::string_view text) {
  if (text.empty()) return "pattern is empty";
  if (text.front() == '/') return "pattern must not start with '/'";
  size_t start = 0;
  for (;;) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    auto comp = text.substr(start, end - start);
    if (comp != "*" && comp != "**") {
      if (comp.empty()) return "pattern contains empty component";
      for (size_t i = start; i < end; ++i)
        if (!is_task_path_char(text[i]))
          return fmt::format("pattern contains invalid character: '{}'", char_at(text, i));
    }
    // The loop ends only after the last component has been checked.
    if (end == text.size()) return std::nullopt;
    start = end + 1;
  }
}

ParseResult<Target> parse_target(std::string_view text) {
  Target t;
  std::string_view rest = text;
  // Only the first "::" splits off the runner: "box::@dev/+slow" gives runner "box", space "dev"
  // and tag "slow".
  if (auto sep = text.find("::"); sep != std::string_view::npos) {
    t.runner = TRY(parse_runner_ref(text.substr(0, sep)));
    rest = text.substr(sep + 2);
  }
  if (rest.starts_with('@')) {
    auto after = rest.substr(1);
    auto slash = after.find('/');
    // "@dev" without a following slash is refused rather than read as a pattern.
    if (slash == std::string_view::npos) return std::unexpected("a space qualifier must be followed by '/'");
    auto name = after.substr(0, slash);
    if (name == "*") {
      t.space = SpaceFilter::any();
    } else {
      t.space = SpaceFilter::one(TRY(TaskSpaceId::parse(std::string(name))));
    }
    rest = after.substr(slash + 1);
  }
  if (rest.starts_with('+')) {
    auto tag = rest.substr(1);
    // An empty tag or any character outside the task-path set is refused.
    bool ok = !tag.empty();
    for (char c : tag) ok = ok && is_task_path_char(c);
    if (!ok) return std::unexpected(fmt::format("bad tag '+{}'", tag));
    t.selector = {Selector::Kind::Tag, std::string(tag)};
    return t;
  }
  if (auto err = check_pattern(rest)) return std::unexpected(InvalidPath{std::move(*err)}.to_string());
  t.selector = {Selector::Kind::Glob, std::string(rest)};
  return t;
}

template <class Json>
static ParseResult<Wire> read_wire(const Json& value) {
  // A string goes through parse_target, and its error is wrapped as InvalidTarget.
  if (value.is_string()) {
    auto t = parse_target(value.template get_ref<const std::string&>());
    if (!t) return std::unexpected(InvalidTarget{t.error()}.to_string());
    return Wire{std::move(*t)};
  }
  // Other members of the object are ignored, as newer peers may add some.
  if (value.is_object() && value.contains("id")) {
    // A value built in the program may hold a non-negative id as a signed number.
    const auto& id = value["id"];
    // Both unsigned values and non-negative signed values are accepted, so an id built in the
    // program as a signed number still reads; negative ids fall through to the error.
    if (id.is_number_unsigned() || (id.is_number_integer() && id.template get<int64_t>() >= 0))
      return Wire{Target::of_id(TaskId{id.template get<uint64_t>()})};
  }
  return std::unexpected("data did not match any variant of untagged enum Wire");
}

ParseResult<Wire> Wire::read(const nlohmann::json& value) { return read_wire(value); }
ParseResult<Wire> Wire::read(const nlohmann::ordered_json& value) { return read_wire(value); }

nlohmann::ordered_json Wire::to_json() const {
  // Id targets are written as {"id": n} and all others as their text form, the two shapes read
  // accepts.
  if (target.kind == Target::Kind::Id) return nlohmann::ordered_json{{"id", target.id.value}};
  return to_string(target);
}

}  // namespace zurno::kernel
