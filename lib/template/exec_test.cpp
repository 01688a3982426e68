#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "lib/template/testing.h"

namespace tmpl {
namespace {

using testing::Item;
using testing::Render;

// The items are static, so they outlive the values built from them. The first has a time of zero
// at an offset of 3600 seconds, which is why it prints as 01:00:00 +0100 and not as midnight.
const std::vector<Item>& Items() {
  static const std::vector<Item> items = {
      {1, "first", HTML{"<b>one</b>"}, "/1/first", timeutil::FromUnix(0, 0, 3600, "CET")},
      {2, "second", HTML{""}, "/2/second", timeutil::FromUnix(86400, 5, 0, "UTC")},
  };
  return items;
}

// The data every execution case reads.
const Value& Data() {
  // The entries zero, empty, no and none are all false in a condition, while neg is true. Keys
  // such as missing are left out on purpose, to give absent values. The map m lists b before a, so
  // its printed and ranged order shows that keys come out sorted.
  static const Value data = Value::Map({
      {"s", "text"},
      {"empty", ""},
      {"n", 3},
      {"zero", 0},
      {"neg", -12},
      {"yes", true},
      {"no", false},
      {"list", Value::List({1, "two", true})},
      {"none", Value::List({})},
      {"m", Value::Map({{"b", 2}, {"a", 1}, {"c", Value::Map({{"d", "deep"}})}})},
      {"item", Value::Record(Items()[0])},
      {"items", Value::ListOf(Items())},
      {"when", timeutil::FromUnix(1700000000, 0, 3600, "CET")},
  });
  return data;
}

// In the scope case, "152" is $x printed as 1, then $y as 5 inside the if, then $x as 2, because
// the assignment in the block reached the outer variable. In the case after the ranges, $ inside
// "d" is the call's argument 3, not the data map.
TEST(Execute, Language) {
  // The expected text is what remains after escaping for element text, so quotation marks made by
  // printf appear as character references.
  struct Case {
    std::string src;
    std::string want;
  } cases[] = {
      // Fields, keys, chains, dot and $.
      {"{{.s}} {{.n}} {{.yes}} {{.m.c.d}} {{.item.Title}} {{.item.ID}}",
       "text 3 true deep first 1"},
      {"{{.missing}}|{{.m.nokey}}|", "||"},
      {"{{with .m}}{{.a}}{{$.s}}{{end}}", "1text"},
      {"{{.list}} {{.m}} {{.none}}", "[1 two true] map[a:1 b:2 c:map[d:deep]] []"},
      {"{{.item.When}}|{{.when}}", "1970-01-01 01:00:00 +0100 CET|2023-11-14 23:13:20 +0100 CET"},
      {"{{(index .items 1).Title}}", "second"},
      // Variables and their scope.
      {"{{$x := 1}}{{$x}}{{if .yes}}{{$x = 2}}{{$y := 5}}{{$y}}{{end}}{{$x}}", "152"},
      {"{{range $i, $e := .list}}{{$i}}:{{$e}} {{end}}", "0:1 1:two 2:true "},
      {"{{range $v := .m}}{{$v}},{{end}}", "1,2,map[d:deep],"},
      {"{{range $k, $v := .m}}{{$k}}{{end}}", "abc"},
      {"{{define \"d\"}}{{$}}{{end}}{{$x := 9}}{{template \"d\" .n}}", "3"},
      // Conditions and truth.
      {"{{if .zero}}a{{else if .empty}}b{{else if .none}}c{{else if .missing}}d{{else}}e{{end}}",
       "e"},
      {"{{if .neg}}a{{end}}{{if .item}}b{{end}}{{if .list}}c{{end}}{{if .when}}d{{end}}", "abcd"},
      {"{{with .missing}}x{{else}}y{{end}}{{with .s}}{{.}}{{end}}", "ytext"},
      {"{{with $x := .n}}{{$x}}{{end}}", "3"},
      {"{{if .no}}a{{else with .s}}{{.}}{{end}}", "text"},
      // Range: lists, maps, integers, else, break and continue.
      {"{{range .items}}[{{.ID}} {{.Title}}]{{end}}", "[1 first][2 second]"},
      {"{{range .none}}x{{else}}empty{{end}}{{range .missing}}x{{else}}absent{{end}}",
       "emptyabsent"},
      {"{{range .n}}{{.}}{{end}}", "012"},
      {"{{range .items}}{{if eq .ID 1}}{{continue}}{{end}}{{.Title}}{{break}}{{end}}", "second"},
      {"{{range $i, $e := .list}}{{if eq $i 1}}{{break}}{{end}}{{$e}}{{end}}", "1"},
      // Templates and blocks.
      {"{{define \"row\"}}[{{.Title}}]{{end}}{{range .items}}{{template \"row\" .}}{{end}}",
       "[first][second]"},
      {"{{block \"b\" .s}}[{{.}}]{{end}}", "[text]"},
      {"{{template \"none\"}}{{define \"none\"}}{{.}}|{{end}}", "|"},
      // Pipelines, literals, trim markers and comments.
      {"{{.n | printf \"%s-%d\" \"x\"}}", "x-3"},
      {"{{\"a\\tb\\u00e9\\x41\"}} {{`raw\\n`}} {{'a'}} {{0x10}} {{-5}} {{1_000}}",
       "a\tbéA raw\\n 97 16 -5 1000"},
      {"a  {{- .s -}}  b {{/* gone */}}c", "atextb c"},
      {"{{print 1 2 \"a\" \"b\" 3}}|{{println 1 \"a\"}}|", "1 2ab3|1 a\n|"},
      // Functions.
      {"{{and 1 .s}} {{and .zero .missing.x}} {{or .zero .empty}} {{or .zero .s}} {{not .s}}",
       "text 0  text false"},
      {"{{len .s}} {{len .list}} {{len .m}} {{index .list 1}} {{index .m \"c\" \"d\"}} {{index .m "
       "\"zz\"}}",
       "4 3 3 two deep "},
      {"{{eq .n 3}} {{eq .n 1 2 3}} {{ne .s \"x\"}} {{eq .missing .nokey}} {{eq .s .missing}}",
       "true true true true false"},
      {"{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge .neg 0}} {{eq .item.Body .item.Body}}",
       "true true true false true"},
      {"{{printf \"%5d|%-5s|%05d|%x|%X|%q|%v|%s|%.2s|%c|%t|%%\" 42 \"ab\" -42 255 \"hi\" \"q\\\"\" "
       ".list .yes \"héllo\" 0x263A true}}",
       "   42|ab   |-0042|ff|6869|&#34;q\\&#34;&#34;|[1 two true]|%!s(bool=true)|hé|☺|true|%"},
      {"{{printf \"%d %d\" 1}} {{printf \"%d\" 1 2}} {{printf \"%d\" \"x\"}}",
       "1 %!d(MISSING) 1%!(EXTRA int=2) %!d(string=x)"},
      {"{{html \"<a&b>\"}} {{js \"it's\"}} {{urlquery \"a b&c\"}}",
       "&lt;a&amp;b&gt; it\\u0027s a+b%26c"},
      {"{{\"<x>\" | html}}", "&lt;x&gt;"},
  };
  // Some results are easy to misread: print 1 2 "a" "b" 3 gives "1 2ab3" because a space is added
  // only between two operands that are both not strings, and eq .n 1 2 3 is true because any one
  // match is enough.
  for (const auto& c : cases) {
    auto r = Render(c.src, Data());
    // Both checks are non-fatal, so a failing case shows its error beside its partial output and
    // the remaining cases still run. The source is added because the loop gives no other hint of
    // which case it was.
    EXPECT_EQ(r.error, "") << c.src;
    EXPECT_EQ(r.out, c.want) << c.src;
  }
}

// A list made as the render reaches it, from a fixed set of items; it
// counts the elements made.
class Pulled final : public ListSource {
 public:
  explicit Pulled(std::size_t available) : available_(available) {}
  bool Reach(std::size_t i) override {
    while (made_.size() <= i) {
      if (made_.size() == available_) return false;
      made_.push_back(Items()[made_.size() % Items().size()]);
    }
    return true;
  }
  std::size_t Whole() override {
    Reach(available_);
    return made_.size();
  }
  Value Element(std::size_t i) const override { return Value::Record(made_[i]); }
  std::size_t made() const { return made_.size(); }

