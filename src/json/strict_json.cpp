#include "json/strict_json.hpp"

#include <limits>
#include <unordered_set>

#include <fmt/format.h>

namespace zurno::json {

namespace {

// Builds the document itself so that it can refuse a repeated key, which nlohmann's DOM parser
// would silently overwrite. An open object gathers its members in a scratch list of its depth and
// takes them in one exact allocation when it closes: an ordered object's own list, whose keys are
// const, copies every member, subtree and all, each time it grows. Keys are checked against the
// scratch list by a scan, or a hash set once an object has many (a client's choice on the wire),
// so one object with many keys costs linear time, not quadratic.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  // The first `skip` elements of the streamed array are dropped, not handed on: an earlier
  // reading of the same text handed them on already.
  explicit StrictBuilder(size_t max_depth, std::string_view stream_key = {}, const ElementSink* sink = nullptr,
                         const PackedArrays* packed = nullptr, size_t skip = 0)
      : max_depth_(max_depth), stream_key_(stream_key), sink_(sink), packed_(packed), skip_(skip) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    Json array = Json::array();
    array.get_ref<Json::array_t&>().reserve(2);  // most arrays of records are pairs
    return open(std::move(array));
  }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (!top().add_key(k, steps_)) return fail_with(duplicate_field(k));
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix: users need the reason only.
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
      what = what.substr(pos + 2);
    return fail_with(what);
  }

  size_t steps() const { return steps_; }

  Result<Json> finish() {
    if (error_) return fail(*error_);
    return std::move(root_);
  }

 private:
  struct Open {
    // Small records are the common case: a scan of their few members beats hashing.
    static constexpr size_t kScanLimit = 16;
    Json* value = nullptr;
    Members members;                       // of an object, until it closes
    std::unordered_set<std::string> keys;  // of an object once it has more than kScanLimit members
    bool streamed = false;                 // the array whose elements go to the sink
    bool packing = false;                  // an array whose elements are packed into `packed`
    std::vector<std::uint8_t> packed;

    bool add_key(const std::string& k, size_t& steps) {
      if (members.size() < kScanLimit) {
        steps += members.size();
        for (const auto& m : members)
          if (m.first == k) return false;
        return true;
      }
      if (keys.empty()) {
        steps += members.size();
        for (const auto& m : members) keys.insert(m.first);
      }
      ++steps;
      return keys.insert(k).second;
    }
  };

  Open& top() { return stack_[depth_ - 1]; }

  // Places `v` in the innermost open container (or as the root) and returns where it now lives
  // until that container closes.
  Json* place(Json v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return &root_;
    }
    Open& o = top();
    if (o.value->is_array()) {
      o.value->push_back(std::move(v));
      return &o.value->back();
    }
    o.members.emplace_back(std::move(key_), std::move(v));
    return &o.members.back().second;
  }

  bool put(Json v) {
    place(std::move(v));
    hand_over();
    return true;
  }

  bool open(Json container) {
    if (depth_ >= max_depth_) return fail_with("recursion limit exceeded");
    // The streamed array: directly under the top-level object, at the chosen key.
    bool streamed = sink_ != nullptr && container.is_array() && depth_ == 1 && key_ == stream_key_;
    bool packing = packed_ != nullptr && container.is_array() && depth_ > 2 && stack_[1].streamed && key_ == packed_->key;
    Json* at = place(std::move(container));
    // Open records are kept for reuse, so that their scratch lists keep their capacity.
    if (depth_ == stack_.size()) stack_.emplace_back();
    Open& o = stack_[depth_++];
    o.value = at;
    o.members.clear();
    if (!o.keys.empty()) o.keys.clear();
    o.streamed = streamed;
    o.packing = packing;
    o.packed.clear();
    return true;
  }

  bool close() {
    Open& o = top();
    if (o.value->is_object()) {
      // `key` has already refused a repeat, so the members are appended without the map's scan.
      auto& members = static_cast<Json::object_t::Container&>(o.value->get_ref<Json::object_t&>());
      members.reserve(o.members.size());
      steps_ += o.members.size();
      for (auto& [k, v] : o.members) members.emplace_back(std::move(k), std::move(v));
      o.members.clear();
    }
    if (o.packing) *o.value = Json::binary(std::move(o.packed));
    --depth_;
    hand_over();
    return true;
  }

  // Moves a just completed element of the streamed array out to the sink.
  void hand_over() {
    if (depth_ > 2 && top().packing) {
      auto& elements = top().value->get_ref<Json::array_t&>();
      Json element = std::move(elements.back());
      elements.pop_back();
      packed_->element(std::move(element), top().packed);
      return;
    }
    if (depth_ != 2 || !top().streamed) return;
    auto& elements = top().value->get_ref<Json::array_t&>();
    Json element = std::move(elements.back());
    elements.pop_back();
    if (skip_ > 0) {
      --skip_;
      return;
    }
    (*sink_)(std::move(element), stack_[0].members);
  }

  bool fail_with(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  size_t max_depth_;
  std::string_view stream_key_;
  const ElementSink* sink_;
  const PackedArrays* packed_;
  size_t skip_;
  Json root_;
  std::vector<Open> stack_;
  size_t depth_ = 0;
  std::string key_;
  std::optional<std::string> error_;
  size_t steps_ = 0;  // see JsonWork::member_steps
};

