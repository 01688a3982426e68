// Value: the data a template reads.
//
// A Value is absent, a boolean, a 64-bit integer, text, trusted HTML, a
// point in time, a list, a map with text keys, or a record (a plain struct
// whose fields are exposed by name through RecordTraits).
//
// Values come in two flavours. Owned values (built from a std::string, a
// std::vector<Value>, ...) share their data by reference count, so copying
// one is cheap. Views (Value::View, Value::Record, Value::ListOf) point at
// data owned by the caller, cost no allocation at all, and must not outlive
// that data; this is the usual way to hand a page's records to a render:
//
//   struct Book {
//     std::string Title;
//     int64_t Year;
//   };
//   std::vector<Book> books = ...;
//   tmpl::Value data = tmpl::Value::Map({
//       {"title", "Reading list"},
//       {"books", tmpl::Value::ListOf(std::span(books))},
//   });
//   set.Execute(out, "books", data);  // `books` outlives the render
//
// Exposing a struct's fields:
//
//   template <>
//   struct tmpl::RecordTraits<Book> {
//     static constexpr std::string_view name = "Book";
//     static constexpr tmpl::Field fields[] = {
//         tmpl::FieldOf<&Book::Title>("Title"),
//         tmpl::FieldOf<&Book::Year>("Year"),
//     };
//   };
//
// A field may be of any type that Value::Of accepts: bool, an integer type,
// std::string, std::string_view, tmpl::HTML, tmpl::HTMLView, timeutil::Time,
// std::vector of those, or another record. Reading a field builds a view, never a copy.
//
// Values are immutable; a const Value may be read from many threads at once.
// The one exception is a list made as it is read (Value::ListFrom), which
// belongs to one render at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/template/html.h"
#include "lib/time/time.h"

namespace tmpl {

class Value;

// One named field of a record: `get` builds a view of the field of the
// record at `record`.
struct Field {
  std::string_view name;
  Value (*get)(const void* record);
};

// Specialise for a struct to make it a record (see the header comment).
// `name` (optional) appears in error texts; `fields` lists the fields.
template <class T>
struct RecordTraits;

// What a record's fields are, shared by every record of one type.
struct RecordType {
  std::string_view name;
  std::span<const Field> fields;

  // The field called `name`, or nullptr.
  const Field* Find(std::string_view field_name) const;
};

// The elements of a list made as a render reaches them (Value::ListFrom):
// a {{range}} over it asks for element i only when it gets there, so the
// list can still be filling (rows arriving from a database, say) while the
// first elements are rendered. Every other use that needs the list's length
// (len, index, printing it) makes the whole list first.
class ListSource {
 public:
  // Whether the list has an element at `i`, made now (with those before it)
  // when it is not made yet. Once false, false for every later `i` too.
  virtual bool Reach(std::size_t i) = 0;
  // The number of elements, once every one is made.
  virtual std::size_t Whole() = 0;
  // The element at `i`, which Reach(i) or Whole() has made. Its view stays
  // valid while later elements are made.
  virtual Value Element(std::size_t i) const = 0;

 protected:
  ~ListSource() = default;
};

template <class T>
concept HasRecordTraits = requires {
  {RecordTraits<T>::fields};
};

namespace detail {
template <class T>
constexpr std::string_view RecordName() {
  if constexpr (requires { RecordTraits<T>::name; }) {
    return RecordTraits<T>::name;
  } else {
    return "record";
  }
}
template <HasRecordTraits T>
inline constexpr RecordType kRecordType{RecordName<T>(),
                                        std::span<const Field>(RecordTraits<T>::fields)};

template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using Class = C;
  using Type = F;
};
}  // namespace detail

class Value {
 public:
  enum class Kind : std::uint8_t {
    kAbsent,
    kBool,
    kInt,
    kString,
    kHTML,
    kTime,
    kList,
    kMap,
    kRecord
  };

  // A map entry; maps keep their entries sorted by key.
  using Entry = std::pair<std::string, Value>;