 private:
  std::size_t available_;
  std::deque<Item> made_;  // elements keep their place as more are made
};

TEST(Execute, AListMadeAsItIsReachedRendersAsAWholeOneAndNoFurther) {
  struct Case {
    std::string src;
    std::size_t available;
    std::string want;
    std::size_t made;  // elements made by the end of the render
  } cases[] = {
      {"{{range .p}}[{{.ID}}]{{end}}", 3, "[1][2][1]", 3},
      {"{{range $i, $e := .p}}{{$i}}{{$e.Title}} {{end}}", 2, "0first 1second ", 2},
      {"{{range .p}}x{{else}}empty{{end}}", 0, "empty", 0},
      // Only as far as the render goes.
      {"{{range .p}}{{.Title}}{{break}}{{end}}", 3, "first", 1},
      {"{{range .p}}{{if eq .ID 2}}{{break}}{{end}}{{.ID}}{{end}}", 3, "1", 2},
      {"{{if .p}}some{{end}}", 3, "some", 1},
      {"{{if .p}}some{{else}}none{{end}}", 0, "none", 0},
      {"{{with .p}}{{(index . 0).Title}}{{end}}", 3, "first", 3},
      // What needs the length makes it all, also in the middle of a range,
      // and the element being rendered stays valid.
      {"{{len .p}}", 3, "3", 3},
      {"{{range .p}}{{len $.p}}{{.Title}} {{end}}", 3, "3first 3second 3first ", 3},
      {"{{(index .p 1).Title}}", 3, "second", 3},
      {"{{range .p}}{{range $.p}}{{.ID}}{{end}}|{{end}}", 2, "12|12|", 2},
      {"<script>var n = {{len .p}};</script>", 2, "<script>var n =  2 ;</script>", 2},
  };
  for (const auto& c : cases) {
    Pulled source(c.available);
    const Value data = Value::Map({{"p", Value::ListFrom(source)}});
    const auto r = Render(c.src, data);
    EXPECT_EQ(r.error, "") << c.src;
    EXPECT_EQ(r.out, c.want) << c.src;
    EXPECT_EQ(source.made(), c.made) << c.src;

    // The same template over the same items held as a whole list.
    std::vector<Item> whole;
    for (std::size_t i = 0; i < c.available; ++i) whole.push_back(Items()[i % Items().size()]);
    EXPECT_EQ(Render(c.src, Value::Map({{"p", Value::ListOf(whole)}})).out, c.want) << c.src;
  }
}

TEST(Execute, FailuresNameWhatWentWrong) {
  struct Case {
    std::string src;
    std::string want_out;  // written before the failure
    std::string want_error;
  } cases[] = {
      {"a{{.item.Nope}}b", "a",
       "template: t.html:1: executing \"t.html\": can't evaluate field Nope in Item"},
      {"\n{{.n.x}}", "\n",
       "template: t.html:2: executing \"t.html\": can't evaluate field x in int"},
      {"{{.missing.x}}", "",
       "template: t.html:1: executing \"t.html\": can't evaluate field x of an absent value"},
      {"{{range .s}}{{end}}", "",
       "template: t.html:1: executing \"t.html\": range can't iterate over string"},
      {"{{index .list 5}}", "",
       "template: t.html:1: executing \"t.html\": error calling index: index out of range: 5"},
      {"{{len .n}}", "", "template: t.html:1: executing \"t.html\": error calling len: len of int"},
      {"{{not 1 2}}", "",
       "template: t.html:1: executing \"t.html\": error calling not: wrong number of arguments for "
       "not: want 1, got 2"},
      {"{{eq .n .s}}", "",
       "template: t.html:1: executing \"t.html\": error calling eq: incompatible types for "
       "comparison: int and string"},
      {"{{lt .list .list}}", "",
       "template: t.html:1: executing \"t.html\": error calling lt: incompatible types for "
       "comparison: list and list"},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\"}}", "",
       "template: t.html:1: executing \"r\": template calls nested more than 1000 deep"},
  };
  for (const auto& c : cases) {
    auto r = Render(c.src, Data());
    // Output is compared even though rendering failed: text made before the failure is still
    // flushed, so the first case gives "a", and the "b" after the failing action never appears.
    EXPECT_EQ(r.out, c.want_out) << c.src;
    EXPECT_EQ(r.error, c.want_error) << c.src;
  }
}

// Renders "t.html" of `set` with `data` on a thread of its own whose stack
// is `stack_bytes`.
testing::Rendered RenderOnStack(std::size_t stack_bytes, const Set& set, const Value& data) {
  struct Task {
    const Set& set;
    const Value& data;
    testing::Rendered r;
  } task{set, data, {}};
  auto run = [](void* p) -> void* {
    auto& t = *static_cast<Task*>(p);
    base::StringWriter w;
    if (auto done = t.set.Execute(w, "t.html", t.data); !done) t.r.error = done.error().message();
    t.r.out = w.str();
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (pthread_create(&thread, &attr, run, &task) != 0)
    task.r.error = "no thread";
  else
    pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return task.r;
}

std::string Nested(int pairs, std::string_view inner) {
  std::string s;
  for (int i = 0; i < pairs; ++i) s += "{{if 1}}{{with 1}}";
  s += inner;
  for (int i = 0; i < pairs; ++i) s += "{{end}}{{end}}";
  return s;
}

TEST(Execute, NestingDeeperThanTheStackFailsTheRender) {
  // On a thread with a small stack, each fails part-way, with the page so
  // far, long before the count of calls would stop it.
  const std::string too_deep = "\": template calls and blocks nested too deep for the stack";
  struct Case {
    std::string name;
    std::string src;
    std::string each = "";  // written by each call before the failure, after "start"
  } cases[] = {
      {"self-recursive", "start{{define \"deep\"}}" + Nested(1, "{{template \"deep\" 1}}") +
                             "{{end}}{{template \"deep\" 1}}"},
      {"40 nested blocks per call", "start{{define \"deep\"}}" +
                                        Nested(40, "{{template \"deep\" 1}}") +
                                        "{{end}}{{template \"deep\" 1}}"},
      {"mutual recursion",
       "start{{define \"a\"}}{{with 1}}{{template \"b\" .}}{{end}}{{end}}"
       "{{define \"b\"}}{{range 1}}{{template \"a\" .}}{{end}}{{end}}{{template \"a\" 1}}"},
      {"printing at every level",
       "start{{define \"deep\"}}" +
           Nested(1, "<i>{{printf \"%d<%s>\" . \"x\"}}</i>{{template \"deep\" 1}}") +
           "{{end}}{{template \"deep\" 1}}",
       "<i>1&lt;x&gt;</i>"},
      {"nested ranges",
       "start{{define \"deep\"}}{{range 2}}{{range 2}}{{template \"deep\" 1}}"
       "{{end}}{{end}}{{end}}{{template \"deep\" 1}}"},
  };
  for (const auto& c : cases) {
    // Parsed and escaped on this thread, whose stack has room for that.
    Set set;
    ASSERT_TRUE(set.AddFile("t.html", "t.html", c.src)) << c.name;
    base::StringWriter first;
    EXPECT_FALSE(set.Execute(first, "t.html", Value())) << c.name;
    const testing::Rendered r = RenderOnStack(256 * 1024, set, Value());
    std::string_view out = r.out;
    EXPECT_TRUE(out.starts_with("start")) << c.name << ": " << r.out;
    out.remove_prefix(std::min<std::size_t>(out.size(), 5));
    while (!c.each.empty() && out.starts_with(c.each)) out.remove_prefix(c.each.size());
    EXPECT_EQ(out, "") << c.name;
    EXPECT_TRUE(r.error.starts_with("template: t.html:1: executing \""))
        << c.name << ": " << r.error;
    EXPECT_TRUE(r.error.ends_with(too_deep)) << c.name << ": " << r.error;
  }
}

TEST(Execute, EscapingStopsWhereTheStackEnds) {
  // The first render works out how the templates escape, as deep as their
  // blocks and calls nest: here twenty templates of 198 blocks each.
  std::string src = "{{template \"t0\" .}}";
  for (int i = 0; i < 20; ++i) {
    const std::string inner =
        i < 19 ? "{{template \"t" + std::to_string(i + 1) + "\" .}}" : "<p>{{.}}</p>";
    src += "{{define \"t" + std::to_string(i) + "\"}}" + Nested(99, inner) + "{{end}}";
  }
  Set set;
  ASSERT_TRUE(set.AddFile("t.html", "t.html", src));
  const testing::Rendered r = RenderOnStack(256 * 1024, set, Value(1));
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.error.starts_with("template: t.html:1: \"t")) << r.error;
  EXPECT_TRUE(r.error.ends_with(
      "\" cannot be escaped: template calls and blocks nested too deep for the stack"))
      << r.error;
  // The failure stays the page's, wherever it renders next.
  base::StringWriter w;
  auto again = set.Execute(w, "t.html", Value(1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), r.error);
}

TEST(Set, UndefinedTemplatesFailBeforeWriting) {
  Set set;
  ASSERT_TRUE(set.AddFile("web/tpl/a.html", "a.html", "{{define \"homeHTML\"}}home{{end}}"));
  base::StringWriter w;
  auto r = set.Execute(w, "articleHTML", Value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "template: \"articleHTML\" is undefined");
  // The error equals the one UndefinedError builds, so a caller can recognise this case by
  // comparing errors and need not search the message.
  EXPECT_EQ(r.error(), UndefinedError("articleHTML"));
  EXPECT_EQ(w.str(), "");
  // The failed call must not spoil the set or the writer; both are used again here.
  EXPECT_TRUE(set.Execute(w, "homeHTML", Value()));
  EXPECT_EQ(w.str(), "home");
}

TEST(Set, LaterDefinitionsReplaceEarlierOnesUnlessEmpty) {
  // Gives the error message in place of the output when execution fails, so a comparison that goes
  // wrong shows the reason.
  auto render = [](const Set& set, std::string_view name) {
    base::StringWriter w;
    auto r = set.Execute(w, name, Value());
    return r ? w.str() : r.error().message();
  };
  // Flattens each record to "name file:line for kept_file:kept_line", the definition that lost
  // coming first, so the whole list can be compared at once.
  auto told = [](const std::vector<Dropped>& dropped) {
    std::vector<std::string> lines;
    for (const Dropped& d : dropped) {
      lines.push_back(d.name + " " + d.file + ":" + std::to_string(d.line) + " for " + d.kept_file +
                      ":" + std::to_string(d.kept_line) + (d.empty ? " (empty)" : ""));
    }
    return lines;
  };
  Set set;
  // Shared by the AddFile calls and checked once at the end, so the order of its entries follows
  // the order in which the files were added.
  std::vector<Dropped> dropped;
  ASSERT_TRUE(set.AddFile("web/tpl/a.html", "a.html",
                          "A{{define \"homeHTML\"}}tpl{{end}}{{define \"x\"}}x1{{end}}", &dropped));
  EXPECT_EQ(render(set, "homeHTML"), "tpl");
  // Empty: only white space and comments; the earlier definitions stay.
  // The file's own empty top-level template is not worth telling.
  ASSERT_TRUE(set.AddFile("web/data/a.html", "a.html",
                          "{{define \"homeHTML\"}}\n {{/* nothing */}} {{end}}", &dropped));
  EXPECT_EQ(render(set, "homeHTML"), "tpl");
  // The second a.html has nothing at its top level except a definition, so the text of the first
  // one stays.
  EXPECT_EQ(render(set, "a.html"), "A");
  ASSERT_TRUE(set.AddFile("web/data/z.html", "z.html",
                          "\n{{define \"homeHTML\"}}data {{template \"x\"}}{{end}}", &dropped));
  // The new homeHTML calls x, which still comes from the first file: replacing one definition
  // leaves that file's others in place.
  EXPECT_EQ(render(set, "homeHTML"), "data x1");
  // A failed parse leaves the set as it was, and drops nothing.
  auto bad =
      set.AddFile("web/data/zz.html", "zz.html", "{{define \"x\"}}x2{{end}}\n{{if}}", &dropped);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "template: web/data/zz.html:2:3: missing value for {{if}}");
  // The rejected file had a valid x2 on its first line, before the error. Still seeing x1 shows
  // that a file is taken whole or not at all.
  EXPECT_EQ(render(set, "homeHTML"), "data x1");
  EXPECT_FALSE(set.Has("zz.html"));
  EXPECT_EQ(told(dropped), (std::vector<std::string>{
                               "homeHTML web/data/a.html:1 for web/tpl/a.html:1 (empty)",
                               "homeHTML web/tpl/a.html:1 for web/data/z.html:2",
                           }));
}

