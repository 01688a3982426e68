// Headers: the header fields of a request or a response.
//
// Names compare without regard to ASCII letter case; the order of fields is
// kept. Set replaces every field of that name, Add appends one more.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/ascii.h"

namespace http {

inline bool EqualFold(std::string_view a, std::string_view b) { return base::AsciiEqualFold(a, b); }

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The value of the first field named `name`, if any.
  std::optional<std::string_view> Get(std::string_view name) const {
    for (const auto& f : fields_)
      if (EqualFold(f.first, name)) return std::string_view(f.second);
    return std::nullopt;
  }
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  void Set(std::string_view name, std::string_view value) {
    Del(name);
    fields_.emplace_back(std::string(name), std::string(value));
  }
  void Add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
  }
  void Del(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
  }
  void Clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace http