// Builds the document straight from the text by recursive descent, with the strict builder's
// rules: repeated keys and nesting past the bound refused, integers apart from fractions,
// streamed and packed arrays handed over alike. It gives up (no message) on anything the strict
// builder would refuse or that it leaves to nlohmann's parser; the caller then reads the text
// with that one.
class FastBuilder {
  static constexpr size_t kElementDepth = 2;  // the top-level object and the streamed array around it

 public:
  FastBuilder(std::string_view text, size_t max_depth, std::string_view stream_key, const ElementSink* sink,
              const PackedArrays* packed)
      : in_(text), max_depth_(max_depth), stream_key_(stream_key), sink_(sink), packed_(packed),
        scratch_(max_depth + 1) {}

  std::optional<Json> run() {
    Json root;
    if (!value(root, 0, Place::Root) || !in_.at_end()) return std::nullopt;
    return root;
  }
  // `run` then leaves the streamed array's elements unread: it finds their texts and keeps them,
  // with the top-level members so far, in `split`.
  void split_into(SplitText& split) { split_ = &split; }
  // The text, one element of the streamed array, read as it is in place.
  std::optional<Json> run_element() {
    // One block for the packed rows of a modest element, which take at most about twice the
    // bytes of their text: grown by doubling from nothing, the buffer was copied over and faulted
    // in afresh at every step, on each of the reading threads. A large element's buffer still
    // grows: a block reserved whole would stay resident at the top of its thread's heap.
    if (in_.size() <= kReserveUpTo) packing_.reserve(kPackedPerTextByte * in_.size());
    Json element;
    if (!value(element, kElementDepth, Place::Streamed) || !in_.at_end()) return std::nullopt;
    return element;
  }
  // How many elements of the streamed array went to the sink.
  size_t handed() const { return handed_; }

 private:
  enum class Place { Root, Plain, Streamed };  // the root; outside or inside a streamed element

  struct Scratch {
    Members members;
    std::unordered_set<std::string> keys;  // once an object has more than kScanLimit members
  };
  static constexpr size_t kScanLimit = 16;
  static constexpr size_t kPackedPerTextByte = 2;
  static constexpr size_t kReserveUpTo = size_t{512} << 10;

  // `depth`: the containers open around the value.
  bool value(Json& out, size_t depth, Place place) {
    switch (in_.peek()) {
      case '{':
        return depth < max_depth_ && in_.consume('{') && object(out, depth, place);
      case '[':
        return depth < max_depth_ && in_.consume('[') && array(out, depth, place);
      case '"': {
        std::string text;
        if (!in_.string(text)) return false;
        out = Json(std::move(text));
        return true;
      }
      case 't':
      case 'f':
      case 'n': {
        bool is_null = false;
        bool v = false;
        if (!in_.literal(is_null, v)) return false;
        out = is_null ? Json(nullptr) : Json(v);
        return true;
      }
      default: {
        TextReader::Number n;
        if (!in_.number(n)) return false;
        if (n.is_float) {
          out = Json(n.real);
        } else if (n.negative) {
          out = Json(static_cast<std::int64_t>(0 - n.magnitude));
        } else {
          out = Json(n.magnitude);
        }
        return true;
      }
    }
  }

  bool fresh_key(Scratch& s, const std::string& key) {
    if (s.members.size() < kScanLimit) {
      for (const auto& m : s.members)
        if (m.first == key) return false;
      return true;
    }
    if (s.keys.empty())
      for (const auto& m : s.members) s.keys.insert(m.first);
    return s.keys.insert(key).second;
  }

