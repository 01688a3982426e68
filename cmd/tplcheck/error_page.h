// The preview's page for a page that cannot be shown: every problem that
// tplcheck tells, each with the source line it points at and a caret
// under its column, readable on a phone and on a desktop.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/tplcheck/check.h"
#include "lib/base/error.h"
#include "lib/base/writer.h"

namespace tplcheck {

// One problem as the page lists it, with the line of its file that it
// points at.
struct ProblemEntry {
  std::string Where;    // "web/tpl/home.html:3:36", or the problem's `where`
  std::string Label;    // "error" or "note"
  std::string Message;  // what is wrong
  // The line of the file that the place names, without its indentation;
  // empty when unknown.
  std::string Source;
  // White space up to the place's column, then "^"; empty without a column.
  std::string Caret;
  // For narrow screens: Source cut to "…" and the last few characters
  // before the column when it stands far to the right, and its caret.
  std::string Short;
  std::string ShortCaret;
};

// The entry of `p`, with the source line read from the place's file (a
// path from the working folder). Columns count characters; a tab in the
// source stays a tab under it, so that the caret lines up.
ProblemEntry EntryOf(const Problem& p);

// Writes the HTML page that lists `problems` for the page `page`.
// Everything taken from the problems and the files is escaped.
base::Result<> WriteErrorPage(base::Writer& out, std::string_view page,
                              std::span<const Problem> problems);

}  // namespace tplcheck
