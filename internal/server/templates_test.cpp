#include "internal/server/templates.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>

#include "internal/server/server.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary folder holding web/tpl and web/data with the given files.
class TemplateDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qb-tpl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The "/./" and "//" are deliberate: Lines expects paths without them, so every comparison of
    // reported lines also checks that paths are cleaned.
    dirs_ = {root_ + "/./web/tpl", root_ + "/web//data"};
  }
  void TearDown() override { fs::remove_all(root_); }

  void Put(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // Loads the set, keeping what it reported.
  std::unique_ptr<const tmpl::Set> Load() {
    // Some tests load several times and compare only the lines of the latest load.
    reported_.str().clear();
    return loadTemplates(dirs_, reported_);
  }

  std::string Lines(std::initializer_list<std::string_view> rels) {
    std::string s;
    for (auto rel : rels) s += "Template found:  " + root_ + "/" + std::string(rel) + "\n";
    return s;
  }

  static std::string Render(const tmpl::Set& set, std::string_view name) {
    base::StringWriter out;
    // The data is an empty value, so templates rendered through this helper hold plain text only.
    auto ok = set.Execute(out, name, tmpl::Value());
    return ok ? out.str() : "error: " + ok.error().message();
  }

  std::string root_;
  std::vector<std::string> dirs_;
  base::StringWriter reported_;
};

TEST_F(TemplateDirs, OrderSuffixRuleAndOverrideAcrossDirectories) {
  Put("web/tpl/b.html", "b");
  Put("web/tpl/a.html", "tpl a");
  Put("web/tpl/notes.txt", "x");
  Put("web/tpl/page.HTML", "x");
  Put("web/tpl/.html", "dot");
  Put("web/tpl/B.html", "upper b");
  Put("web/tpl/ahtml", "x");
  Put("web/data/a.html", "data a");
  auto set = Load();
  // Byte order puts "." (0x2E) before "B" (0x42) before "a" (0x61), whatever order the files were
  // written in. "page.HTML" and "ahtml" are left out because the suffix match is case-sensitive
  // and includes the dot. The data directory comes last although its a.html would sort earlier.
  EXPECT_EQ(reported_.str(), Lines({"web/tpl/.html", "web/tpl/B.html", "web/tpl/a.html",
                                    "web/tpl/b.html", "web/data/a.html"}));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(Render(*set, "a.html"), "data a");
  EXPECT_EQ(Render(*set, ".html"), "dot");
  EXPECT_EQ(Render(*set, "B.html"), "upper b");
}

TEST_F(TemplateDirs, NoFilesMeansNoSetAndNothingReported) {
  Put("web/tpl/readme.txt", "x");
  EXPECT_EQ(Load(), nullptr);
  EXPECT_EQ(reported_.str(), "");

  // The first load had a directory without templates; now neither directory exists, and the
  // outcome must be the same.
  fs::remove_all(root_ + "/web");
  EXPECT_EQ(Load(), nullptr);
  EXPECT_EQ(reported_.str(), "");
}

TEST_F(TemplateDirs, ADirectoryThatCannotBeListedContributesNothing) {
  // Makes web/tpl itself a regular file, so opendir fails on it while web/data still loads.
  Put("web/tpl", "a file where a directory should be");
  Put("web/data/a.html", "data a");
  auto set = Load();
  EXPECT_EQ(reported_.str(), Lines({"web/data/a.html"}));
  ASSERT_NE(set, nullptr);
}