  bool object(Json& out, size_t depth, Place place) {
    Scratch& s = scratch_[depth];
    s.members.clear();
    if (!s.keys.empty()) s.keys.clear();
    if (!in_.consume('}')) {
      do {
        std::string key;
        if (!in_.string(key) || !fresh_key(s, key) || !in_.consume(':')) return false;
        bool array_next = in_.peek() == '[';
        if (place == Place::Root && (sink_ != nullptr || split_ != nullptr) && array_next && key == stream_key_) {
          if (depth + 1 >= max_depth_ || !streamed(s, std::move(key), depth + 1)) return false;
          continue;
        }
        bool packing = place == Place::Streamed && packed_ != nullptr && array_next && key == packed_->key;
        s.members.emplace_back(std::move(key), Json());
        Json& v = s.members.back().second;
        if (packing ? !(depth + 1 < max_depth_ && in_.consume('[') && packed(v, depth + 1))
                    : !value(v, depth + 1, place == Place::Root ? Place::Plain : place))
          return false;
      } while (in_.consume(','));
      if (!in_.consume('}')) return false;
    }
    out = Json::object();
    // Repeats are refused above, so the members go in without the map's scan.
    auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    members.reserve(s.members.size());
    for (auto& [k, v] : s.members) members.emplace_back(std::move(k), std::move(v));
    s.members.clear();
    return true;
  }

  bool array(Json& out, size_t depth, Place place) {
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    if (in_.consume(']')) return true;
    do {
      elements.emplace_back();
      if (!value(elements.back(), depth + 1, place == Place::Root ? Place::Plain : place)) return false;
    } while (in_.consume(','));
    return in_.consume(']');
  }

  // The streamed array, `depth` containers around it: it stays empty in the document.
  bool streamed(Scratch& top, std::string key, size_t depth) {
    top.members.emplace_back(std::move(key), Json::array());
    if (split_ != nullptr) {
      split_->members_so_far = top.members;
      return in_.array_elements(split_->elements);
    }
    in_.consume('[');
    if (in_.consume(']')) return true;
    do {
      Json element;
      if (!value(element, depth + 1, Place::Streamed)) return false;
      (*sink_)(std::move(element), top.members);
      ++handed_;
    } while (in_.consume(','));
    return in_.consume(']');
  }

  // A packed array, `depth` containers around it, becomes a binary value of its packed elements.
  bool packed(Json& out, size_t depth) {
    // An element read as a tree may hold a packed array of its own, packed while this one's
    // bytes wait: each open packed array has the buffer of its level.
    const size_t level = open_packs_++;
    bool read = pack_elements(level, depth);
    --open_packs_;
    if (!read) return false;
    const std::vector<std::uint8_t>& bytes = packing(level);
    out = Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return true;
  }

  // Packed into a buffer kept across arrays, whose pages are already in place, and copied out
  // once at its size: growing a new buffer page by page costs more than the packing. Taken again
  // after each element read as a tree: a deeper level may have been added meanwhile.
  std::vector<std::uint8_t>& packing(size_t level) {
    if (level == 0) return packing_;
    if (level > nested_packing_.size()) nested_packing_.resize(level);
    return nested_packing_[level - 1];
  }

  bool pack_elements(size_t level, size_t depth) {
    packing(level).clear();
    if (in_.consume(']')) return true;
    // A direct element opens an object, its arrays and their pairs.
    bool direct = packed_->direct && depth + 3 < max_depth_;
    do {
      size_t at = in_.pos();
      size_t size = packing(level).size();
      if (direct && packed_->direct(in_, packing(level))) continue;
      in_.seek(at);
      packing(level).resize(size);
      Json element;
      if (!value(element, depth + 1, Place::Streamed)) return false;
      packed_->element(std::move(element), packing(level));
    } while (in_.consume(','));
    return in_.consume(']');
  }

  TextReader in_;
  size_t max_depth_;
  std::string_view stream_key_;
  const ElementSink* sink_;
  const PackedArrays* packed_;
  std::vector<Scratch> scratch_;  // one per depth, kept for their capacity
  std::vector<std::uint8_t> packing_;  // the outermost packed array's
  std::vector<std::vector<std::uint8_t>> nested_packing_;  // those of packed arrays inside its elements, by level
  size_t open_packs_ = 0;
  size_t handed_ = 0;
  SplitText* split_ = nullptr;
};

