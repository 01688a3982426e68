#include "cmd/tplcheck/check.h"

#include <fmt/format.h>

#include <vector>

#include "cmd/tplcheck/json.h"
#include "cmd/tplcheck/sample_data.h"
#include "internal/server/templates.h"
#include "lib/router/path.h"
#include "lib/time/time.h"

namespace tplcheck {
namespace {

// Reports success for every write, so a render into it cannot fail on account of its output.
class NullWriter final : public base::Writer {
 public:
  base::Result<> Write(std::string_view) override { return {}; }
};

// The write's result is dropped on purpose: a failing message stream does not change the verdict
// or the exit status.
void Put(base::Writer& out, const std::string& line) { (void)out.Write(line); }

void Put(base::Writer& out, std::span<const Problem> problems) {
  for (const Problem& p : problems) Put(out, ProblemLine(p));
}

// Renders `page` with `data` into nothing: the escaping analysis and the
// execution both run, so every failure the page would meet shows.
base::Result<> TryRender(const tmpl::Set& set, std::string_view page, const tmpl::Value& data) {
  NullWriter sink;
  return set.Execute(sink, page, data);
}

bool CheckPage(const tmpl::Set& set, std::string_view page, const std::string& where,
               std::vector<Problem>& problems) {
  if (!set.Has(page)) {
    problems.push_back(
        {base::Error(fmt::format("no template file defines \"{}\"; its page would answer 500 with "
                                 "\"template: \\\"{}\\\" is undefined\"",
                                 page, page)),
         "error", where});
    return false;
  }
  auto demo = DemoData(page, timeutil::Now());
  if (!demo) {
    problems.push_back(
        {base::Error("the demo's articles cannot be read: " + demo.error().message()), "error",
         "tplcheck"});
    return false;
  }
  auto rendered = TryRender(set, page, demo->Page(page));
  if (!rendered) {
    problems.push_back({rendered.error(), "error", where});
    return false;
  }
  if (page == kHomePage) {
    const SampleData none{std::string(demo->title), {}};
    rendered = TryRender(set, page, none.Page(page));
    if (!rendered) {
      base::Error e = rendered.error();
      e.Append(" (on a day without articles)");
      problems.push_back({std::move(e), "error", where});
      return false;
    }
  }
  return true;
}

// The note on a definition that a later file drops.
Problem DroppedNote(const tmpl::Dropped& d, const std::string& where) {
  std::string what;
  if (d.empty) {
    what = fmt::format(
        "this empty definition of \"{}\" is dropped, and the one at {}:{} stays: "
        "an empty definition never replaces another",
        d.name, d.kept_file, d.kept_line);
  } else {
    what =
        fmt::format("this definition of \"{}\" is dropped: {}:{} defines it again and replaces it",
                    d.name, d.kept_file, d.kept_line);
  }
  return {base::Error::At(base::ErrorCode::kTemplate, "", {d.file, d.line}, what), "note", where};
}

// Loads the files and tells what stops the set from loading (and, with
// `notes`, the definitions that are dropped) in `problems`; null when the
// set does not load.
const tmpl::Set* Load(std::span<const std::string> dirs, server::TemplateLoad& load,
                      std::vector<Problem>& problems, bool notes) {
  NullWriter found;
  load = server::loadTemplateFiles(dirs, found, server::AfterFailure::kGoOn);
  const std::string where = Where(dirs);
  if (load.files.empty()) {
    problems.push_back({base::Error("no template file found (a name ending in \".html\"); every "
                                    "page would answer 500"),
                        "error", where});
    return nullptr;
  }
  for (const base::Error& e : load.problems) problems.push_back({e, "error", where});
  if (notes)
    for (const tmpl::Dropped& d : load.dropped) problems.push_back(DroppedNote(d, where));
  if (!load.set) {
    problems.push_back({base::Error("with a file that fails, no template is loaded at all: every "
                                    "page would answer 500"),
                        "note", where});
  }
  return load.set.get();
}

}  // namespace

// "web/tpl, web/data": where the files were looked for, for problems that
// belong to no one file.
std::string Where(std::span<const std::string> dirs) {
  std::string s;
  for (const std::string& d : dirs) s += (s.empty() ? "" : ", ") + router::Clean(d);
  return s;
}

std::string ProblemLine(const Problem& p) {
  const base::Error& e = p.error;
  if (!e.place()) return fmt::format("{}: {}: {}\n", p.where, p.label, e.message());
  return fmt::format("{}: {}: {}\n", e.place()->ToString(), p.label, e.reason());
}

TemplateCheck CheckTemplateFiles(std::span<const std::string> dirs) {
  TemplateCheck check;
  server::TemplateLoad load;
  const tmpl::Set* set = Load(dirs, load, check.problems, true);
  if (!set) return check;
  const std::string where = Where(dirs);
  bool ok = true;
  for (std::string_view page : {kHomePage, kArticlePage})
    ok = CheckPage(*set, page, where, check.problems) && ok;
  if (ok) {
    check.summary =
        fmt::format("{}: {} template file{} load; \"{}\" and \"{}\" render", where,
                    load.files.size(), load.files.size() == 1 ? "" : "s", kHomePage, kArticlePage);
  }
  return check;
}

bool CheckTemplates(std::span<const std::string> dirs, base::Writer& out, base::Writer& summary) {
  const TemplateCheck check = CheckTemplateFiles(dirs);
  Put(out, check.problems);
  if (check.summary) Put(summary, *check.summary + "\n");
  return check.summary.has_value();
}

int RenderPage(std::span<const std::string> dirs, std::string_view page,
               const std::string& data_file, base::Writer& page_out, base::Writer& out) {
  base::Result<SampleData> data = base::Fail("");
  if (data_file.empty()) {
    data = DemoData(page, timeutil::Now());
  } else {
    auto json = ReadJsonFile(data_file);
    data = json ? DataFromJson(page, data_file, *json) : std::unexpected(json.error());
  }
  if (!data) {
    Put(out, ProblemLine({data.error(), "error", "tplcheck"}));
    return 1;
  }
  std::vector<Problem> problems;
  server::TemplateLoad load;
  const tmpl::Set* set = Load(dirs, load, problems, false);
  Put(out, problems);
  if (!set) return 1;
  auto rendered = set->Execute(page_out, page, data->Page(page));
  if (!rendered) {
    Put(out, ProblemLine({rendered.error(), "error", Where(dirs)}));
    return 1;
  }
  return 0;
}

}  // namespace tplcheck