TEST_F(TemplateDirs, AnyEntryWithTheSuffixQualifiesAndMustBeReadable) {
  struct Case {
    const char* what;
    std::function<void()> make;
    bool loads;
  };
  const Case cases[] = {
      {"sub-directory", [&] { fs::create_directories(root_ + "/web/tpl/x.html"); }, false},
      {"link to a file",
       [&] {
         Put("web/target.txt", "linked");
         fs::create_symlink(root_ + "/web/target.txt", root_ + "/web/tpl/x.html");
       },
       true},
      {"dangling link", [&] { fs::create_symlink(root_ + "/nowhere", root_ + "/web/tpl/x.html"); },
       false},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty tree, since an x.html left by the previous case would get in
    // the way of creating the next one.
    fs::remove_all(root_ + "/web");
    Put("web/tpl/a.html", "a");
    c.make();
    auto set = Load();
    // Both lines are expected even in the failing cases, because the names are reported before any
    // file is opened.
    EXPECT_EQ(reported_.str(), Lines({"web/tpl/a.html", "web/tpl/x.html"})) << c.what;
    EXPECT_EQ(set != nullptr, c.loads) << c.what;
    if (set) {
      // The template takes the link's own name, while its text comes from the target.
      EXPECT_EQ(Render(*set, "x.html"), "linked");
    }
  }
}

TEST_F(TemplateDirs, AParseFailureAnywhereLeavesNoSetButEveryLineIsPrinted) {
  Put("web/tpl/a.html", "{{define \"homeHTML\"}}ok{{end}}");
  // The broken file sits between two good ones, so the lines for b.html and c.html show that
  // reporting does not depend on parsing.
  Put("web/tpl/b.html", "{{if}}");
  Put("web/data/c.html", "c");
  EXPECT_EQ(Load(), nullptr);
  EXPECT_EQ(reported_.str(), Lines({"web/tpl/a.html", "web/tpl/b.html", "web/data/c.html"}));
}

// Start-up reads no file after one that fails: the set is lost anyway, and
// a later file may never finish (a named pipe without a writer blocks its
// reader), which would keep the program from ever serving.
TEST_F(TemplateDirs, StartUpStopsAtTheFirstFileThatFails) {
  Put("web/tpl/a.html", "{{if}}");
  ASSERT_EQ(mkfifo((root_ + "/web/tpl/b.html").c_str(), 0600), 0);
  auto loading = std::async(std::launch::async, [this] { return Load(); });
  if (loading.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "loading waits for the named pipe";
    // A writer that comes and goes lets the reader see the end of the file.
    ::close(::open((root_ + "/web/tpl/b.html").c_str(), O_WRONLY | O_NONBLOCK));
  }
  EXPECT_EQ(loading.get(), nullptr);
  EXPECT_EQ(reported_.str(), Lines({"web/tpl/a.html", "web/tpl/b.html"}));
}

// The checker relies on this: loading goes on past a failing file, so that
// every problem is known, while what start-up prints stays the same.
TEST_F(TemplateDirs, LoadingTellsEveryFailingFileAndWhatLaterFilesDrop) {
  Put("web/tpl/a.html", "{{define \"homeHTML\"}}ok{{end}}");
  Put("web/tpl/b.html", "x\n  {{if}}{{end}}");
  fs::create_directories(root_ + "/web/tpl/c.html");
  Put("web/data/d.html", "{{define \"homeHTML\"}}data{{end}}");
  const TemplateLoad load = loadTemplateFiles(dirs_, reported_, AfterFailure::kGoOn);
  EXPECT_EQ(reported_.str(),
            Lines({"web/tpl/a.html", "web/tpl/b.html", "web/tpl/c.html", "web/data/d.html"}));
  EXPECT_EQ(load.files.size(), 4u);
  EXPECT_EQ(load.set, nullptr);
  // Each failure keeps its file, line and column apart from its text.
  ASSERT_EQ(load.problems.size(), 2u);
  EXPECT_EQ(load.problems[0].message(),
            "template: " + root_ + "/web/tpl/b.html:2:5: missing value for {{if}}");
  EXPECT_EQ(load.problems[0].place(), (base::Place{root_ + "/web/tpl/b.html", 2, 5}));
  EXPECT_EQ(load.problems[0].reason(), "missing value for {{if}}");
  EXPECT_EQ(load.problems[1].message(), root_ + "/web/tpl/c.html: cannot be read: Is a directory");
  EXPECT_EQ(load.problems[1].place(), (base::Place{root_ + "/web/tpl/c.html"}));
  EXPECT_EQ(load.problems[1].reason(), "cannot be read: Is a directory");
  ASSERT_EQ(load.dropped.size(), 1u);
  EXPECT_EQ(load.dropped[0].file + " " + load.dropped[0].kept_file,
            root_ + "/web/tpl/a.html " + root_ + "/web/data/d.html");
}

