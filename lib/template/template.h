// Set: a namespace of named HTML templates, rendered with contextual
// auto-escaping.
//
// Templates use the {{ }} action language (docs/templates.md). Every value
// an action inserts is escaped for the place in the HTML where it lands:
// element text, an attribute value, a URL, a script, a style sheet. The
// place is worked out from the template's own markup, once per template and
// starting context, the first time the template is rendered; the result is
// kept in the set and shared by all later renders.
//
//   tmpl::Set set;
//   if (auto r = set.AddFile("web/tpl/home.html", "home.html", text); !r) ...
//   if (auto r = set.Execute(response, "homeHTML", data); !r) ...
//
// Thread safety: AddFile is for building the set and must not run alongside
// anything else on the same set. Execute is const and may run from any
// number of threads at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/writer.h"
#include "lib/template/value.h"

namespace tmpl {

struct Tree;
struct Variant;

// A definition that the rules for names defined again set aside while a
// file was added: `file`:`line` is the definition dropped, `kept_file`:
// `kept_line` the one the name keeps. Either a later definition with
// content replaced an earlier one with content, or a later {{define}} was
// empty and left the earlier one in place.
struct Dropped {
  std::string name;
  std::string file;
  int line = 0;
  std::string kept_file;
  int kept_line = 0;
  bool empty = false;  // the dropped definition is the later, empty one
};

class Set {
 public:
  Set();
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;

  // Parses one file into the set. The file's top-level content becomes the
  // template `name` (by convention the file's base name) and each
  // {{define "x"}} in it the template x. Within one file two definitions of
  // a name that both have content are a parse error; otherwise a later
  // definition replaces an earlier one (from this or an earlier file)
  // unless it is empty, that is nothing but white space and comments.
  // `file` names the file in error texts: "file:line: what was expected".
  // On failure the set is unchanged. Definitions set aside by these rules
  // are appended to `dropped` when it is given; an earlier definition that
  // was empty, and a file's own top-level template that is empty, are not
  // worth telling and are left out.
  base::Result<> AddFile(std::string_view file, std::string_view name, std::string_view text,
                         std::vector<Dropped>* dropped = nullptr);

  // Whether the set holds a template called `name`.
  bool Has(std::string_view name) const;

  // Renders the template `name` with `data` into `out`, writing as it goes.
  // Fails before writing anything when `name` is undefined (UndefinedError)
  // or when the template's markup cannot be escaped (the same text on every
  // call). A failure while rendering (a missing field, a failed write) ends
  // the render; what was written stays written.
  base::Result<> Execute(base::Writer& out, std::string_view name, const Value& data) const;

 private:
  // Escaped forms of templates, keyed by template name and start context;
  // filled on first use under `mu_`, then only read.
  struct Cache;

  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> trees_;
  std::unique_ptr<std::mutex> mu_;
  std::unique_ptr<Cache> cache_;
};

// The failure of rendering a template called `name` that does not exist;
// Execute gives it, and so should a caller that has no set at all:
//   template: "homeHTML" is undefined
base::Error UndefinedError(std::string_view name);

// A failure of the template at line `line` (0: the whole file) of `file`:
//   template: web/tpl/home.html:3: "homeHTML" cannot be escaped: ...
// with the file and line also as the error's place(). Parse failures carry
// the column too; an undefined name has no place.
base::Error ErrorAt(std::string_view file, int line, std::string_view reason);

}  // namespace tmpl
