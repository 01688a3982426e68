// The preview's page for a page that cannot be shown: every problem that
// tplcheck prints, each with the source line it points at and a caret
// under its column, readable on a phone and on a desktop.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/writer.h"

namespace tplcheck {

// One problem line "FILE:LINE:COLUMN: error: what" taken apart, with the
// line of FILE that it points at.
struct Problem {
  std::string Where;    // "web/tpl/home.html:3:36", or "web/tpl, web/data"
  std::string Label;    // "error" or "note"
  std::string Message;  // what is wrong
  // Line LINE of FILE without its indentation; empty when unknown.
  std::string Source;
  // White space up to COLUMN, then "^"; empty without a column.
  std::string Caret;
  // For narrow screens: Source cut to "…" and the last few characters
  // before COLUMN when it stands far to the right, and its caret.
  std::string Short;
  std::string ShortCaret;
};

// Takes `line` (one line as tplcheck prints it, with or without its line
// feed) apart and reads the source line from FILE (a path from the working
// folder). Columns count characters; a tab in the source stays a tab under
// it, so that the caret lines up.
Problem ProblemOf(std::string_view line);

// Writes the HTML page that lists `lines` (as tplcheck prints them) for the
// page `page`. Everything taken from the lines and the files is escaped.
base::Result<> WriteErrorPage(base::Writer& out, std::string_view page,
                              std::span<const std::string> lines);

}  // namespace tplcheck
