#include "lib/http/answers.h"

#include <gtest/gtest.h>

#include "lib/http/recorded_answer.h"

namespace http {
namespace {

TEST(WriteError, ReplacesEarlierValuesAndEndsWithALineFeed) {
  RecordedAnswer rec;
  rec.Header().Set("Content-Type", "text/html");
  rec.Header().Add("X-Content-Type-Options", "other");
  rec.Header().Set("X-Kept", "1");
  WriteError(rec, 500, "boom");
  EXPECT_EQ(rec.status(), 500);
  EXPECT_EQ(rec.body(), "boom\n");
  EXPECT_EQ(rec.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.sent_header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(rec.sent_header().Get("X-Kept"), "1");
  EXPECT_EQ(rec.sent_header().fields().size(), 3u);
}

}  // namespace
}  // namespace http
