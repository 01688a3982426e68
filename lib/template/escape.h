// Escape analysis: works out, for one template and the context it starts
// in, how every action escapes, what each piece of text writes, and which
// escaped form each {{template}} call runs.
//
// The result (a Variant) is computed once and then only read; renders share
// it without locks. The analysis itself runs under the set's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/template/ast.h"
#include "lib/template/context.h"
#include "lib/template/escapers.h"

namespace tmpl {

// One template, escaped for one context it starts in.
struct Variant {
  std::shared_ptr<const Tree> tree;
  Context end;                          // where the template leaves the output
  std::vector<Plan> plans;              // by action id
  std::vector<std::string_view> texts;  // by text id: what to write
  std::deque<std::string> rewritten;    // storage for texts that differ from the template's
  std::vector<const Variant*> callees;  // by call id
  bool in_progress = false;
  bool recursed = false;  // called itself while in progress
  std::optional<base::Error> error;
};

using TreeMap = std::map<std::string, std::shared_ptr<const Tree>, std::less<>>;
using VariantMap = std::map<std::string, std::unique_ptr<Variant>, std::less<>>;

class Escaper {
 public:
  // Runs on the calling thread only.
  Escaper(const TreeMap& trees, VariantMap& variants);

  // The escaped form of template `name` starting in context `c`, computing
  // it (and those of its callees) when it is not known yet. Fails the same
  // way each time for the same arguments.
  base::Result<const Variant*> Get(std::string_view name, const Context& c);

 private:
  // A list's end context; nullopt when it never falls through (it ends in
  // {{break}} or {{continue}}).
  using Flow = std::optional<Context>;

  struct Loop {
    std::vector<Context> breaks;
    std::vector<Context> continues;
  };

  base::Result<const Variant*> Compute(std::string_view name, const Context& c);
  base::Result<Flow> List(Variant& v, const NodeList& list, Flow c);
  base::Result<Flow> Node(Variant& v, const tmpl::Node& n, const Context& c);
  base::Result<Flow> Range(Variant& v, const tmpl::Node& n, const Context& c);
  base::Result<Flow> Join(const Variant& v, int line, std::string_view what, Flow a, Flow b);
  base::Error Fault(const Variant& v, int line, std::string_view what) const;

  const TreeMap& trees_;
  VariantMap& variants_;
  std::vector<Loop> loops_;
  std::vector<std::string> created_;  // keys made by the outermost Get in progress
  const std::uintptr_t floor_;        // the calling thread's StackFloor
};

// The plan for an action in context `c`, and the context after it; fails
// for places where no value may go (inside a tag or an attribute name).
base::Result<Plan> PlanFor(const Context& c, Context& after);

}  // namespace tmpl
