// CreatedAt as page data files write it: a point in time with its offset.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "lib/time/time.h"

namespace tplcheck {

// "2026-12-21T09:41:27.5+01:00" and the like, for CreatedAt: a "T" (or
// "t", or a space) between date and time, an optional fraction of up to
// nine digits, and an offset or "Z".
base::Result<timeutil::Time> ParseTimestamp(std::string_view text);

}  // namespace tplcheck