// In "bad" the if opens an href value only when dot is true, so after its end the text would be in
// a URL on one path and in element text on the other, and no single plan could fit what follows.
// "part" is called from both "bad" and "good", so the failure must not affect it.
TEST(Set, ATemplateThatCannotBeEscapedLeavesTheOthersWorking) {
  Set set;
  ASSERT_TRUE(
      set.AddFile("t.html", "t.html",
                  "{{define \"part\"}}<b title=\"{{.}}\">{{.}}</b>{{end}}"
                  "{{define \"bad\"}}{{template \"part\" .}}{{if .}}<a href=\"{{end}}{{end}}"
                  "{{define \"good\"}}{{template \"part\" .}}{{end}}"));
  // The second pass repeats both calls on the same set, so the error and the good output must be
  // the same again after a first attempt.
  for (int i = 0; i < 2; ++i) {
    base::StringWriter bad;
    auto r = set.Execute(bad, "bad", Value("<x>"));
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message(),
        "template: t.html:1: \"bad\" cannot be escaped: the branches of {{if}} end in different "
        "contexts: inside a URL in a double-quoted attribute value, at its start, and inside "
        "element text");
    base::StringWriter good;
    ASSERT_TRUE(set.Execute(good, "good", Value("<x>")));
    // The same value is escaped in two places of "part", once as an attribute value and once as
    // element text.
    EXPECT_EQ(good.str(), "<b title=\"&lt;x&gt;\">&lt;x&gt;</b>");
  }
}

