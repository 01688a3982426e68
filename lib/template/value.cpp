#include "lib/template/value.h"

#include <algorithm>

namespace tmpl {

struct Value::MapData {
  std::vector<Entry> entries;  // sorted by key, keys unique
};

const Field* RecordType::Find(std::string_view field_name) const {
  for (const Field& f : fields) {
    if (f.name == field_name) return &f;
  }
  return nullptr;
}

Value::Value(std::string s) : kind_(Kind::kString), list_(ListForm::kView) {
  auto owned = std::make_shared<const std::string>(std::move(s));
  s_ = {owned->data(), owned->size()};
  holder_ = std::move(owned);
}

Value::Value(HTML h) : kind_(Kind::kHTML), list_(ListForm::kView) {
  auto owned = std::make_shared<const HTML>(std::move(h));
  s_ = {owned->text.data(), owned->text.size()};
  holder_ = std::move(owned);
}

Value::Value(timeutil::Time t) : kind_(Kind::kTime), list_(ListForm::kView) {
  auto owned = std::make_shared<const timeutil::Time>(std::move(t));
  t_ = owned.get();
  holder_ = std::move(owned);
}

Value Value::List(std::vector<Value> items) {
  Value v;
  auto owned = std::make_shared<const std::vector<Value>>(std::move(items));
  v.kind_ = Kind::kList;
  v.list_ = ListForm::kOwned;
  v.lo_ = owned.get();
  v.holder_ = std::move(owned);
  return v;
}

Value Value::Map(std::vector<Entry> entries) {
  // Stable sort, then keep the last of each run of equal keys.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  auto data = std::make_shared<MapData>();
  data->entries.reserve(entries.size());
  for (auto& e : entries) {
    // Equal keys are neighbours in insertion order, so overwriting leaves the last: a=1, b=2, a=3
    // sorts to a=1, a=3, b=2 and ends as a=3, b=2.
    if (!data->entries.empty() && data->entries.back().first == e.first) {
      data->entries.back().second = std::move(e.second);
    } else {
      data->entries.push_back(std::move(e));
    }
  }
  Value v;
  v.kind_ = Kind::kMap;
  v.m_ = data.get();
  v.holder_ = std::move(data);
  return v;
}

std::size_t Value::Len() const {
  switch (kind_) {
    case Kind::kList:
      switch (list_) {
        case ListForm::kView:
          return lv_.n;
        case ListForm::kOwned:
          return lo_->size();
        case ListForm::kPulled:
          return src_->Whole();
      }
      return 0;
    case Kind::kMap:
      return m_->entries.size();
    case Kind::kString:
    case Kind::kHTML:
      return s_.n;
    default:
      return 0;
  }
}

bool Value::HasElement(std::size_t i) const {
  if (kind_ != Kind::kList) return false;
  if (list_ == ListForm::kPulled) return src_->Reach(i);
  return i < Len();
}

Value Value::At(std::size_t i) const {
  switch (list_) {
    case ListForm::kView:
      break;
    case ListForm::kOwned:
      return (*lo_)[i];
    case ListForm::kPulled:
      return src_->Element(i);
  }
  return lv_.at(static_cast<const char*>(lv_.base) + i * lv_.stride);
}

std::span<const Value::Entry> Value::Entries() const noexcept {
  if (kind_ != Kind::kMap) return {};
  return m_->entries;
}

Value Value::Lookup(std::string_view key) const {
  if (kind_ != Kind::kMap) return {};
  const auto& es = m_->entries;
  auto it = std::lower_bound(es.begin(), es.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  // The search stops at the first key not less than `key`, which may be another: "b" among "a" and
  // "c" lands on "c".
  if (it == es.end() || it->first != key) return {};
  return it->second;
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::kAbsent:
      return false;
    case Kind::kBool:
      return b_;
    case Kind::kInt:
      return i_ != 0;
    case Kind::kString:
    case Kind::kHTML:
      return s_.n != 0;
    case Kind::kList:
      return HasElement(0);
    case Kind::kMap:
      return Len() != 0;
    case Kind::kTime:
    case Kind::kRecord:
      return true;
  }
  return false;
}

std::string_view Value::KindName() const noexcept {
  switch (kind_) {
    case Kind::kAbsent:
      return "absent value";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kString:
      return "string";
    case Kind::kHTML:
      return "HTML";
    case Kind::kTime:
      return "time";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
    case Kind::kRecord:
      return r_.type->name;
  }
  return "value";
}

}  // namespace tmpl
