// The display fields of an article: worked out when its row is read.
#pragma once

#include <string>

#include "internal/model/model.h"
#include "lib/heap/arena.h"
#include "lib/time/time.h"

namespace database {

// The relative-time label of an article created at `created`, seen at
// `now`: "Prije N minuta." under an hour (N rounded down, so negative for
// any creation time in the future), "Prije N sati." from one hour up to
// and including 24 hours, and beyond that the creation time in its own
// zone as "MM.DD.YYYY. HH:MM:SS".
std::string CreatedAtLabel(const timeutil::Time& created, const timeutil::Time& now);

// Sets `article`'s FormatedCreatedAt (against one fresh reading of the
// wall clock; the text kept in `memory`) and SourceName from its stored
// fields; changes nothing else.
void FillDisplayFields(model::DisplayArticle& article, heap::Arena& memory);

}  // namespace database
