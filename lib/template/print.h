// Printing values as text: what {{.}} shows before escaping, and the
// print, println and printf functions.
//
// Absent values print as nothing; booleans as true and false; integers in
// decimal; text and HTML as their text; points in time by timeutil::Format
// ("2026-12-21 09:41:27 +0100 CET"); lists as [a b c]; maps as
// map[key:value ...] in key order; records as {field values ...}.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/template/value.h"

namespace tmpl {

void AppendPrint(std::string& out, const Value& v);

// The text of `v`: a view of its own text for strings and HTML, else the
// printed form, built in `scratch`.
std::string_view TextOf(const Value& v, std::string& scratch);

// print: operands printed one after another, a space between two operands
// when neither is text.
void Sprint(std::string& out, std::span<const Value> args);
// println: operands separated by spaces, then a line feed.
void Sprintln(std::string& out, std::span<const Value> args);
// printf: verbs %v %s %d %q %x %X %c %t %%, with flags (- + # 0 space),
// width and precision. A verb that does not fit its operand prints as
// %!d(string=abc), a missing operand as %!d(MISSING), and operands left
// over as %!(EXTRA int=1).
void Sprintf(std::string& out, std::string_view format, std::span<const Value> args);

}  // namespace tmpl
