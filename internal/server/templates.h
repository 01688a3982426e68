// The page templates: found in the template directories and parsed into one
// set at start-up, then rendered by name into responses.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/writer.h"
#include "lib/template/template.h"

namespace server {

// Where template files are looked for, in this order, relative to the
// working directory. A later directory's definitions override an earlier
// one's.
inline const std::vector<std::string> templateDirs = {"./web/tpl", "./web/data"};

// Loads the set from `templateDirs`, writing one "Template found:  PATH"
// line per file to standard output, all of them before any file is read.
// Null when no file was found or any file could not be read or parsed;
// nothing else is reported.
std::unique_ptr<const tmpl::Set> getTemplates();

// What loading the template files of some directories met.
struct TemplateLoad {
  // The files found, in the order they were parsed (`allFiles`).
  std::vector<std::string> files;
  // The files that could not be read or parsed, one failure per file, each
  // with its place(): "web/tpl/x.html: cannot be read: Is a directory", or
  // the parse error "template: web/tpl/home.html:3:14: unexpected "}}" in
  // {{if}}".
  std::vector<base::Error> problems;
  // Definitions that later files replaced or failed to replace.
  std::vector<tmpl::Dropped> dropped;
  // The set; null when no file was found or there is any problem.
  std::unique_ptr<tmpl::Set> set;
};

// What loading does after a file that cannot be read or parsed.
enum class AfterFailure {
  kStop,  // reads no further file: the set is lost anyway (start-up)
  kGoOn,  // reads and parses the rest, so that every problem is known (the checker)
};

// Finds the template files of `dirs` (findTemplateFiles), writes one
// "Template found:  PATH" line per file to `found`, all of them before any
// file is read, then reads and parses the files in order, past a file that
// fails only with AfterFailure::kGoOn. Start-up and the template checker
// both load through this.
TemplateLoad loadTemplateFiles(std::span<const std::string> dirs, base::Writer& found,
                               AfterFailure after_failure);

// getTemplates for any list of directories, reporting to `out`: stops at
// the first file that fails.
std::unique_ptr<const tmpl::Set> loadTemplates(std::span<const std::string> dirs,
                                               base::Writer& out);

// The template files of `dirs` in the order they are parsed: each
// directory's entries (hidden ones included, links not followed) in byte
// order of their names, those whose names end in ".html", each joined to
// its directory and cleaned. A directory that cannot be listed contributes
// nothing.
std::vector<std::string> findTemplateFiles(std::span<const std::string> dirs);

// Renders the template `name` of `set` with `data` into `out`. With no set
// (loading failed), fails as for a name the set lacks.
base::Result<> render(const tmpl::Set* set, base::Writer& out, std::string_view name,
                      const tmpl::Value& data);

}  // namespace server
