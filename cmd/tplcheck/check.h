// The template checker's two jobs: telling every problem that start-up
// and the pages would meet with the template files, and rendering one page
// with sample data.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/writer.h"

namespace tplcheck {

// Loads the template files of `dirs` as start-up does, but on past a file
// that fails, and writes one line per problem to `out`, the file and position first: files that
// cannot be read or parsed, definitions that later files drop (notes), and
// for each page template whether it is defined, can be escaped and renders
// with the demo's articles (and, for the home page, with none). True when
// start-up would load the set and both pages would render; then a summary
// line goes to `summary`.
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

// One problem line of `e`: its place, `label` ("error", "note"), then what
// was found there, as compilers write them: "FILE:LINE:COLUMN: error: what".
// A failure without a place stands at `fallback`.
std::string ProblemLine(const base::Error& e, std::string_view label, std::string_view fallback);

}  // namespace tplcheck
