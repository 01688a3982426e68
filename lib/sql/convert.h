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

// `s` between double quotes, as the scan failure names columns: `"` and `\`
// get a backslash in front; the control characters BEL, BS, FF, LF, CR, TAB
// and VT are written \a \b \f \n \r \t \v; the other bytes below 0x20,
// 0x7f, and every byte that is not part of well-formed UTF-8 (surrogates and
// overlong forms included) are written \xHH with two lower-case hex digits;
// everything else, multi-byte characters included, stands as it is.
std::string Quote(std::string_view s);

}  // namespace sql::detail
