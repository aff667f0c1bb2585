#pragma once
// The built-in manual as values: inline runs, blocks (as parsed and as compiled), topics and the
// compiled `Docs`, and the problems the compiler reports. Plain data with no thread affinity.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zurno::manual {

// One problem of the manual: the page (or "index.yaml"), 1-based line, and a column only for
// problems inside inline text.
struct DocError {
  std::string file;
  int line = 1;
  std::optional<int> column;
  std::string message;
  bool operator==(const DocError&) const = default;
};
using DocErrors = std::vector<DocError>;

// "file:line: message" or "file:line:column: message".
std::string to_string(const DocError& e);

struct Inline {
  enum class Kind { Text, Code, Strong, Em, UrlLink, TagLink };
  Kind kind = Kind::Text;
  std::string text;  // Text and Code: the text; UrlLink: the href; TagLink: the tag as written
  std::vector<Inline> children;  // Strong, Em, UrlLink
  bool operator==(const Inline&) const = default;
};
using Inlines = std::vector<Inline>;

enum class CalloutVariant { Note, Tip, Warning };
enum class FieldKind { Config, Js, CliFlag };

struct CommandItem {
  std::string cmd;
  std::string desc;
  std::string topic;
  std::optional<std::string> tag;
};

struct FieldItem {
  FieldKind kind = FieldKind::Config;
  std::string key;
  std::optional<std::string> type;
  std::optional<std::string> default_value;
  std::optional<bool> required;
  std::optional<std::string> signature;
  std::string desc;
  std::string topic;
  std::optional<std::string> tag;
};

// A block of a page body. The parser fills the raw fields of its kind; the compiler turns
// Commands and Fields bodies into items, gives every heading its id and replaces Usage.
struct Block {
  enum class Kind { Heading, Paragraph, List, Code, Callout, Commands, Fields, Footnote, Image, Usage };
  Kind kind = Kind::Paragraph;
  int line = 1;  // the page line the block starts on

  int level = 2;                  // Heading
  std::optional<std::string> id;  // Heading: explicit id when parsed, the final id when compiled
  Inlines inlines;                // Heading, Paragraph, Footnote
  bool ordered = false;           // List
  std::vector<Inlines> items;     // List
  std::optional<std::string> lang;  // Code
  std::string text;                 // Code: the code; Commands, Fields: the container body
  CalloutVariant variant = CalloutVariant::Note;  // Callout
  std::optional<std::string> title;               // Callout
  std::vector<Block> blocks;                      // Callout body
  int body_line = 1;                              // Commands, Fields: the body's first line
  FieldKind field_kind = FieldKind::Config;       // Fields
  std::string alt, src;                           // Image
  std::vector<CommandItem> commands;              // compiled Commands
  std::vector<FieldItem> fields;                  // compiled Fields
};
using Blocks = std::vector<Block>;

struct HeadingEntry {
  std::string id;
  int level = 2;
  std::string text;
};

struct Topic {
  std::string id;
  std::string title;
  std::string slug;
  std::string section;  // empty for the home topic
  std::string summary;
  std::vector<std::string> tags;  // its own id first
  std::vector<std::string> related;
  std::vector<HeadingEntry> headings;
  Blocks blocks;
  std::string source;  // "cli/attach.md"
  std::optional<std::string> cli;
  double order = 0;
  bool hidden = false;
};

struct NavSection {
  std::string id;
  std::string title;
  std::vector<std::string> topics;
};

struct TagTarget {
  std::string topic;
  std::optional<std::string> heading;
};

struct Docs {
  int version = 1;
  std::string zurno;
  std::string home = "index";
  std::vector<Topic> topics;
  std::vector<NavSection> nav;
  std::map<std::string, TagTarget> tags;  // byte order of the tag
  std::vector<CommandItem> commands;
  std::vector<FieldItem> fields;

  const Topic* find(std::string_view id) const;
};

std::string_view field_kind_name(FieldKind kind);    // "config", "js", "cli-flag"
std::string_view variant_name(CalloutVariant v);     // "note", "tip", "warning"
std::string_view variant_title(CalloutVariant v);    // "Note", "Tip", "Warning"

}  // namespace zurno::manual
