// Helpers for the engine's tests: a record type, data, and one-call
// rendering.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/template/template.h"

namespace tmpl::testing {

struct Item {
  std::int64_t ID = 0;
  std::string Title;
  HTML Body;
  std::string Link;
  timeutil::Time When;
};

}  // namespace tmpl::testing

template <>
struct tmpl::RecordTraits<tmpl::testing::Item> {
  static constexpr std::string_view name = "Item";
  static constexpr tmpl::Field fields[] = {
      tmpl::FieldOf<&tmpl::testing::Item::ID>("ID"),
      tmpl::FieldOf<&tmpl::testing::Item::Title>("Title"),
      tmpl::FieldOf<&tmpl::testing::Item::Body>("Body"),
      tmpl::FieldOf<&tmpl::testing::Item::Link>("Link"),
      tmpl::FieldOf<&tmpl::testing::Item::When>("When"),
  };
};

namespace tmpl::testing {

// What a render gave: the output, or the failure's text.
struct Rendered {
  std::string out;
  std::string error;  // empty on success
};

// Parses `text` as the file "t.html" and renders its template "t.html".
inline Rendered Render(std::string_view text, const Value& data) {
  Set set;
  Rendered r;
  if (auto added = set.AddFile("t.html", "t.html", text); !added) {
    r.error = added.error().message();
    return r;
  }
  base::StringWriter w;
  if (auto done = set.Execute(w, "t.html", data); !done) r.error = done.error().message();
  r.out = w.str();
  return r;
}

}  // namespace tmpl::testing