// A writer that keeps the size of each write and can fail after some.
class ChunkWriter : public base::Writer {
 public:
  // The default of -1 never fails; 2 accepts two writes and refuses the third.
  explicit ChunkWriter(int fail_after = -1) : fail_after_(fail_after) {}
  base::Result<> Write(std::string_view data) override {
    if (fail_after_ >= 0 && static_cast<int>(chunks.size()) >= fail_after_) {
      return base::Fail("write tcp 127.0.0.1:8080: broken pipe");
    }
    // Only accepted writes are recorded, so the size of this list is also the count that the
    // failure check relies on.
    chunks.push_back(data.size());
    return {};
  }
  std::vector<std::size_t> chunks;

 private:
  int fail_after_;
};

TEST(Set, StreamsInModestPiecesAndStopsWhenAWriteFails) {
  Set set;
  ASSERT_TRUE(set.AddFile("t.html", "t.html", "{{range .}}<p>{{.}}</p>\n{{end}}"));
  // About 1.3 MB: pieces of a few tens of KiB, never the page whole.
  std::vector<Value> lines(60000, Value("a line of text"));
  const Value data = Value::List(lines);
  ChunkWriter w;
  ASSERT_TRUE(set.Execute(w, "t.html", data));
  ASSERT_GT(w.chunks.size(), 10u);
  for (std::size_t n : w.chunks) EXPECT_LE(n, 80u * 1024);

  ChunkWriter failing(2);
  auto r = set.Execute(failing, "t.html", data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write tcp 127.0.0.1:8080: broken pipe");
  EXPECT_EQ(failing.chunks.size(), 2u);
}

TEST(Set, RendersFromManyThreadsAtOnce) {
  // The first renders race to escape the templates; all must agree.
  Set set;
  ASSERT_TRUE(set.AddFile("t.html", "t.html",
                          "{{define \"page\"}}<a href=\"/{{.ID}}/{{.Title}}\" title=\"{{.Title}}\">"
                          "{{template \"label\" .}}</a>{{end}}"
                          "{{define \"label\"}}<script>var t = {{.Title}};</script>{{end}}"));
  // Rendering goes through a const reference, as it would for callers that only share a finished
  // set.
  const Set& shared = set;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        base::StringWriter w;
        // A failed execution counts as a mismatch too. The spaces around "first" in the script are
        // part of how a JavaScript value is written.
        if (!shared.Execute(w, "page", Value::Record(Items()[0])) ||
            w.str() !=
                "<a href=\"/1/first\" title=\"first\"><script>var t =  \"first\" ;</script></a>") {
          ++mismatches;
        }
      }
    });
  }
  // Joined before the count is read, and before set and mismatches go out of scope, since the
  // threads hold references to both.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tmpl
