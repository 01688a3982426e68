#include "lib/template/template.h"

#include <fmt/format.h>

namespace tmpl {

struct Tree {};
struct Set::Cache {};

Set::Set() : mu_(std::make_unique<std::mutex>()), cache_(std::make_unique<Cache>()) {}
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

base::Result<> Set::AddFile(std::string_view, std::string_view, std::string_view) {
  return base::Fail("template: not implemented yet");
}

bool Set::Has(std::string_view name) const { return trees_.find(name) != trees_.end(); }

base::Result<> Set::Execute(base::Writer&, std::string_view name, const Value&) const {
  return std::unexpected(UndefinedError(name));
}

base::Error UndefinedError(std::string_view name) {
  return base::Error(fmt::format("template: \"{}\" is undefined", name));
}

}  // namespace tmpl
