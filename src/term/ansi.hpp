#pragma once
// Writers of the control sequences a viewer's terminal understands, shared by the screen differ and
// the one-shot ANSI rendering of a screen. Each appends to a byte buffer; numbers are decimal with
// no leading zeros.
#include <cstdint>
#include <string>
#include <string_view>

#include "term/cell.hpp"

namespace zurno::term {

class Screen;

void push_decimal(std::string& out, std::uint32_t n);
void write_decset(std::string& out, std::uint32_t n);  // ESC [ ? n h
void write_decrst(std::string& out, std::uint32_t n);  // ESC [ ? n l
void write_cup(std::string& out, std::uint32_t row, std::uint32_t col);  // ESC [ row+1 ; col+1 H
void write_cursor_style(std::string& out, std::uint32_t n);             // ESC [ n SP q
// Appends text that came from a program or a record, leaving out C0 controls, DEL and C1 controls
// (U+0080..U+009F), so that it cannot end the sequence it sits in or start one of its own on the
// viewer's terminal.
void push_printable(std::string& out, std::string_view text);
// The SGR that turns `from` into `to`, naming only what differs; nothing when they are equal.
void write_sgr_diff(std::string& out, const Attrs& from, const Attrs& to);

// The visible screen (history offset applied) as text with colours: rows joined by "\r\n",
// trailing blanks cut, no cursor movement and no title; control characters in cells are left out.
std::string to_ansi(const Screen& screen);

}  // namespace zurno::term