  Value() noexcept : kind_(Kind::kAbsent), list_(ListForm::kView), i_(0) {}
  Value(bool b) noexcept : kind_(Kind::kBool), list_(ListForm::kView), b_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i)
  noexcept : kind_(Kind::kInt), list_(ListForm::kView), i_(static_cast<std::int64_t>(i)) {}
  // Owned text (copied).
  Value(std::string s);
  Value(const char* s) : Value(std::string(s)) {}
  // Owned trusted HTML.
  Value(HTML h);
  // Owned point in time.
  Value(timeutil::Time t);

  // Views: the data must outlive every use of the Value.
  static Value View(std::string_view s) noexcept { return Value(Kind::kString, s); }
  static Value View(const HTML& h) noexcept { return Value(Kind::kHTML, h.text); }
  static Value View(HTMLView h) noexcept { return Value(Kind::kHTML, h.text); }
  static Value View(const timeutil::Time& t) noexcept {
    Value v;
    v.kind_ = Kind::kTime;
    v.t_ = &t;
    return v;
  }
  // A view of a record.
  template <HasRecordTraits T>
  static Value Record(const T& r) noexcept {
    Value v;
    v.kind_ = Kind::kRecord;
    v.r_ = {&r, &detail::kRecordType<T>};
    return v;
  }
  // A view of a contiguous sequence; its elements are views made by Of.
  template <class T>
  static Value ListOf(std::span<const T> items) noexcept {
    Value v;
    v.kind_ = Kind::kList;
    v.lv_ = {items.data(), items.size(), sizeof(T), &ElementOf<T>};
    return v;
  }
  template <class T>
  static Value ListOf(std::span<T> items) noexcept {
    return ListOf(std::span<const T>(items));
  }
  template <class T>
  static Value ListOf(const std::vector<T>& items) noexcept {
    return ListOf(std::span<const T>(items));
  }

  // A list whose elements `source` makes as they are reached (ListSource);
  // `source` must outlive every use of the Value.
  static Value ListFrom(ListSource& source) noexcept {
    Value v;
    v.kind_ = Kind::kList;
    v.list_ = ListForm::kPulled;
    v.src_ = &source;
    return v;
  }

  // A view of one C++ value: records, text, HTML, times and vectors as views,
  // numbers and booleans by value, a Value as a copy.
  template <class T>
  static Value Of(const T& x) noexcept {
    if constexpr (std::is_same_v<T, Value>) {
      return x;
    } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
      return Value(x);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      return View(std::string_view(x));
    } else if constexpr (std::is_same_v<T, HTML> || std::is_same_v<T, HTMLView> ||
                         std::is_same_v<T, timeutil::Time>) {
      return View(x);
    } else if constexpr (HasRecordTraits<T>) {
      return Record(x);
    } else if constexpr (requires { std::span<const typename T::value_type>(x); }) {
      return ListOf(std::span<const typename T::value_type>(x));
    } else {
      static_assert(sizeof(T) == 0, "no template value for this type");
    }
  }

  // Owned containers.
  static Value List(std::vector<Value> items);
  static Value Map(std::vector<Entry> entries);  // later duplicates win
  static Value Map(std::initializer_list<Entry> entries) {
    return Map(std::vector<Entry>(entries));
  }

  Kind kind() const noexcept { return kind_; }
  bool IsAbsent() const noexcept { return kind_ == Kind::kAbsent; }

  // Accessors; each expects the matching kind.
  bool AsBool() const noexcept { return b_; }
  std::int64_t AsInt() const noexcept { return i_; }
  // The text of a string or an HTML value.
  std::string_view Text() const noexcept { return {s_.p, s_.n}; }
  const timeutil::Time& AsTime() const noexcept { return *t_; }

  // Lists and maps: the number of elements or entries (making a list from
  // a ListSource whole).
  std::size_t Len() const;
  // Lists: whether there is an element at `i`; a list from a ListSource
  // makes no more of itself than that needs.
  bool HasElement(std::size_t i) const;
  // The element at `i` of a list (i < Len(), or HasElement(i) was true).
  Value At(std::size_t i) const;
  // Maps: the entries in key order.
  std::span<const Entry> Entries() const noexcept;
  // Maps: the value at `key`, absent when there is none.
  Value Lookup(std::string_view key) const;

  // Records.
  const RecordType& Type() const noexcept { return *r_.type; }
  const void* RecordData() const noexcept { return r_.p; }

  // The truth of a value in {{if}}: false, 0, "", empty lists and maps and
  // absent values are false; everything else is true.
  bool Truth() const;

  // The name of the value's kind, for error texts ("string", "list", the
  // record's type name, ...).
  std::string_view KindName() const noexcept;

 private:
  struct MapData;

  Value(Kind k, std::string_view s) noexcept
      : kind_(k), list_(ListForm::kView), s_{s.data(), s.size()} {}

  template <class T>
  static Value ElementOf(const void* p) noexcept {
    return Of(*static_cast<const T*>(p));
  }

  struct StringRef {
    const char* p;
    std::size_t n;
  };
  struct ListView {
    const void* base;
    std::size_t n;
    std::size_t stride;
    Value (*at)(const void*);
  };
  struct RecordRef {
    const void* p;
    const RecordType* type;
  };

  // Where a list's elements are.
  enum class ListForm : std::uint8_t { kView, kOwned, kPulled };

  Kind kind_;
  ListForm list_;
  union {
    bool b_;
    std::int64_t i_;
    StringRef s_;
    const timeutil::Time* t_;
    ListView lv_;
    const std::vector<Value>* lo_;
    ListSource* src_;
    const MapData* m_;
    RecordRef r_;
  };
  // Keeps owned data alive; null for views and scalars.
  std::shared_ptr<const void> holder_;
};

// A field of a record, read through the member pointer `M`:
//   tmpl::FieldOf<&Book::Title>("Title")
template <auto M>
constexpr Field FieldOf(std::string_view name) {
  using Traits = detail::MemberOf<decltype(M)>;
  return Field{name, [](const void* record) -> Value {
                 return Value::Of(static_cast<const typename Traits::Class*>(record)->*M);
               }};
}

}  // namespace tmpl
