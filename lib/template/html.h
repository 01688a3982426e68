// HTML: text that the page author trusts as markup.
//
// The template engine inserts an HTML value into element text exactly as it
// stands; every other value is escaped for where it lands. Make an HTML only
// from markup whose source you trust.
#pragma once

#include <string>
#include <string_view>

namespace tmpl {

struct HTML {
  std::string text;

  friend bool operator==(const HTML&, const HTML&) = default;
};

// Trusted HTML held elsewhere, which must outlive every use of the view.
struct HTMLView {
  std::string_view text;

  friend bool operator==(const HTMLView&, const HTMLView&) = default;
};

}  // namespace tmpl
