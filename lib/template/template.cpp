#include "lib/template/template.h"

#include <fmt/format.h>

#include "lib/template/escape.h"
#include "lib/template/exec.h"
#include "lib/template/parse.h"

namespace tmpl {

namespace {
constexpr std::string_view kErrorPrefix = "template: ";
}  // namespace

struct Set::Cache {
  VariantMap variants;
  // Outcome of rendering each name as a page: its escaped form, or why it
  // cannot be escaped.
  std::map<std::string, base::Result<const Variant*>, std::less<>> pages;
};

Set::Set() : mu_(std::make_unique<std::mutex>()), cache_(std::make_unique<Cache>()) {}
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

base::Result<> Set::AddFile(std::string_view file, std::string_view name, std::string_view text,
                            std::vector<Dropped>* dropped) {
  auto trees = ParseFile(file, name, text);
  if (!trees) {
    const base::Error& e = trees.error();
    return std::unexpected(base::Error::At(base::ErrorCode::kTemplate, kErrorPrefix,
                                           e.place().value_or(base::Place{std::string(file)}),
                                           e.reason()));
  }
  for (auto& t : *trees) {
    auto it = trees_.find(t->name);
    if (it != trees_.end()) {
      const Tree& have = *it->second;
      if (t->Empty()) {  // an empty definition keeps the earlier one
        if (dropped && t->name != name)
          dropped->push_back({t->name, t->file, t->line, have.file, have.line, true});
        continue;
      }
      if (dropped && !have.Empty())
        dropped->push_back({t->name, have.file, have.line, t->file, t->line, false});
    }
    std::shared_ptr<const Tree> shared = std::move(t);
    trees_.insert_or_assign(shared->name, std::move(shared));
  }
  // Templates may have changed under escaped forms; work them out again.
  *cache_ = Cache{};
  return {};
}

bool Set::Has(std::string_view name) const { return trees_.find(name) != trees_.end(); }

base::Result<> Set::Execute(base::Writer& out, std::string_view name, const Value& data) const {
  if (trees_.find(name) == trees_.end()) return std::unexpected(UndefinedError(name));
  const Variant* page = nullptr;
  {
    std::lock_guard<std::mutex> lock(*mu_);
    auto it = cache_->pages.find(name);
    if (it == cache_->pages.end()) {
      Escaper escaper(trees_, cache_->variants);
      auto v = escaper.Get(name, Context{});
      // A page may end inside <svg>, <math> or <noscript>: the end of the
      // document closes them.
      if (v && (*v)->end != (*v)->end.Outside()) {
        v = std::unexpected(ErrorAt((*v)->tree->file, 0,
                                    fmt::format("\"{}\" cannot be escaped: it ends {}, not in "
                                                "element text",
                                                name, (*v)->end.Describe())));
      }
      it = cache_->pages.emplace(std::string(name), std::move(v)).first;
    }
    if (!it->second) return std::unexpected(it->second.error());
    page = *it->second;
  }
  return tmpl::Execute(*page, out, data);
}

base::Error UndefinedError(std::string_view name) {
  return base::Error(base::ErrorCode::kTemplate,
                     fmt::format("{}\"{}\" is undefined", kErrorPrefix, name));
}

base::Error ErrorAt(std::string_view file, int line, std::string_view reason) {
  return base::Error::At(base::ErrorCode::kTemplate, kErrorPrefix, {std::string(file), line, 0},
                         reason);
}

}  // namespace tmpl
