#pragma once
// What one frame shows of a row of the task list: the badge at its right end and the name. Pure.
#include <string>
#include <string_view>

#include "console/draw.hpp"
#include "console/task_tree.hpp"

namespace zurno::console {

// The console's own colours, drawn as RGB.
namespace palette {
inline constexpr Color kBackground = Color::rgb(0x16, 0x1b, 0x22);
inline constexpr Color kText = Color::rgb(0xd1, 0xd7, 0xe0);
inline constexpr Color kMuted = Color::rgb(0x91, 0x98, 0xa1);
inline constexpr Color kSelection = Color::rgb(0x42, 0x4a, 0x57);
inline constexpr Color kGreen = Color::rgb(0x56, 0xd3, 0x64);
inline constexpr Color kGrey = Color::rgb(0xa3, 0xac, 0xb8);
inline constexpr Color kBlue = Color::rgb(0x79, 0xc0, 0xff);
inline constexpr Color kRed = Color::rgb(0xff, 0xa1, 0x98);
}  // namespace palette

struct Badge {
  std::string text;
  Color color;
  bool operator==(const Badge&) const = default;
};

Badge task_badge(const TaskEntry& task);
Badge group_badge(const GroupEntry& group);
// The name a task row shows: its label, or the last path component when it has none or the
// label is the path itself.
std::string row_task_name(std::string_view path, const TaskEntry& task);

}  // namespace zurno::console
