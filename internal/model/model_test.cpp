/*
 * Checks the label lookup with literal ids rather than the named constants, so renumbering a
 * constant, which the stored column depends on, fails here.
 */
#include "internal/model/model.h"

#include <gtest/gtest.h>

namespace model {
namespace {

TEST(SourceNameTest, LabelsKnownPortalsAndFallsBackForTheRest) {
  const struct {
    std::int64_t id;
    std::string_view label;
  } cases[] = {
      {1, "klix"},
      {2, "srpskainfo"},
      {3, "bljesak"},
      {0, "dudirevivud"},
      {4, "dudirevivud"},
      {-1, "dudirevivud"},
      {INT64_MIN, "dudirevivud"},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceName(c.id), c.label) << c.id;
}

}  // namespace
}  // namespace model