TEST_F(TemplateDirs, NamesDefinedMoreThanOnce) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::string home;  // empty: no set
  };
  // Across files a repeated name is an override, but within one file it is an error that costs the
  // whole set. A body of only white space and a template comment counts as empty and does not
  // replace earlier text.
  const Case cases[] = {
      {"later file wins",
       {{"web/tpl/a.html", R"({{define "homeHTML"}}first{{end}})"},
        {"web/data/z.html", R"({{define "homeHTML"}}second{{end}})"}},
       "second"},
      {"an empty later definition keeps the earlier",
       {{"web/tpl/a.html", R"({{define "homeHTML"}}first{{end}})"},
        {"web/data/z.html", "{{define \"homeHTML\"}} {{/* nothing */}}\n{{end}}"}},
       "first"},
      {"within a directory, the greater name is later",
       {{"web/tpl/b.html", R"({{define "homeHTML"}}b{{end}})"},
        {"web/tpl/a.html", R"({{define "homeHTML"}}a{{end}})"}},
       "b"},
      {"twice in one file",
       {{"web/tpl/a.html", R"({{define "homeHTML"}}one{{end}}{{define "homeHTML"}}two{{end}})"}},
       ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ + "/web");
    // The map hands out paths in sorted order, so the order in which a case lists its files has no
    // effect.
    for (const auto& [rel, text] : c.files) Put(rel, text);
    auto set = Load();
    if (c.home.empty()) {
      EXPECT_EQ(set, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(set, nullptr) << c.what;
    EXPECT_EQ(Render(*set, "homeHTML"), c.home) << c.what;
  }
}

TEST_F(TemplateDirs, GetTemplatesReadsTheWorkingDirectoryAndPrintsCleanPaths) {
  Put("web/tpl/home.html", R"({{define "homeHTML"}}<p>{{.title}}</p>{{end}})");
  const fs::path before = fs::current_path();
  // `templateDirs` is relative, so the process has to stand in the temporary root while
  // getTemplates runs.
  fs::current_path(root_);
  ::testing::internal::CaptureStdout();
  auto set = getTemplates();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Restored before the checks, so that a failing assertion cannot leave later tests in a folder
  // that TearDown removes.
  fs::current_path(before);
  EXPECT_EQ(printed, "Template found:  web/tpl/home.html\n");
  ASSERT_NE(set, nullptr);
}

TEST(Render, WithoutASetEveryPageFailsAsUndefined) {
  for (std::string_view name : {"homeHTML", "articleHTML"}) {
    base::StringWriter out;
    auto rendered = render(nullptr, out, name, tmpl::Value());
    ASSERT_FALSE(rendered) << name;
    EXPECT_NE(rendered.error().message().find("\"" + std::string(name) + "\""), std::string::npos)
        << rendered.error().message();
    EXPECT_NE(rendered.error().message().find("undefined"), std::string::npos)
        << rendered.error().message();
    EXPECT_EQ(out.str(), "");
  }
}

TEST(ParseArticleID, DigitsLeadingZerosAndOverflow) {
  struct Case {
    std::string_view id;
    std::int64_t want;
  };
  // The value decides, not the length: 23 digits with leading zeros still give 42, while one more
  // than the largest signed 64-bit number gives -1. "-5" is refused by the check of the first
  // character, since from_chars would accept the minus sign; "4a" is refused because parsing stops
  // before the end.
  const Case cases[] = {
      {"42", 42},
      {"0042", 42},
      {"00000000000000000000042", 42},
      {"0", 0},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", -1},
      {"99999999999999999999", -1},
      {"", -1},
      {"-5", -1},
      {"4a", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(parseArticleID(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace server
