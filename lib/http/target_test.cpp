/*
 * Checks how ParseTarget splits a target and what it refuses, and which Host values IsValidHost
 * accepts. Good targets sit in a table that drives a parameterised test; bad targets and the hosts
 * are looped over inside single tests, where the expectations print their input to show which row
 * failed.
 */
#include "lib/http/target.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using namespace std::string_literals;

// The members with defaults come last, so a row in origin form without a query can stop after
// raw_query.
struct TargetCase {
  const char* name;
  std::string target;
  std::string raw_path, path, raw_query;
  bool has_query = false;
  std::string scheme = {}, authority = {};
};

// In the Query row the bad escape "%zz" is accepted because the query is kept raw. EscapedNul
// needs the s suffix on its expected path, which would otherwise end after "/a".
const TargetCase kTargets[] = {
    {"Root", "/", "/", "/", ""},
    {"EmptyQuery", "/?", "/", "/", "", true},
    {"Query", "/42/x?q=1&r=%zz", "/42/x", "/42/x", "q=1&r=%zz", true},
    {"SecondQuestionMarkInQuery", "/a?b?c", "/a", "/a", "b?c", true},
    {"EscapedSlashAndSpace", "/42/a%2Fb%20c", "/42/a%2Fb%20c", "/42/a/b c", ""},
    {"PlusStaysPlus", "/a+b%2B", "/a+b%2B", "/a+b+", ""},
    {"LowerCaseHex", "/%e2%98%83", "/%e2%98%83", "/\xE2\x98\x83", ""},
    {"EscapedNul", "/a%00b", "/a%00b", "/a\0b"s, ""},
    {"InvalidUtf8", "/%FF%FE", "/%FF%FE", "/\xFF\xFE", ""},
    {"DoubleSlashIsAPath", "//42/x", "//42/x", "//42/x", ""},
    {"Asterisk", "*", "*", "*", ""},
    {"Absolute", "http://example.com:80/p%41?x", "/p%41", "/pA", "x", true, "http",
     "example.com:80"},
    {"AbsoluteWithoutPath", "https://h", "", "", "", false, "https", "h"},
    {"AbsoluteQueryOnly", "http://h?q", "", "", "q", true, "http", "h"},
};

class TargetTest : public testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, Splits) {
  const TargetCase& c = GetParam();
  Request req;
  ASSERT_TRUE(ParseTarget(c.target, req));
  EXPECT_EQ(req.target, c.target);
  EXPECT_EQ(req.raw_path, c.raw_path);
  EXPECT_EQ(req.path, c.path);
  EXPECT_EQ(req.raw_query, c.raw_query);
  EXPECT_EQ(req.has_query, c.has_query);
  EXPECT_EQ(req.scheme, c.scheme);
  EXPECT_EQ(req.authority, c.authority);
}

INSTANTIATE_TEST_SUITE_P(Table, TargetTest, testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

// The message quotes the "%" and up to two characters after it: "/a%2" reports "%2", and "/%%41"
// reports "%%4" because the first "%" is the one that fails.
TEST(TargetTest, RejectsBadEscapesAndForms) {
  const struct {
    std::string target;
    std::string error;
  } cases[] = {
      {"/a%zzb", "invalid URL escape \"%zz\""},
      {"/a%2", "invalid URL escape \"%2\""},
      {"/a%", "invalid URL escape \"%\""},
      {"/%%41", "invalid URL escape \"%%4\""},
      {"http://h/%g0", "invalid URL escape \"%g0\""},
      {"a/b", "invalid request target"},
      {"example.com:443", "invalid request target"},
      {"1http://h/", "invalid request target"},
      {"mailto:x", "invalid request target"},
      {"**", "invalid request target"},
  };
  for (const auto& c : cases) {
    Request req;
    const auto r = ParseTarget(c.target, req);
    // Has to stop the test if parsing succeeds, because error() must not be called on a result
    // that holds a value.
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().message(), c.error) << c.target;
  }
}

// "[::1]x" and "a:b:c" fail in what follows the host, "[fe80::1%25eth0]" at inet_pton and "[vz.x]"
// at the check for hexadecimal digits.
TEST(TargetTest, HostValues) {
  const struct {
    std::string host;
    bool valid;
  } cases[] = {
      {"", true},
      {"example.com", true},
      {"a%41b:08080", true},
      {"[::1]", true},
      {"[2001:db8::7]:443", true},
      {"[V1F.a:b]", true},
      {":80", true},
      {"a%4", false},
      {"a:b:c", false},
      {"[::1]]", false},
      {"[::1]x", false},
      {"[]", false},
      {"[::g]", false},
      {"[fe80::1%25eth0]", false},
      {"[v.x]", false},
      {"[vz.x]", false},
      {"[v1.]", false},
      {"[v1.a/b]", false},
      {"a\tb", false},
      {"\xc3\xa9.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidHost(c.host), c.valid) << c.host;
}

}  // namespace
}  // namespace http
