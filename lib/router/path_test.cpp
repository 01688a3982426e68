/*
 * Checks the path functions against tables of inputs and expected outputs, and IsCleanPath against
 * CleanPath by brute force. The exhaustive test guards the agreement between two separate
 * implementations of the same rules, so a change to either one alone should show up there.
 */
#include "lib/router/path.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace router {
namespace {

struct Case {
  std::string_view in, want;
};

TEST(Clean, MatchesLexicalRules) {
  // The last two rows hold elements that merely begin with dots; they are ordinary names and must
  // survive.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc///", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def/.", "/abc/def"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/../abc", "/abc"},
      {"../../abc", "../../abc"},
      {"abc/../../x", "../x"},
      {"..", ".."},
      {"a/..", "."},
      {"./web/tpl/home.html", "web/tpl/home.html"},
      {"./web/data/.html", "web/data/.html"},
      {"/a/...", "/a/..."},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << "in: \"" << c.in << "\"";
}

TEST(CleanPath, KeepsTrailingSlashAndRoots) {
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"42/x", "/42/x"},
      {"/42/x", "/42/x"},
      {"/42/x/", "/42/x/"},
      {"//42/x", "/42/x"},
      {"/42/./x", "/42/x"},
      {"/a/../42/x", "/42/x"},
      {"/x/..", "/"},
      {"/x/../", "/"},
      {"/..", "/"},
      {"/42//", "/42/"},
      {"/42/x/.", "/42/x"},
      {"/42/x/./", "/42/x/"},
      {"/a b/", "/a b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in: \"" << c.in << "\"";
}

TEST(IsCleanPath, AgreesWithCleanPathOnEveryShortPath) {
  // Every path of up to 9 bytes over the bytes that matter to cleaning.
  std::string path;
  // A std::function because the lambda calls itself by name, which a plain `auto` variable does
  // not allow in its own initializer.
  std::function<void()> visit = [&] {
    // A failed ASSERT returns from this call of `visit` alone: the longer paths built on the
    // failing one are skipped, while its siblings are still tried.
    ASSERT_EQ(IsCleanPath(path), CleanPath(path) == path) << "path: \"" << path << "\"";
    // Three choices at each of up to nine positions make 29524 paths, the empty one included.
    if (path.size() == 9) return;
    for (char c : {'/', '.', 'a'}) {
      path.push_back(c);
      visit();
      path.pop_back();
    }
  };
  visit();
}

TEST(EscapePath, EscapesWhatAPathCannotCarry) {
  // The last row passes its length because a view made from the bare literal would end at the NUL
  // inside it.
  const Case cases[] = {
      {"/42/x", "/42/x"},
      {"/a b", "/a%20b"},
      {"/a?b", "/a%3Fb"},
      {"/a#b", "/a%23b"},
      {"/a%b", "/a%25b"},
      {"/-._~$&+,/:;=@", "/-._~$&+,/:;=@"},
      {"/!*'()\"<>\\^`{|}", "/%21%2A%27%28%29%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/\xc4\x8d\xff", "/%C4%8D%FF"},
      {std::string_view("/a\0b\r\n", 6), "/a%00b%0D%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePath(c.in), c.want) << "in: \"" << c.in << "\"";
}

}  // namespace
}  // namespace router
