// Configuration text never crashes its readers: the same bytes are read as a project file's task
// table and sections, a hook command, a keymap action, a JSON command and a `cmd` string.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "cfg/cmd_words.hpp"
#include "command/command.hpp"
#include "config/action.hpp"
#include "config/config.hpp"
#include "json/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zurno::cfg::split_cmd(text);
  if (auto j = zurno::json::parse_strict(text)) (void)zurno::command::Command::from_json(*j);
  auto doc = zurno::cfg::parse_yaml(text);
  if (!doc) return 0;
  (void)zurno::command::Command::from_yaml(*doc);
  (void)zurno::config::Action::from_yaml(*doc);
  (void)zurno::cfg::expand_js_directives(*doc, {"/nonexistent", {}});
  auto map = zurno::cfg::CfgNode::root(*doc).object();
  if (!map) return 0;
  zurno::config::Config config = zurno::config::Config::make_default();
  std::set<std::string> paths;
  (void)zurno::config::parse_project_sections(config, *map, "/nonexistent");
  (void)zurno::config::parse_tasks(config, *map, "/nonexistent", "m", paths);
  if (auto km = map->get("keymap")) (void)zurno::config::parse_keymap_group(config.keymap.tasks, *km);
  return 0;
}
