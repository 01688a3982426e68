// Transition: how the template's own markup moves the context.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/template/context.h"

namespace tmpl {

// What a piece of template text does to the context.
struct TextResult {
  Context context;       // the context after the text
  bool changed = false;  // `text` differs from the template's text
  std::string text;      // what to write instead, when changed
};

// Walks `text` from `c`. The text to write differs from the template's where
// markup is dropped or made safe: HTML comments, and comments inside
// <script> and <style> elements, are removed; in JavaScript strings, regular
// expressions and template literals, the "<" of "<script", "</script" and
// "<!--" is written as \x3C. On failure, `offset` is where in `text` the
// fault lies.
base::Result<TextResult> Transition(const Context& c, std::string_view text, std::size_t& offset);

// Moves `c`, in a tag after an attribute name and "=", into that
// attribute's value, which ends at `d`.
void EnterValue(Context& c, Delim d);

// Decodes the HTML character references in an attribute value.
void DecodeEntities(std::string_view s, std::string& out);

}  // namespace tmpl
