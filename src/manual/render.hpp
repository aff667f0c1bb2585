#pragma once
// The two text forms of compiled blocks: markdown (for pipes) and styled terminal lines wrapped to
// a width, the conversion of styled lines to text with or without colour, and the colour decision
// from the environment. Pure functions apart from `use_color`, which reads the environment.
#include <string>
#include <string_view>
#include <vector>

#include "console/draw.hpp"
#include "manual/model.hpp"
#include "term/cell.hpp"

namespace zurno::manual {

using console::Line;
using console::Span;
using term::Attrs;

// The styles of the help output.
Attrs bold_style();
Attrs command_style();  // palette colour 6
Attrs faint_style();    // palette colour 8

// Appends the markdown of `blocks`, `prefix` before every line ("> " and the outer prefix inside
// a callout).
void render_markdown(const Blocks& blocks, std::string_view prefix, std::string& out);
// The markdown of inline runs.
std::string markdown_inlines(const Inlines& inlines);
// `text` as a code span: single backticks, or double ones with a blank inside when it holds one.
std::string code_span(std::string_view text);

// Appends styled lines for `blocks`, wrapped to `width` columns; blocks are separated by one
// empty line. Code lines are never wrapped.
void render_terminal(const Blocks& blocks, std::size_t width, std::vector<Line>& lines);
// The spans of inline runs over a base style.
Line inline_spans(const Inlines& inlines, const Attrs& base);

// Each line's text followed by LF; with colour, the SGR changes between spans and back to the
// default style at the end of each line.
std::string render_lines(const std::vector<Line>& lines, bool color);

// Colour exactly when NO_COLOR is unset or empty and TERM is not "dumb".
bool use_color();

}  // namespace zurno::manual
