// The predefined functions, except and/or, which the executor runs itself
// because they evaluate their operands lazily.
#pragma once

#include <span>
#include <string>

#include "lib/base/error.h"
#include "lib/template/ast.h"
#include "lib/template/value.h"

namespace tmpl {

// Calls `fn` with `args`: its result, or a failure (kTemplate) whose text
// names what was wrong with the arguments.
base::Result<Value> CallBuiltin(Builtin fn, std::span<const Value> args);

}  // namespace tmpl
