/*
 * Picks a portal's label by comparing ids; each label is a literal, so the returned view cannot
 * dangle.
 */
#include "internal/model/model.h"

namespace model {

std::string_view SourceName(std::int64_t sourceId) {
  if (sourceId == KlixSource) return "klix";
  if (sourceId == SrpskainfoSource) return "srpskainfo";
  if (sourceId == BljesakSource) return "bljesak";
  return "dudirevivud";
}

}  // namespace model
