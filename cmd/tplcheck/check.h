// The template checker's two jobs: telling every problem that start-up
// and the pages would meet with the template files, and rendering one page
// with sample data.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/writer.h"

namespace tplcheck {

// One problem that tplcheck tells: the failure, with its place when it was
// found at one, and whether it is an "error" or a "note". A failure
// without a place stands at `where`: the template folders (Where), or
// "tplcheck" for the checker's own.
struct Problem {
  base::Error error;
  std::string label;
  std::string where;
  friend bool operator==(const Problem&, const Problem&) = default;
};

// What checking the template files found: every problem, in the order
// told, and, when start-up would load the set and both pages would render,
// the line that says so (without its line feed).
struct TemplateCheck {
  std::vector<Problem> problems;
  std::optional<std::string> summary;
};

// Loads the template files of `dirs` as start-up does, but on past a file
// that fails, and tells every problem: files that cannot be read or parsed,
// definitions that later files drop (notes), and for each page template
// whether it is defined, can be escaped and renders with the demo's
// articles (and, for the home page, with none).
TemplateCheck CheckTemplateFiles(std::span<const std::string> dirs);

// CheckTemplateFiles, written out: one ProblemLine per problem to `out`,
// the summary to `summary`. True when start-up would load the set and both
// pages would render.
bool CheckTemplates(std::span<const std::string> dirs, base::Writer& out, base::Writer& summary);

// Renders `page` from the template files of `dirs` into `page_out`, with
// the page data of the JSON file `data_file`, or the demo's articles when
// it is empty. Problems go to `out`. Returns the exit status: 0 when the
// page rendered, 1 otherwise.
int RenderPage(std::span<const std::string> dirs, std::string_view page,
               const std::string& data_file, base::Writer& page_out, base::Writer& out);

// "web/tpl, web/data": where the files of `dirs` were looked for, for
// problems that belong to no one file.
std::string Where(std::span<const std::string> dirs);

// The line that tells `p`: its place (or `where`), its label, then what
// was found there, as compilers write them: "FILE:LINE:COLUMN: error:
// what\n".
std::string ProblemLine(const Problem& p);

}  // namespace tplcheck
