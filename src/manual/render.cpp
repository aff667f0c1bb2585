/*
 * Turns compiled blocks into two outputs: markdown text and styled terminal lines, plus the
 * conversion of those lines to plain or coloured text. `render_markdown` walks the blocks, writes
 * a prefix-only line before each one and hands it to `markdown_block`. `render_terminal` puts one
 * empty line between blocks and hands each to `terminal_block`, which wraps text through
 * `console::wrap_spans`. Callouts recurse into both walkers: the markdown side adds "> " to the
 * prefix, and the terminal side renders at two fewer columns and puts a coloured bar in front of
 * each body line. Usage blocks produce nothing in either form.
 */
#include "manual/render.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "term/ansi.hpp"

namespace zurno::manual {

namespace {

using term::Color;

// The mode bits are ORed in, so existing bits stay: an Em inside a Strong comes out both bold and
// italic.
Attrs with_mode(Attrs a, std::uint8_t mode) {
  a.mode |= mode;
  return a;
}

// Maps a variant to a palette index. The return after the switch covers values outside the three
// named variants.
Color variant_color(CalloutVariant v) {
  switch (v) {
    case CalloutVariant::Note: return Color::idx(4);
    case CalloutVariant::Tip: return Color::idx(2);
    case CalloutVariant::Warning: return Color::idx(3);
  }
  return Color::idx(4);
}

// A table cell: every '|' escaped before any code span is made.
std::string cell(std::string_view text) {
  // For example, "a|b" becomes "a\|b", and `code_cell` then gives `a\|b`, so the bar never ends
  // the table cell.
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}
// Escaping comes first, so the backslash ends up inside the code span.
std::string code_cell(std::string_view text) { return code_span(cell(text)); }

// Used on the separator lines, so a "> " prefix gives ">" and an empty prefix gives an empty line,
// with no trailing blanks.
std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// The code text's lines: split at LF, a trailing CR dropped, no line for a final empty piece.
std::vector<std::string_view> code_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // "a\r\nb\n" gives "a" and "b"; "a\n\nb" keeps the empty middle line; empty text gives no lines.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (l.ends_with('\r')) l.remove_suffix(1);
    out.push_back(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// `p` goes in front of every line written here, including each fence, table row and list item.
void markdown_block(const Block& b, std::string_view p, std::string& out) {
  switch (b.kind) {
    case Block::Kind::Heading:
      out += fmt::format("{}{} {}\n", p, std::string(static_cast<size_t>(b.level), '#'), markdown_inlines(b.inlines));
      return;
    case Block::Kind::Paragraph:
    case Block::Kind::Footnote: out += fmt::format("{}{}\n", p, markdown_inlines(b.inlines)); return;
    case Block::Kind::List:
      // Ordered items are numbered from 1 in item order, whatever numbers the source used.
      for (size_t i = 0; i < b.items.size(); ++i) {
        std::string marker = b.ordered ? fmt::format("{}.", i + 1) : std::string("-");
        out += fmt::format("{}{} {}\n", p, marker, markdown_inlines(b.items[i]));
      }
      return;
    case Block::Kind::Code:
      // The opening fence carries the language when there is one and is bare otherwise.
      out += fmt::format("{}```{}\n", p, b.lang.value_or(""));
      for (auto l : code_lines(b.text)) out += fmt::format("{}{}\n", p, l);
      out += fmt::format("{}```\n", p);
      return;
    case Block::Kind::Callout: {
      // When no title is set, the variant's own title is used.
      out += fmt::format("{}> **{}**\n", p, b.title.value_or(std::string(variant_title(b.variant))));
      // The "> " is added to the existing prefix, so a callout inside a callout gets "> > " on
      // every line.
      render_markdown(b.blocks, fmt::format("{}> ", p), out);
      return;
    }
    case Block::Kind::Commands:
      out += fmt::format("{}| Command | Description |\n{}| --- | --- |\n", p, p);
      for (const auto& c : b.commands) out += fmt::format("{}| {} | {} |\n", p, code_cell(c.cmd), cell(c.desc));
      return;
    case Block::Kind::Fields:
      switch (b.field_kind) {
        case FieldKind::Config:
          out += fmt::format("{}| Key | Type | Default | Description |\n{}| --- | --- | --- | --- |\n", p, p);
          for (const auto& f : b.fields) {
            // A true `required` puts "required" in the Default column in place of any default; a
            // missing default leaves the cell empty.
            std::string def = f.required.value_or(false) ? std::string("required") : f.default_value.value_or("");
            out += fmt::format("{}| {} | {} | {} | {} |\n", p, code_cell(f.key), cell(f.type.value_or("")), cell(def),
                               cell(f.desc));
          }
          return;
        case FieldKind::Js:
          out += fmt::format("{}| API | Signature | Description |\n{}| --- | --- | --- |\n", p, p);
          for (const auto& f : b.fields) {
            // An API without a signature gets an empty Signature cell.
            std::string sig = f.signature ? code_cell(*f.signature) : std::string();
            out += fmt::format("{}| {} | {} | {} |\n", p, code_cell(f.key), sig, cell(f.desc));
          }
          return;
        case FieldKind::CliFlag:
          out += fmt::format("{}| Flag | Description |\n{}| --- | --- |\n", p, p);
          for (const auto& f : b.fields) out += fmt::format("{}| {} | {} |\n", p, code_cell(f.key), cell(f.desc));
          return;
      }
      return;
    case Block::Kind::Image: out += fmt::format("{}![{}]({})\n", p, b.alt, b.src); return;
    case Block::Kind::Usage: return;
  }
}

Line text_line(std::string text, const Attrs& style) { return Line{Span{std::move(text), style}}; }

// `first` goes in front of the first wrapped line and `rest` in front of each following one; the
// lines are appended in order.
void append_wrapped(std::vector<Line>& lines, const Line& spans, std::size_t width, const Line& first, const Line& rest) {
  for (auto& l : console::wrap_spans(spans, width, first, rest)) lines.push_back(std::move(l));
}

void terminal_block(const Block& b, std::size_t width, std::vector<Line>& lines) {
  // Six-space indent used for the wrapped descriptions of command and field entries.
  const Line six{Span{"      ", Attrs{}}};
  switch (b.kind) {
    case Block::Kind::Heading: {
      // Level 2 is bold; any other level is bold and italic.
      Attrs base = with_mode(Attrs{}, b.level == 2 ? Attrs::kBold : Attrs::kBold | Attrs::kItalic);
      append_wrapped(lines, inline_spans(b.inlines, base), width, {}, {});
      return;
    }
    case Block::Kind::Paragraph: append_wrapped(lines, inline_spans(b.inlines, Attrs{}), width, {}, {}); return;
    case Block::Kind::Footnote: append_wrapped(lines, inline_spans(b.inlines, faint_style()), width, {}, {}); return;
    case Block::Kind::List:
      for (size_t i = 0; i < b.items.size(); ++i) {
        // The continuation indent is as wide as the marker, so wrapped lines line up under the
        // text: "  10. " gives six blanks.
        std::string marker = b.ordered ? fmt::format("  {}. ", i + 1) : std::string("  - ");
        Line first{Span{marker, Attrs{}}};
        Line rest{Span{std::string(static_cast<size_t>(term::text_width(marker)), ' '), Attrs{}}};
        append_wrapped(lines, inline_spans(b.items[i], Attrs{}), width, first, rest);
      }
      return;
    case Block::Kind::Code:
      // Code lines get a four-space indent and are never wrapped, so they can run past `width`.
      for (auto l : code_lines(b.text)) lines.push_back(text_line("    " + std::string(l), Attrs{}));
      return;
    case Block::Kind::Callout: {
      // The bar and title use the variant colour; the title is also bold.
      Attrs color{variant_color(b.variant), Color{}, 0};
      Span bar{"\u2502 ", color};
      lines.push_back(Line{bar, Span{b.title.value_or(std::string(variant_title(b.variant))), with_mode(color, Attrs::kBold)}});
      std::vector<Line> body;
      // The bar takes two columns, so the body is rendered two columns narrower. A width below 2
      // becomes 0 rather than wrapping around as an unsigned value.
      render_terminal(b.blocks, width < 2 ? 0 : width - 2, body);
      for (auto& l : body) {
        Line with_bar{bar};
        // Each body line, including the empty separator lines between inner blocks, gets the bar
        // first, so the bar runs unbroken.
        for (auto& s : l) with_bar.push_back(std::move(s));
        lines.push_back(std::move(with_bar));
      }
      return;
    }
    case Block::Kind::Commands:
      for (const auto& c : b.commands) {
        // The command sits on its own bold line indented two spaces, and its description wraps
        // below it at six.
        lines.push_back(Line{Span{"  ", Attrs{}}, Span{c.cmd, bold_style()}});
        append_wrapped(lines, text_line(c.desc, Attrs{}), width, six, six);
      }
      return;
    case Block::Kind::Fields:
      for (const auto& f : b.fields) {
        Line head{Span{"  ", Attrs{}}, Span{f.key, bold_style()}};
        auto faint = [&](std::string text) { head.push_back(Span{std::move(text), faint_style()}); };
        // JS entries show only their signature. Other entries show the type, then "required" or "=
        // default", and required wins when both are set.
        if (b.field_kind == FieldKind::Js) {
          if (f.signature) faint("  " + *f.signature);
        } else {
          if (f.type) faint("  " + *f.type);
          if (f.required.value_or(false))
            faint("  required");
          else if (f.default_value)
            faint("  = " + *f.default_value);
        }
        lines.push_back(std::move(head));
        append_wrapped(lines, text_line(f.desc, Attrs{}), width, six, six);
      }
      return;
    // Images cannot be shown in a terminal, so only the alt text appears, faint.
    case Block::Kind::Image: lines.push_back(text_line(fmt::format("[image: {}]", b.alt), faint_style())); return;
    case Block::Kind::Usage: return;
  }
}

}  // namespace

Attrs bold_style() { return Attrs{Color{}, Color{}, Attrs::kBold}; }
Attrs command_style() { return Attrs{Color::idx(6), Color{}, 0}; }
Attrs faint_style() { return Attrs{Color::idx(8), Color{}, 0}; }

// "a`b" becomes "`` a`b ``"; the inner blanks keep a backtick at either end from joining the
// fence.
std::string code_span(std::string_view text) {
  if (text.find('`') == std::string_view::npos) return fmt::format("`{}`", text);
  return fmt::format("`` {} ``", text);
}

// Tag links become code spans of their tag, and URL links become [text](url) with the text
// rendered recursively.
std::string markdown_inlines(const Inlines& inlines) {
  std::string out;
  for (const auto& i : inlines) {
    switch (i.kind) {
      case Inline::Kind::Text: out += i.text; break;
      case Inline::Kind::Code: out += code_span(i.text); break;
      case Inline::Kind::Strong: out += "**" + markdown_inlines(i.children) + "**"; break;
      case Inline::Kind::Em: out += "_" + markdown_inlines(i.children) + "_"; break;
      case Inline::Kind::UrlLink: out += fmt::format("[{}]({})", markdown_inlines(i.children), i.text); break;
      case Inline::Kind::TagLink: out += code_span(i.text); break;
    }
  }
  return out;
}

// Usage blocks are skipped before the separator, so they leave no stray blank line. Every other
// block, the first included, gets a separator line of the trimmed prefix.
void render_markdown(const Blocks& blocks, std::string_view prefix, std::string& out) {
  for (const auto& b : blocks) {
    if (b.kind == Block::Kind::Usage) continue;
    out += trim_right(std::string(prefix)) + "\n";
    markdown_block(b, prefix, out);
  }
}

// Code takes the command colour as foreground but keeps the base background and mode. Strong, Em
// and URL links recurse with an extra mode bit, so nested marks add up.
Line inline_spans(const Inlines& inlines, const Attrs& base) {
  Line out;
  for (const auto& i : inlines) {
    switch (i.kind) {
      case Inline::Kind::Text: out.push_back(Span{i.text, base}); break;
      case Inline::Kind::Code: out.push_back(Span{i.text, Attrs{command_style().fg, base.bg, base.mode}}); break;
      case Inline::Kind::Strong:
      case Inline::Kind::Em: {
        Attrs inner = with_mode(base, i.kind == Inline::Kind::Strong ? Attrs::kBold : Attrs::kItalic);
        for (auto& s : inline_spans(i.children, inner)) out.push_back(std::move(s));
        break;
      }
      case Inline::Kind::TagLink: out.push_back(Span{i.text, with_mode(base, Attrs::kUnderline)}); break;
      case Inline::Kind::UrlLink:
        for (auto& s : inline_spans(i.children, with_mode(base, Attrs::kUnderline))) out.push_back(std::move(s));
        // The URL follows the underlined link text in faint style, as " (url)".
        out.push_back(Span{fmt::format(" ({})", i.text), faint_style()});
        break;
    }
  }
  return out;
}

void render_terminal(const Blocks& blocks, std::size_t width, std::vector<Line>& lines) {
  // The separator goes only between rendered blocks; skipped Usage blocks do not count, so no
  // leading or doubled empty line appears.
  bool first = true;
  for (const auto& b : blocks) {
    if (b.kind == Block::Kind::Usage) continue;
    if (!first) lines.emplace_back();
    first = false;
    terminal_block(b, width, lines);
  }
}

std::string render_lines(const std::vector<Line>& lines, bool color) {
  std::string out;
  for (const auto& line : lines) {
    // Each line starts from the default style, so the diffs never depend on the previous line.
    Attrs current;
    for (const auto& span : line) {
      // A span without a style counts as the default style.
      Attrs style = span.style.value_or(Attrs{});
      if (color) term::write_sgr_diff(out, current, style);
      current = style;
      out += span.text;
    }
    // Returns to the default style at the end of each line, so colour never carries into the next
    // line or the text after the output.
    if (color) term::write_sgr_diff(out, current, Attrs{});
    out += '\n';
  }
  return out;
}

bool use_color() {
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  if (no_color && *no_color) return false;
  // An unset TERM still allows colour; only the exact value "dumb" turns it off.
  const char* term = std::getenv("TERM");
  return !(term && std::string_view(term) == "dumb");
}

}  // namespace zurno::manual
