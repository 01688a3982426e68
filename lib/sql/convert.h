// Convert: one column's text value into a scan destination.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/pg/conn.h"
#include "lib/sql/sql.h"

namespace sql::detail {

// Stores `value` (nullopt: NULL) of column `col` into `dest`; the failure is
// the reason alone, without the column.
base::Result<> ConvertInto(const pg::Column& col, const std::optional<std::string_view>& value,
                           const pg::SessionZone& zone, const Dest& dest);

// `s` as scan failures name columns and values: base::Quoted, so that a
// name or value never breaks the line of the text that holds it.
std::string Quote(std::string_view s);

}  // namespace sql::detail
