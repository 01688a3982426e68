// Comma-separated header values ("close, Upgrade", "gzip, chunked").
#pragma once

#include <string_view>

namespace http::detail {

// Calls `f` with each element of `list`, without surrounding spaces or tabs;
// empty elements are skipped.
template <class F>
void ForEachListElement(std::string_view list, F&& f) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) f(item);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
}

}  // namespace http::detail
