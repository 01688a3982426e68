// The predefined functions, except and/or, which the executor runs itself
// because they evaluate their operands lazily.
#pragma once

#include <span>
#include <string>

#include "lib/template/ast.h"
#include "lib/template/value.h"

namespace tmpl {

// Calls `fn` with `args`; on failure returns false with `error` set.
bool CallBuiltin(Builtin fn, std::span<const Value> args, Value& result, std::string& error);

}  // namespace tmpl
