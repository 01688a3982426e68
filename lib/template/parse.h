// Parser: template source to parse trees.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/template/ast.h"

namespace tmpl {

// Parses one file: its top-level content as the template `name`, then one
// tree per {{define}} and {{block}}, each name once. Of two definitions of
// a name in the file, an empty one yields to one with content; two with
// content are an error. Errors read "file:line:column: what was expected"
// (or "file:line: ..." for a fault of a whole line), the place also as the
// error's place().
base::Result<std::vector<std::unique_ptr<Tree>>> ParseFile(std::string_view file,
                                                           std::string_view name,
                                                           std::string_view text);

}  // namespace tmpl
