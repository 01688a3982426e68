// HTML: text that the page author trusts as markup.
//
// The template engine inserts an HTML value into element text exactly as it
// stands; every other value is escaped for where it lands. Make an HTML only
// from markup whose source you trust.
#pragma once

#include <string>

namespace tmpl {

struct HTML {
  std::string text;

  friend bool operator==(const HTML&, const HTML&) = default;
};

}  // namespace tmpl
