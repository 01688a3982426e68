#include "cmd/tplcheck/error_page.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "lib/template/template.h"
#include "lib/template/value.h"

template <>
struct tmpl::RecordTraits<tplcheck::ProblemEntry> {
  using P = tplcheck::ProblemEntry;
  static constexpr std::string_view name = "ProblemEntry";
  static constexpr tmpl::Field fields[] = {
      tmpl::FieldOf<&P::Where>("Where"),           tmpl::FieldOf<&P::Label>("Label"),
      tmpl::FieldOf<&P::Message>("Message"),       tmpl::FieldOf<&P::Source>("Source"),
      tmpl::FieldOf<&P::Caret>("Caret"),           tmpl::FieldOf<&P::Short>("Short"),
      tmpl::FieldOf<&P::ShortCaret>("ShortCaret"),
  };
};

namespace tplcheck {
namespace {

constexpr std::string_view kPage = R"({{define "page"}}<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{.page}} cannot be shown · tplcheck</title>
<style>
  :root { color-scheme: light dark; --bg: #fff; --fg: #1b1b1b; --muted: #5a5a5a;
          --box: #f4f4f4; --err: #b3261e; --note: #1f5fa8; }
  @media (prefers-color-scheme: dark) {
    :root { --bg: #161616; --fg: #ececec; --muted: #a8a8a8; --box: #242424;
            --err: #ff8a80; --note: #8ab4f8; }
  }
  body { margin: 0; background: var(--bg); color: var(--fg);
         font: 16px/1.5 system-ui, -apple-system, "Segoe UI", sans-serif; }
  main { max-width: 60rem; margin: 0 auto; padding: 1rem; }
  h1 { font-size: 1.35rem; line-height: 1.3; margin: .5rem 0; }
  .lead { color: var(--muted); margin: 0 0 1rem; }
  ol { list-style: none; margin: 0; padding: 0; }
  li { margin: 0 0 1rem; padding: .75rem; background: var(--box); border-radius: 6px;
       border-left: 4px solid var(--err); }
  li.note { border-left-color: var(--note); }
  .what { margin: 0; overflow-wrap: anywhere; }
  .where { font-family: ui-monospace, Menlo, Consolas, monospace; font-size: .9em; }
  .label { font-weight: 600; color: var(--err); }
  .note .label { color: var(--note); }
  pre { margin: .5rem 0 0; padding: .5rem; overflow-x: auto; background: var(--bg);
        border-radius: 4px; font: .85rem/1.4 ui-monospace, Menlo, Consolas, monospace; tab-size: 8; }
  .caret { color: var(--err); font-weight: 700; }
  .narrow { display: none; }
  @media (max-width: 40rem) { .wide { display: none; } .narrow { display: block; } }
</style>
</head>
<body>
<main>
<h1>&ldquo;{{.page}}&rdquo; cannot be shown</h1>
<p class="lead">The site would answer this page with status 500. Save a fix and the page reloads by itself.</p>
<ol>{{range .problems}}
<li class="{{.Label}}">
<p class="what"><span class="where">{{.Where}}</span>: <span class="label">{{.Label}}</span>: {{.Message}}</p>
{{- if .Source}}
<pre class="wide">{{.Source}}{{if .Caret}}
<span class="caret">{{.Caret}}</span>{{end}}</pre>
<pre class="narrow">{{.Short}}{{if .ShortCaret}}
<span class="caret">{{.ShortCaret}}</span>{{end}}</pre>{{end}}
</li>{{end}}
</ol>
</main>
</body>
</html>
{{end}})";

const tmpl::Set& PageSet() {
  static const tmpl::Set set = [] {
    tmpl::Set s;
    if (auto added = s.AddFile("error_page.cpp", "error_page", kPage); !added)
      throw std::logic_error(added.error().message());
    return s;
  }();
  return set;
}

// Line `n` (from 1) of the file at `path`, without its line ending; none
// when the file cannot be read or is shorter.
std::string SourceLine(const std::string& path, int n) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  for (int i = 1; i <= n; ++i)
    if (!std::getline(in, line)) return {};
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// White space as wide as the first `column` - 1 characters of `line`
// (tabs kept), then "^".
std::string CaretUnder(std::string_view line, int column) {
  std::string caret;
  int chars = 0;
  for (char c : line) {
    const bool starts_char = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (starts_char && ++chars >= column) break;
    if (starts_char) caret += c == '\t' ? '\t' : ' ';
  }
  return caret + "^";
}

// How many characters before the column a narrow screen shows.
constexpr int kShortBefore = 20;

// `line` from its character number `n` (from 1) on.
std::string_view FromChar(std::string_view line, int n) {
  int chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i)
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && ++chars == n) return line.substr(i);
  return {};
}

}  // namespace

ProblemEntry EntryOf(const Problem& p) {
  const std::optional<base::Place>& place = p.error.place();
  ProblemEntry entry;
  entry.Where = place ? place->ToString() : p.where;
  entry.Label = p.label;
  entry.Message = place ? p.error.reason() : p.error.message();
  if (!place || place->line <= 0) return entry;
  entry.Source = SourceLine(place->file, place->line);
  const int column = place->column;
  const std::size_t indent = std::min(entry.Source.find_first_not_of(" \t"), entry.Source.size());
  entry.Source.erase(0, indent);
  entry.Short = entry.Source;
  if (column > 0 && !entry.Source.empty()) {
    const int at = std::max(1, column - int(indent));
    entry.Caret = CaretUnder(entry.Source, at);
    entry.ShortCaret = entry.Caret;
    if (at > kShortBefore + 4) {
      // Cut off the characters up to `kShortBefore` before the column.
      const std::string cut = "…" + std::string(FromChar(entry.Source, at - kShortBefore));
      entry.Short = cut;
      entry.ShortCaret = CaretUnder(cut, kShortBefore + 2);
    }
  }
  return entry;
}

base::Result<> WriteErrorPage(base::Writer& out, std::string_view page,
                              std::span<const Problem> problems) {
  std::vector<ProblemEntry> entries;
  for (const Problem& p : problems) entries.push_back(EntryOf(p));
  const tmpl::Value data = tmpl::Value::Map({
      {"page", tmpl::Value::View(page)},
      {"problems", tmpl::Value::ListOf(entries)},
  });
  return PageSet().Execute(out, "page", data);
}

}  // namespace tplcheck
