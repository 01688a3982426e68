// Executor: runs an escaped template against data, streaming into a Writer.
#pragma once

#include "lib/base/error.h"
#include "lib/base/writer.h"
#include "lib/template/escape.h"
#include "lib/template/value.h"

namespace tmpl {

// Renders `v` with `data` as dot and $. Output goes to `out` in pieces of a
// few kilobytes as it is produced.
base::Result<> Execute(const Variant& v, base::Writer& out, const Value& data);

}  // namespace tmpl
