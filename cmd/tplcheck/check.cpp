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

class NullWriter final : public base::Writer {
 public:
  base::Result<> Write(std::string_view) override { return {}; }
};

void Put(base::Writer& out, const std::string& line) { (void)out.Write(line); }

// Renders `page` with `data` into nothing: the escaping analysis and the
// execution both run, so every failure the page would meet shows.
base::Result<> TryRender(const tmpl::Set& set, std::string_view page, const tmpl::Value& data) {
  NullWriter sink;
  return set.Execute(sink, page, data);
}

bool CheckPage(const tmpl::Set& set, std::string_view page, const std::string& where,
               base::Writer& out) {
  if (!set.Has(page)) {
    Put(out, fmt::format("{}: error: no template file defines \"{}\"; its page would answer 500 "
                         "with \"template: \\\"{}\\\" is undefined\"\n",
                         where, page, page));
    return false;
  }
  auto demo = DemoData(page, timeutil::Now());
  if (!demo) {
    Put(out, fmt::format("tplcheck: error: the demo's articles cannot be read: {}\n",
                         demo.error().message()));
    return false;
  }
  auto rendered = TryRender(set, page, demo->Page(page));
  if (!rendered) {
    Put(out, ProblemLine(rendered.error(), "error", where));
    return false;
  }
  if (page == kHomePage) {
    const SampleData none{std::string(demo->title), {}};
    rendered = TryRender(set, page, none.Page(page));
    if (!rendered) {
      std::string line = ProblemLine(rendered.error(), "error", where);
      line.insert(line.size() - 1, " (on a day without articles)");
      Put(out, line);
      return false;
    }
  }
  return true;
}

void PutDropped(const tmpl::Dropped& d, base::Writer& out) {
  if (d.empty) {
    Put(out, fmt::format("{}:{}: note: this empty definition of \"{}\" is dropped, and the one at "
                         "{}:{} stays: an empty definition never replaces another\n",
                         d.file, d.line, d.name, d.kept_file, d.kept_line));
  } else {
    Put(out, fmt::format("{}:{}: note: this definition of \"{}\" is dropped: {}:{} defines it "
                         "again and replaces it\n",
                         d.file, d.line, d.name, d.kept_file, d.kept_line));
  }
}

// Loads the files and tells what stops the set from loading; null then.
const tmpl::Set* Load(std::span<const std::string> dirs, server::TemplateLoad& load,
                      base::Writer& out, bool notes) {
  NullWriter found;
  load = server::loadTemplateFiles(dirs, found, server::AfterFailure::kGoOn);
  const std::string where = Where(dirs);
  if (load.files.empty()) {
    Put(out, fmt::format("{}: error: no template file found (a name ending in \".html\"); every "
                         "page would answer 500\n",
                         where));
    return nullptr;
  }
  for (const base::Error& p : load.problems) Put(out, ProblemLine(p, "error", where));
  if (notes)
    for (const tmpl::Dropped& d : load.dropped) PutDropped(d, out);
  if (!load.set) {
    Put(out, fmt::format("{}: note: with a file that fails, no template is loaded at all: every "
                         "page would answer 500\n",
                         where));
  }
  return load.set.get();
}

}  // namespace

std::string Where(std::span<const std::string> dirs) {
  std::string s;
  for (const std::string& d : dirs) s += (s.empty() ? "" : ", ") + router::Clean(d);
  return s;
}

std::string ProblemLine(const base::Error& e, std::string_view label, std::string_view fallback) {
  if (!e.place()) return fmt::format("{}: {}: {}\n", fallback, label, e.message());
  return fmt::format("{}: {}: {}\n", e.place()->ToString(), label, e.reason());
}

bool CheckTemplates(std::span<const std::string> dirs, base::Writer& out, base::Writer& summary) {
  server::TemplateLoad load;
  const tmpl::Set* set = Load(dirs, load, out, true);
  if (!set) return false;
  const std::string where = Where(dirs);
  bool ok = true;
  for (std::string_view page : {kHomePage, kArticlePage})
    ok = CheckPage(*set, page, where, out) && ok;
  if (ok) {
    Put(summary,
        fmt::format("{}: {} template file{} load; \"{}\" and \"{}\" render\n", where,
                    load.files.size(), load.files.size() == 1 ? "" : "s", kHomePage, kArticlePage));
  }
  return ok;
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
    Put(out, ProblemLine(data.error(), "error", "tplcheck"));
    return 1;
  }
  server::TemplateLoad load;
  const tmpl::Set* set = Load(dirs, load, out, false);
  if (!set) return 1;
  auto rendered = set->Execute(page_out, page, data->Page(page));
  if (!rendered) {
    Put(out, ProblemLine(rendered.error(), "error", Where(dirs)));
    return 1;
  }
  return 0;
}

}  // namespace tplcheck
