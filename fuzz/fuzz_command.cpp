// The `Command` reader never crashes on a client's record, JSON or YAML, and what it reads writes
// back to JSON that reads as the same command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cfg/yaml_value.hpp"
#include "command/command.hpp"
#include "json/strict_json.hpp"

namespace {

void round_trip(const zurno::command::Command& command) {
  nlohmann::ordered_json json;
  try {
    json = command.to_json();
    (void)json.dump();
  } catch (const nlohmann::json::type_error&) {
    return;  // text that is not UTF-8 cannot be written back
  }
  auto again = zurno::command::Command::from_json(json);
  if (!again || !(*again == command)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader, so that each keeps its own corpus entries.
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto json = zurno::json::parse_strict(text);
    if (!json) return 0;
    if (auto command = zurno::command::Command::from_json(*json)) round_trip(*command);
  } else {
    auto yaml = zurno::cfg::parse_yaml(text);
    if (!yaml) return 0;
    if (auto command = zurno::command::Command::from_yaml(*yaml)) round_trip(*command);
  }
  return 0;
}