std::string one_of(std::span<const std::string_view> expected) {
  switch (expected.size()) {
    case 0:
      return "";
    case 1:
      return fmt::format("`{}`", expected[0]);
    case 2:
      return fmt::format("`{}` or `{}`", expected[0], expected[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < expected.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", expected[i]);
      }
      return out;
    }
  }
}

template <class T>
Result<T> read_integer(const Json& value, std::string_view name) {
  if (value.is_number_unsigned()) {
    auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(value, name));
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) return fail(invalid_value(value, name));
      if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return fail(invalid_value(value, name));
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        return fail(invalid_value(value, name));
    }
    return static_cast<T>(v);
  }
  return fail(invalid_type(value, name));
}

}  // namespace

namespace {

Result<Json> build(std::string_view text, StrictBuilder& builder) {
  // nlohmann's lexer takes a NUL byte for the end of the text and would leave the rest unread.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return failf("syntax error at byte {}: a NUL byte is not allowed", nul + 1);
  nlohmann::json_sax<Json>* sax = &builder;
  Json::sax_parse(text.begin(), text.end(), sax, nlohmann::detail::input_format_t::json, true);
  return builder.finish();
}

}  // namespace

Result<Json> parse_strict(std::string_view text, size_t max_depth, JsonWork* work) {
  StrictBuilder builder(max_depth);
  auto doc = build(text, builder);
  if (work) work->member_steps = builder.steps();
  return doc;
}

Result<Json> parse_strict_streaming(std::string_view text, std::string_view key, const ElementSink& element,
                                    const PackedArrays* packed, size_t max_depth) {
  FastBuilder fast(text, max_depth, key, &element, packed);
  if (auto doc = fast.run()) return std::move(*doc);
  StrictBuilder builder(max_depth, key, &element, packed, fast.handed());
  return build(text, builder);
}

std::optional<SplitText> split_streamed(std::string_view text, std::string_view key, size_t max_depth) {
  SplitText split;
  FastBuilder fast(text, max_depth, key, nullptr, nullptr);
  fast.split_into(split);
  auto doc = fast.run();
  if (!doc) return std::nullopt;
  split.document = std::move(*doc);
  return split;
}

std::optional<Json> parse_streamed_element(std::string_view text, const PackedArrays* packed, size_t max_depth) {
  return FastBuilder(text, max_depth, {}, nullptr, packed).run_element();
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, one_of(expected));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(expected));
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

std::string invalid_length(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

template <>
Result<bool> read<bool>(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}
template <>
Result<std::string> read<std::string>(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}
template <> Result<uint64_t> read<uint64_t>(const Json& v) { return read_integer<uint64_t>(v, "u64"); }
template <> Result<uint32_t> read<uint32_t>(const Json& v) { return read_integer<uint32_t>(v, "u32"); }
template <> Result<uint16_t> read<uint16_t>(const Json& v) { return read_integer<uint16_t>(v, "u16"); }
template <> Result<uint8_t> read<uint8_t>(const Json& v) { return read_integer<uint8_t>(v, "u8"); }
template <> Result<int64_t> read<int64_t>(const Json& v) { return read_integer<int64_t>(v, "i64"); }
template <> Result<int32_t> read<int32_t>(const Json& v) { return read_integer<int32_t>(v, "i32"); }
template <>
Result<double> read<double>(const Json& value) {
  if (!value.is_number()) return fail(invalid_type(value, "f64"));
  return value.get<double>();
}

Result<ObjectReader> ObjectReader::open(const Json& value, std::initializer_list<std::string_view> fields,
                                        std::string_view expected) {
  if (!value.is_object()) return fail(invalid_type(value, expected));
  std::span<const std::string_view> names(fields.begin(), fields.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool known = false;
    for (auto f : fields) known = known || f == it.key();
    if (!known) return fail(unknown_field(it.key(), names));
  }
  return ObjectReader(value);
}

Result<ObjectReader> ObjectReader::open_lenient(const Json& value, std::string_view expected) {
  if (!value.is_object()) return fail(invalid_type(value, expected));
  return ObjectReader(value);
}

const Json* ObjectReader::get(std::string_view key) const {
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

Result<const Json*> ObjectReader::require(std::string_view key) const {
  if (const Json* v = get(key)) return v;
  return fail(missing_field(key));
}

}  // namespace zurno::json
