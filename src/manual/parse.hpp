#pragma once
// The manual's markdown dialect: a page body becomes blocks and a run of text becomes inline runs,
// and every construct outside the dialect is reported with what to write instead. Parsing never
// stops at a problem: the construct is skipped (or kept as plain text) and the walk goes on, so
// one page yields all its problems. Knows nothing of topics, tags or commands. Pure functions.
#include <string>
#include <string_view>
#include <vector>

#include "manual/model.hpp"

namespace zurno::manual {

// The kind of a raw body line; the first rule that applies wins.
enum class LineKind {
  Blank,
  ContainerCloser,
  ContainerOpener,
  Fence,
  Heading,
  OtherHeading,
  Blockquote,
  Html,
  BareTagLink,
  Table,
  ThematicBreak,
  LinkDefinition,
  BulletItem,
  StarItem,
  OrderedItem,
  ImageLine,
  Text,
};
LineKind classify_line(std::string_view line);

// A lowercase ASCII letter, then lowercase letters, digits and '-'.
bool is_slug(std::string_view s);
// Split at '-', every piece non-empty and made of lowercase letters and digits.
bool is_path_segment(std::string_view s);
// What may stand between the bars of a tag link: `cli/up`, `config/tasks#stopping`.
bool is_tag_target(std::string_view s);
// An item tag: a lowercase letter, then lowercase letters, digits, '-', '.', ':' or '_'.
bool is_record_tag(std::string_view s);

struct Parsed {
  Blocks blocks;
  DocErrors problems;
};
struct ParsedInlines {
  Inlines inlines;
  DocErrors problems;
};

struct ParseContext {
  std::string file;   // the page path, for problems
  std::string title;  // the page title, for the leading-heading rule
  bool nested = false;  // a container's body
};

// `lines` are the body's lines; the first is page line `first_line`.
Parsed parse_blocks(const std::vector<std::string_view>& lines, int first_line, const ParseContext& context);
ParsedInlines parse_inlines(std::string_view text, const std::string& file, int line);

// The text of inline runs with every mark-up dropped; tag links give their tag.
std::string plain_text(const Inlines& inlines);

}  // namespace zurno::manual
