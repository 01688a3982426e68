#include "lib/template/escape.h"

#include <fmt/format.h>

#include "lib/template/stack.h"
#include "lib/template/template.h"
#include "lib/template/transition.h"

namespace tmpl {
namespace {

Stage AttrWrap(Delim d) {
  switch (d) {
    case Delim::kDoubleQuote:
    case Delim::kSingleQuote:
      return Stage::kAttr;
    case Delim::kSpaceOrTagEnd:
      return Stage::kAttrUnquoted;
    case Delim::kNone:
      break;
  }
  return Stage::kNone;
}

Stage UrlStage(UrlPart part) {
  switch (part) {
    case UrlPart::kNone:
      return Stage::kUrlStart;
    case UrlPart::kPreQuery:
      return Stage::kUrlPath;
    case UrlPart::kScheme:
      return Stage::kUrlScheme;
    default:
      return Stage::kUrlQuery;
  }
}

// Whether the pipeline ends in a call of html, urlquery or js whose output
// is already escaped for where the plan writes it, so that escaping it
// again would only garble it.
bool EndsEscaped(const Pipe& p, const Plan& plan) {
  const Arg& last = p.cmds.back().args[0];
  if (last.kind != Arg::Kind::kFunc) return false;
  switch (last.func) {
    case Builtin::kHtml:
      return plan.value == Stage::kHtml || plan.value == Stage::kRcdata ||
             plan.value == Stage::kAttr;
    case Builtin::kUrlquery:
      return plan.value == Stage::kUrlQuery;
    case Builtin::kJs:
      return plan.value == Stage::kJsString;
    default:
      return false;
  }
}

// How an action is escaped in each state, where the state alone decides.
struct Rule {
  State state;
  Stage value;               // kNone: by the part of the URL (UrlStage)
  Stage inner;               // a text stage between the value and its attribute
  bool in_attr;              // then escaped for the attribute value it stands in
  std::string_view refusal;  // set where no action may stand
};

constexpr std::string_view kInTag = "an action inside a tag, where an attribute name is expected";
constexpr std::string_view kAtName = "an action inside or next to an attribute name";

constexpr Rule kRules[] = {
    {State::kText, Stage::kHtml, Stage::kNone, false, {}},
    {State::kTag, Stage::kNone, Stage::kNone, false, kInTag},
    {State::kAttrName, Stage::kNone, Stage::kNone, false, kAtName},
    {State::kAfterName, Stage::kNone, Stage::kNone, false, kAtName},
    {State::kBeforeValue, Stage::kNone, Stage::kNone, false, {}},  // see PlanFor
    {State::kHTMLComment, Stage::kElide, Stage::kNone, false, {}},
    {State::kRCDATA, Stage::kRcdata, Stage::kNone, false, {}},
    {State::kAttr, Stage::kNone, Stage::kNone, false, {}},  // see PlanFor
    {State::kURL, Stage::kNone, Stage::kNone, true, {}},
    {State::kSrcset, Stage::kSrcset, Stage::kNone, true, {}},
    {State::kJS, Stage::kJsValue, Stage::kNone, true, {}},
    {State::kJSDqStr, Stage::kJsString, Stage::kNone, true, {}},
    {State::kJSSqStr, Stage::kJsString, Stage::kNone, true, {}},
    {State::kJSTmplLit, Stage::kJsTmplLit, Stage::kNone, true, {}},
    {State::kJSRegexp, Stage::kJsRegexp, Stage::kNone, true, {}},
    {State::kJSBlockCmt, Stage::kElide, Stage::kNone, false, {}},
    {State::kJSLineCmt, Stage::kElide, Stage::kNone, false, {}},
    {State::kCSS, Stage::kCssValue, Stage::kNone, true, {}},
    {State::kCSSDqStr, Stage::kCssString, Stage::kNone, true, {}},
    {State::kCSSSqStr, Stage::kCssString, Stage::kNone, true, {}},
    {State::kCSSDqURL, Stage::kNone, Stage::kCssString, true, {}},
    {State::kCSSSqURL, Stage::kNone, Stage::kCssString, true, {}},
    {State::kCSSURL, Stage::kNone, Stage::kCssString, true, {}},
    {State::kCSSBlockCmt, Stage::kElide, Stage::kNone, false, {}},
};
static_assert([] {
  for (std::size_t i = 0; i < std::size(kRules); ++i) {
    if (kRules[i].state != static_cast<State>(i)) return false;
  }
  return std::size(kRules) == static_cast<std::size_t>(State::kCSSBlockCmt) + 1;
}());

}  // namespace

base::Result<Plan> PlanFor(const Context& c, Context& after) {
  Plan p;
  after = c;
  const Stage wrap = AttrWrap(c.delim);
  switch (c.state) {
    case State::kBeforeValue: {
      // The value starts here, unquoted. An empty one must not let the
      // next attribute become this one's value.
      Context value = c;
      EnterValue(value, Delim::kSpaceOrTagEnd);
      auto plan = PlanFor(value, after);
      if (plan) plan->fill_empty = true;
      return plan;
    }
    case State::kAttr:
      if (c.attr == AttrKind::kSrcdoc) {
        // Text of the document in the attribute, then the attribute's own escaping.
        p.value = Stage::kHtml;
        p.wrap1 = wrap;
      } else if (c.attr == AttrKind::kMetaContent) {
        p.value = c.element == Element::kMetaRefresh ? Stage::kMetaRefresh : Stage::kMeta;
        p.wrap1 = wrap;
        // Only a whole content value is checked as a refresh on its own; one
        // after other text counts on a refresh being known by now.
        if (c.url != UrlPart::kNone && c.element == Element::kMeta) {
          after.tag |= kContentHeldAction;
        }
        after.url = UrlPart::kUnknown;
      } else {
        p.value = c.delim == Delim::kSpaceOrTagEnd ? Stage::kAttrUnquoted : Stage::kAttr;
      }
      return p;
    default:
      break;
  }
  const auto index = static_cast<std::size_t>(c.state);
  if (index >= std::size(kRules)) return base::Fail("an action in an unsupported place");
  const Rule& rule = kRules[index];
  if (!rule.refusal.empty()) return base::Fail(std::string(rule.refusal));
  p.value = rule.value;
  if (rule.value == Stage::kNone) {
    p.value = UrlStage(c.url);
    // The first value decides the scheme; what follows cannot bring one.
    if (c.url == UrlPart::kNone || c.url == UrlPart::kScheme) after.url = UrlPart::kUnknown;
  }
  if (c.state == State::kJS) after.js = JsCtx::kDivOp;
  // Script in a javascript: URL: escaped as script, then percent-encoded so
  // that the URL decodes back to it, then as the attribute.
  const Stage inner = c.attr == AttrKind::kURL && IsJsState(c.state) ? Stage::kJsUrl : rule.inner;
  if (rule.in_attr) {
    p.wrap1 = inner != Stage::kNone ? inner : wrap;
    p.wrap2 = inner != Stage::kNone ? wrap : Stage::kNone;
  }
  return p;
}

Escaper::Escaper(const TreeMap& trees, VariantMap& variants)
    : trees_(trees), variants_(variants), floor_(StackFloor()) {}

base::Error Escaper::Fault(const Variant& v, int line, std::string_view what) const {
  return ErrorAt(v.tree->file, line,
                 fmt::format("\"{}\" cannot be escaped: {}", v.tree->name, what));
}

base::Result<const Variant*> Escaper::Get(std::string_view name, const Context& c) {
  // Forms computed while this outermost one was in progress may rely on
  // it; if it fails they are dropped and worked out again when next asked
  // for, while the failure itself stays.
  const bool outermost = created_.empty();
  auto result = Compute(name, c);
  if (outermost) {
    if (!result) {
      for (std::size_t i = 1; i < created_.size(); ++i) variants_.erase(created_[i]);
    }
    created_.clear();
  }
  return result;
}

base::Result<const Variant*> Escaper::Compute(std::string_view name, const Context& c) {
  std::string key = std::string(name);
  key += '\0';
  key += c.Key();
  if (auto it = variants_.find(key); it != variants_.end()) {
    Variant& v = *it->second;
    if (v.error) return std::unexpected(*v.error);
    if (v.in_progress) v.recursed = true;
    return &v;
  }
  auto tree = trees_.find(name);
  if (tree == trees_.end()) {
    return std::unexpected(UndefinedError(name));
  }
  auto owned = std::make_unique<Variant>();
  Variant& v = *owned;
  created_.push_back(key);
  variants_.emplace(std::move(key), std::move(owned));
  v.tree = tree->second;
  v.plans.resize(static_cast<std::size_t>(v.tree->actions));
  v.texts.resize(static_cast<std::size_t>(v.tree->texts));
  v.callees.resize(static_cast<std::size_t>(v.tree->calls));
  v.in_progress = true;
  auto saved_loops = std::move(loops_);
  loops_.clear();
  auto end = List(v, v.tree->root, c);
  loops_ = std::move(saved_loops);
  v.in_progress = false;
  if (!end) {
    v.error = end.error();
    return std::unexpected(end.error());
  }
  v.end = end->value_or(c);
  if (v.recursed && v.end != c) {
    v.error = Fault(v, v.tree->line,
                    fmt::format("it calls itself, and it ends {} where it started {}",
                                v.end.Describe(), c.Describe()));
    return std::unexpected(*v.error);
  }
  return &v;
}

base::Result<Escaper::Flow> Escaper::List(Variant& v, const NodeList& list, Flow c) {
  for (const auto& n : list) {
    if (!c) return c;  // after {{break}} or {{continue}}: never reached
    auto next = Node(v, *n, *c);
    if (!next) return next;
    c = *next;
  }
  return c;
}

base::Result<Escaper::Flow> Escaper::Node(Variant& v, const tmpl::Node& n, const Context& c) {
  // A nested block or call goes one level deeper, as far as the stack has room.
  const bool nests = n.kind != Node::Kind::kText && n.kind != Node::Kind::kAction &&
                     n.kind != Node::Kind::kBreak && n.kind != Node::Kind::kContinue;
  if (nests && StackHere() <= floor_) return std::unexpected(Fault(v, n.line, kTooDeepForTheStack));
  switch (n.kind) {
    case Node::Kind::kText: {
      std::size_t offset = 0;
      auto r = Transition(c, n.text, offset);
      const auto id = static_cast<std::size_t>(n.id);
      if (!r) {
        int line = n.line;
        for (std::size_t i = 0; i < offset && i < n.text.size(); ++i) line += n.text[i] == '\n';
        return std::unexpected(Fault(v, line, r.error().message()));
      }
      if (r->changed) {
        v.rewritten.push_back(std::move(r->text));
        v.texts[id] = v.rewritten.back();
      } else {
        v.texts[id] = n.text;
      }
      return Flow(r->context);
    }
    case Node::Kind::kAction: {
      Context after;
      auto plan = PlanFor(c, after);
      if (!plan) return std::unexpected(Fault(v, n.line, plan.error().message()));
      if (!n.pipe->vars.empty()) {
        // A declaration or assignment writes nothing.
        plan->value = Stage::kElide;
        plan->wrap1 = plan->wrap2 = Stage::kNone;
        plan->fill_empty = false;
        after = c;
      }
      if (EndsEscaped(*n.pipe, *plan)) plan->value = Stage::kVerbatim;
      SetPassSet(*plan);
      v.plans[static_cast<std::size_t>(n.id)] = *plan;
      return Flow(after);
    }
    case Node::Kind::kIf:
    case Node::Kind::kWith: {
      auto then = List(v, n.list, c);
      if (!then) return then;
      auto other = n.has_else ? List(v, n.else_list, c) : base::Result<Flow>(Flow(c));
      if (!other) return other;
      return Join(v, n.line, n.kind == Node::Kind::kIf ? "{{if}}" : "{{with}}", *then, *other);
    }
    case Node::Kind::kRange:
      return Range(v, n, c);
    case Node::Kind::kTemplate: {
      auto callee = Get(n.text, c);
      if (!callee) {
        // An undefined callee is reported where it is called; other faults
        // already name the template they lie in.
        if (trees_.find(n.text) == trees_.end()) {
          return std::unexpected(Fault(
              v, n.line, fmt::format("it calls template \"{}\", which is undefined", n.text)));
        }
        return std::unexpected(callee.error());
      }
      v.callees[static_cast<std::size_t>(n.id)] = *callee;
      return Flow((*callee)->in_progress ? c : (*callee)->end);
    }
    case Node::Kind::kBreak:
      loops_.back().breaks.push_back(c);
      return Flow();
    case Node::Kind::kContinue:
      loops_.back().continues.push_back(c);
      return Flow();
  }
  return Flow(c);
}

base::Result<Escaper::Flow> Escaper::Range(Variant& v, const tmpl::Node& n, const Context& c) {
  // The body runs any number of times, so the context where it starts must
  // be the one it ends in (and the one each {{continue}} leaves).
  Context start = c;
  Flow loop_end;
  Loop loop;
  for (int pass = 0; pass < 2; ++pass) {
    loops_.emplace_back();
    auto body = List(v, n.list, start);
    loop = std::move(loops_.back());
    loops_.pop_back();
    if (!body) return body;
    Flow back = *body;
    for (const Context& k : loop.continues) {
      auto j = Join(v, n.line, "{{range}}", back, k);
      if (!j) return j;
      back = *j;
    }
    auto joined = Join(v, n.line, "{{range}}", Flow(start), back);
    if (!joined) {
      return std::unexpected(
          Fault(v, n.line,
                fmt::format("{{{{range}}}} starts {} but its body ends {}", start.Describe(),
                            back ? back->Describe() : "nowhere")));
    }
    if (**joined == start) {
      loop_end = start;
      break;
    }
    if (pass == 1) {
      return std::unexpected(
          Fault(v, n.line,
                fmt::format("{{{{range}}}} body changes the context from {} to {}",
                            start.Describe(), (*joined)->Describe())));
    }
    start = **joined;  // e.g. an unknown URL part: run the body again from there
  }
  Flow after = loop_end;
  for (const Context& k : loop.breaks) {
    auto j = Join(v, n.line, "{{range}}", after, k);
    if (!j) return j;
    after = *j;
  }
  if (n.has_else) {
    auto other = List(v, n.else_list, c);
    if (!other) return other;
    return Join(v, n.line, "{{range}}", after, *other);
  }
  return Join(v, n.line, "{{range}}", after, Flow(c));
}

base::Result<Escaper::Flow> Escaper::Join(const Variant& v, int line, std::string_view what, Flow a,
                                          Flow b) {
  if (!a) return b;
  if (!b) return a;
  if (*a == *b) return a;
  Context x = *a;
  Context y = *b;
  // A meta content value that held an action in one branch may hold one
  // after both: the later http-equiv check must see it either way.
  const auto held = static_cast<std::uint8_t>((x.tag | y.tag) & kContentHeldAction);
  x.tag |= held;
  y.tag |= held;
  if (x == y) return Flow(x);
  // Branches that differ only in the URL part or in what "/" means end in
  // a context where that is not known.
  if (x.url != y.url) {
    Context xx = x, yy = y;
    xx.url = yy.url = UrlPart::kUnknown;
    if (xx == yy) return Flow(xx);
  }
  if (x.js != y.js) {
    Context xx = x, yy = y;
    xx.js = yy.js = JsCtx::kUnknown;
    if (xx == yy) return Flow(xx);
  }
  // Just after "=" and inside an unquoted value that has begun are one
  // place for what follows.
  auto nudge = [](Context k) {
    if (k.state == State::kBeforeValue) EnterValue(k, Delim::kSpaceOrTagEnd);
    return k;
  };
  if (nudge(x) == nudge(y)) return Flow(nudge(x));
  return std::unexpected(
      Fault(v, line,
            fmt::format("the branches of {} end in different contexts: {}, and {}", what,
                        x.Describe(), y.Describe())));
}

}  // namespace tmpl
