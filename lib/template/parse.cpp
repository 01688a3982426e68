#include "lib/template/parse.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "lib/template/lexer.h"
#include "lib/template/literal.h"

namespace tmpl {

bool Tree::Empty() const {
  for (const auto& n : root) {
    if (n->kind != Node::Kind::kText) return false;
    if (n->text.find_first_not_of(" \t\r\n") != std::string::npos) return false;
  }
  return true;
}

namespace {

struct BuiltinName {
  std::string_view name;
  Builtin fn;
};
constexpr BuiltinName kBuiltins[] = {
    {"and", Builtin::kAnd},     {"or", Builtin::kOr},           {"not", Builtin::kNot},
    {"len", Builtin::kLen},     {"index", Builtin::kIndex},     {"eq", Builtin::kEq},
    {"ne", Builtin::kNe},       {"lt", Builtin::kLt},           {"le", Builtin::kLe},
    {"gt", Builtin::kGt},       {"ge", Builtin::kGe},           {"print", Builtin::kPrint},
    {"printf", Builtin::kPrintf}, {"println", Builtin::kPrintln}, {"html", Builtin::kHtml},
    {"js", Builtin::kJs},       {"urlquery", Builtin::kUrlquery},
};

std::optional<Builtin> FindBuiltin(std::string_view name) {
  for (const auto& b : kBuiltins) {
    if (b.name == name) return b.fn;
  }
  return std::nullopt;
}

std::string Describe(const Token& t) {
  switch (t.type) {
    case Tok::kEOF:
      return "end of file";
    case Tok::kRightDelim:
      return "\"}}\"";
    case Tok::kText:
      return "text";
    default:
      return fmt::format("\"{}\"", t.text);
  }
}

// What ended a list of nodes.
enum class End { kEOF, kEnd, kElse };

class Parser {
 public:
  Parser(std::string_view file, std::string_view text) : file_(file), lex_(text) {}

  base::Result<std::vector<std::unique_ptr<Tree>>> Run(std::string_view name);

 private:
  // Failures unwind the recursive descent as this exception; Run turns it
  // into the error value.
  struct Failure {
    std::string message;
  };

  [[noreturn]] void Fail(int line, std::string_view what) {
    throw Failure{fmt::format("{}:{}: {}", file_, line, what)};
  }

  Token Next() {
    if (has_peek_) {
      has_peek_ = false;
      return peek_;
    }
    Token t = lex_.Next();
    if (t.type == Tok::kError) Fail(t.line, t.text);
    return t;
  }
  const Token& Peek() {
    if (!has_peek_) {
      peek_ = Next();
      has_peek_ = true;
    }
    return peek_;
  }
  Token Expect(Tok type, std::string_view context) {
    Token t = Next();
    if (t.type != type) {
      Fail(t.line, fmt::format("expected {} in {}, found {}", TokName(type), context, Describe(t)));
    }
    return t;
  }
  static std::string_view TokName(Tok t) {
    switch (t) {
      case Tok::kRightDelim:
        return "\"}}\"";
      case Tok::kRightParen:
        return "\")\"";
      case Tok::kString:
        return "a quoted template name";
      default:
        return "a token";
    }
  }

  Tree& NewTree(std::string name, int line) {
    auto t = std::make_unique<Tree>();
    t->name = std::move(name);
    t->file = std::string(file_);
    t->line = line;
    building_.push_back(std::move(t));
    return *building_.back();
  }

  End ParseList(Tree& tree, NodeList& out, int depth, Token* terminator);
  void ParseControl(Tree& tree, Node::Kind kind, int line, NodeList& out, int depth);
  void ParseDefine(int line, int depth);
  void ParseDefinition(std::string name, int line, int depth, std::string_view what);
  void ParseTemplateCall(Tree& tree, int line, bool block, NodeList& out, int depth);
  std::unique_ptr<Pipe> ParsePipeline(std::string_view context, Tok end, bool allow_decl,
                                      int max_vars);
  Command ParseCommand(std::string_view context, Tok end, std::optional<Arg> first);
  bool ParseOperand(Arg& arg, std::string_view context);
  void ParseFields(Arg& arg);
  std::string TemplateName(std::string_view context);
  void Define(std::unique_ptr<Tree> tree);

  bool HasVariable(std::string_view name) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (*it == name) return true;
    }
    return false;
  }

  static constexpr int kMaxDepth = 200;

  std::string_view file_;
  Lexer lex_;
  Token peek_;
  bool has_peek_ = false;
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  int paren_depth_ = 0;
  std::vector<std::unique_ptr<Tree>> building_;  // trees being parsed, innermost last
  std::vector<std::unique_ptr<Tree>> done_;      // finished trees, unique names
};

base::Result<std::vector<std::unique_ptr<Tree>>> Parser::Run(std::string_view name) {
  try {
    Tree& top = NewTree(std::string(name), 1);
    vars_ = {"$"};
    Token term;
    End end = ParseList(top, top.root, 0, &term);
    if (end == End::kEnd) Fail(term.line, "unexpected {{end}}");
    if (end == End::kElse) Fail(term.line, "unexpected {{else}}");
    auto tree = std::move(building_.back());
    building_.pop_back();
    // The file's own template goes first, so a same-named define yields to
    // or conflicts with it by the same rule as any other pair.
    std::vector<std::unique_ptr<Tree>> defs = std::move(done_);
    done_.clear();
    done_.push_back(std::move(tree));
    for (auto& d : defs) Define(std::move(d));
    return std::move(done_);
  } catch (const Failure& f) {
    return base::Fail(f.message);
  }
}

void Parser::Define(std::unique_ptr<Tree> tree) {
  for (auto& have : done_) {
    if (have->name != tree->name) continue;
    if (tree->Empty()) return;
    if (have->Empty()) {
      have = std::move(tree);
      return;
    }
    Fail(tree->line, fmt::format("template \"{}\" is defined again (first at line {})",
                                 tree->name, have->line));
  }
  done_.push_back(std::move(tree));
}

End Parser::ParseList(Tree& tree, NodeList& out, int depth, Token* terminator) {
  if (depth > kMaxDepth) Fail(Peek().line, "actions nested too deeply");
  for (;;) {
    Token t = Next();
    if (t.type == Tok::kEOF) {
      *terminator = t;
      return End::kEOF;
    }
    if (t.type == Tok::kText) {
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::kText;
      n->line = t.line;
      n->id = tree.texts++;
      n->text = std::string(t.text);
      out.push_back(std::move(n));
      continue;
    }
    // t is "{{".
    const Token& k = Peek();
    const int line = k.line;
    if (k.type == Tok::kIdentifier) {
      std::string_view word = k.text;
      if (word == "end") {
        *terminator = Next();
        Expect(Tok::kRightDelim, "{{end}}");
        return End::kEnd;
      }
      if (word == "else") {
        *terminator = Next();
        return End::kElse;  // the caller reads what follows "else"
      }
      if (word == "if" || word == "range" || word == "with") {
        Next();
        ParseControl(tree,
                     word == "if"      ? Node::Kind::kIf
                     : word == "range" ? Node::Kind::kRange
                                       : Node::Kind::kWith,
                     line, out, depth);
        continue;
      }
      if (word == "define") {
        Next();
        if (building_.size() > 1 || depth > 0) Fail(line, "{{define}} inside another definition or action");
        ParseDefine(line, depth);
        continue;
      }
      if (word == "template" || word == "block") {
        Next();
        ParseTemplateCall(tree, line, word == "block", out, depth);
        continue;
      }
      if (word == "break" || word == "continue") {
        Next();
        if (range_depth_ == 0) Fail(line, fmt::format("{{{{{}}}}} outside {{{{range}}}}", word));
        Expect(Tok::kRightDelim, fmt::format("{{{{{}}}}}", word));
        auto n = std::make_unique<Node>();
        n->kind = word == "break" ? Node::Kind::kBreak : Node::Kind::kContinue;
        n->line = line;
        out.push_back(std::move(n));
        continue;
      }
      if (word == "nil") Fail(line, "nil is not a command");
    }
    auto n = std::make_unique<Node>();
    n->kind = Node::Kind::kAction;
    n->line = line;
    n->id = tree.actions++;
    n->pipe = ParsePipeline("action", Tok::kRightDelim, true, 1);
    if (n->pipe->cmds.empty()) Fail(line, "missing value in action");
    out.push_back(std::move(n));
  }
}

void Parser::ParseControl(Tree& tree, Node::Kind kind, int line, NodeList& out, int depth) {
  const std::string_view word = kind == Node::Kind::kIf      ? "if"
                                : kind == Node::Kind::kRange ? "range"
                                                             : "with";
  const std::size_t scope = vars_.size();
  auto n = std::make_unique<Node>();
  n->kind = kind;
  n->line = line;
  n->pipe = ParsePipeline(fmt::format("{{{{{}}}}}", word), Tok::kRightDelim, true,
                          kind == Node::Kind::kRange ? 2 : 1);
  if (n->pipe->cmds.empty()) Fail(line, fmt::format("missing value for {{{{{}}}}}", word));
  if (kind == Node::Kind::kRange) ++range_depth_;
  Token term;
  End end = ParseList(tree, n->list, depth + 1, &term);
  if (kind == Node::Kind::kRange) --range_depth_;
  if (end == End::kEOF) {
    Fail(term.line, fmt::format("expected {{{{end}}}} for {{{{{}}}}} from line {}, found end of file",
                                word, line));
  }
  if (end == End::kElse) {
    n->has_else = true;
    const Token& after = Peek();
    if (after.type == Tok::kIdentifier && (after.text == "if" || after.text == "with") &&
        kind != Node::Kind::kRange) {
      // {{else if p}} and {{else with p}} open a nested control that shares
      // the {{end}} of this one.
      Token k = Next();
      ParseControl(tree, k.text == "if" ? Node::Kind::kIf : Node::Kind::kWith, k.line, n->else_list,
                   depth + 1);
    } else {
      Expect(Tok::kRightDelim, "{{else}}");
      Token term2;
      End end2 = ParseList(tree, n->else_list, depth + 1, &term2);
      if (end2 == End::kElse) Fail(term2.line, fmt::format("second {{{{else}}}} in {{{{{}}}}}", word));
      if (end2 == End::kEOF) {
        Fail(term2.line,
             fmt::format("expected {{{{end}}}} for {{{{{}}}}} from line {}, found end of file", word,
                         line));
      }
    }
  }
  vars_.resize(scope);
  out.push_back(std::move(n));
}

std::string Parser::TemplateName(std::string_view context) {
  Token t = Next();
  if (t.type != Tok::kString && t.type != Tok::kRawString) {
    Fail(t.line, fmt::format("expected a quoted template name in {}, found {}", context, Describe(t)));
  }
  auto s = UnquoteString(t.text);
  if (!s) Fail(t.line, s.error().message());
  return *std::move(s);
}

void Parser::ParseDefine(int line, int depth) {
  std::string name = TemplateName("{{define}}");
  Expect(Tok::kRightDelim, "{{define}}");
  ParseDefinition(std::move(name), line, depth, "{{define}}");
}

void Parser::ParseDefinition(std::string name, int line, int depth, std::string_view what) {
  // A definition sees only its own variables, and no enclosing {{range}}.
  auto saved_vars = std::exchange(vars_, {"$"});
  const int saved_ranges = std::exchange(range_depth_, 0);
  Tree& tree = NewTree(std::move(name), line);
  Token term;
  End end = ParseList(tree, tree.root, depth, &term);
  if (end == End::kEOF) {
    Fail(term.line,
         fmt::format("expected {{{{end}}}} for {} from line {}, found end of file", what, line));
  }
  if (end == End::kElse) Fail(term.line, fmt::format("unexpected {{{{else}}}} in {}", what));
  vars_ = std::move(saved_vars);
  range_depth_ = saved_ranges;
  auto done = std::move(building_.back());
  building_.pop_back();
  Define(std::move(done));
}

void Parser::ParseTemplateCall(Tree& tree, int line, bool block, NodeList& out, int depth) {
  const std::string_view context = block ? "{{block}}" : "{{template}}";
  auto n = std::make_unique<Node>();
  n->kind = Node::Kind::kTemplate;
  n->line = line;
  n->id = tree.calls++;
  n->text = TemplateName(context);
  if (Peek().type != Tok::kRightDelim) {
    n->pipe = ParsePipeline(context, Tok::kRightDelim, false, 0);
  } else {
    Next();
  }
  if (block) ParseDefinition(n->text, line, depth + 1, "{{block}}");
  out.push_back(std::move(n));
}

std::unique_ptr<Pipe> Parser::ParsePipeline(std::string_view context, Tok end, bool allow_decl,
                                            int max_vars) {
  auto pipe = std::make_unique<Pipe>();
  pipe->line = Peek().line;
  // Declarations: "$x :=", "$x =", and for range "$i, $e :=".
  if (allow_decl && Peek().type == Tok::kVariable) {
    Token v = Next();
    const Token& after = Peek();
    if (after.type == Tok::kDeclare || after.type == Tok::kAssign ||
        (after.type == Tok::kComma && max_vars == 2)) {
      pipe->vars.emplace_back(v.text);
      if (after.type == Tok::kComma) {
        Next();
        Token v2 = Next();
        if (v2.type != Tok::kVariable) {
          Fail(v2.line, fmt::format("expected a variable after \",\" in {}, found {}", context,
                                    Describe(v2)));
        }
        pipe->vars.emplace_back(v2.text);
        if (Peek().type != Tok::kDeclare) {
          Fail(Peek().line, fmt::format("expected \":=\" in {}, found {}", context, Describe(Peek())));
        }
      }
      Token op = Next();
      pipe->declare = op.type == Tok::kDeclare;
      for (const auto& name : pipe->vars) {
        if (name == "$") Fail(v.line, "cannot assign to $");
        if (!pipe->declare && !HasVariable(name)) {
          Fail(v.line, fmt::format("undefined variable \"{}\"", name));
        }
      }
    } else {
      // Not a declaration: the variable starts the first command.
      Arg first;
      first.kind = Arg::Kind::kVariable;
      first.text = std::string(v.text);
      if (!HasVariable(first.text)) Fail(v.line, fmt::format("undefined variable \"{}\"", first.text));
      ParseFields(first);
      pipe->cmds.push_back(ParseCommand(context, end, std::move(first)));
      Token t = Next();
      if (t.type == end) return pipe;
      if (t.type != Tok::kPipe) Fail(t.line, fmt::format("unexpected {} in {}", Describe(t), context));
    }
  }
  for (;;) {
    if (Peek().type == end && pipe->cmds.empty()) {
      Next();
      break;
    }
    Command cmd = ParseCommand(context, end, std::nullopt);
    if (cmd.args.empty()) {
      Fail(Peek().line, fmt::format("missing command in {}, found {}", context, Describe(Peek())));
    }
    if (!pipe->cmds.empty() && cmd.args[0].kind != Arg::Kind::kFunc) {
      Fail(pipe->line, fmt::format("a stage of a pipeline after \"|\" must be a function, in {}", context));
    }
    pipe->cmds.push_back(std::move(cmd));
    Token t = Next();
    if (t.type == Tok::kPipe) continue;
    if (t.type == end) break;
    Fail(t.line, fmt::format("unexpected {} in {}", Describe(t), context));
  }
  // New variables come into scope after the pipeline that declares them.
  if (pipe->declare) {
    for (const auto& name : pipe->vars) vars_.push_back(name);
  }
  return pipe;
}

Command Parser::ParseCommand(std::string_view context, Tok end, std::optional<Arg> first) {
  Command cmd;
  if (first) cmd.args.push_back(*std::move(first));
  for (;;) {
    const Token& t = Peek();
    if (t.type == end || t.type == Tok::kPipe || t.type == Tok::kRightDelim ||
        t.type == Tok::kRightParen) {
      break;  // the pipeline decides whether this ends it
    }
    if (!cmd.args.empty() && !t.space_before && t.type != Tok::kLeftParen) {
      Fail(t.line, fmt::format("missing space before {} in {}", Describe(t), context));
    }
    Arg arg;
    if (!ParseOperand(arg, context)) {
      Token bad = Next();
      Fail(bad.line, fmt::format("unexpected {} in {}", Describe(bad), context));
    }
    cmd.args.push_back(std::move(arg));
  }
  if (cmd.args.size() > 1 && cmd.args[0].kind != Arg::Kind::kFunc) {
    Fail(Peek().line, fmt::format("can't give arguments to a non-function, in {}", context));
  }
  for (std::size_t i = 1; i < cmd.args.size(); ++i) {
    if (cmd.args[i].kind == Arg::Kind::kNil && cmd.args[0].kind != Arg::Kind::kFunc) {
      Fail(Peek().line, "nil is not a command");
    }
  }
  if (cmd.args.size() == 1 && cmd.args[0].kind == Arg::Kind::kNil) Fail(Peek().line, "nil is not a command");
  return cmd;
}

bool Parser::ParseOperand(Arg& arg, std::string_view context) {
  const Token& t = Peek();
  const int line = t.line;
  switch (t.type) {
    case Tok::kDot:
      Next();
      arg.kind = Arg::Kind::kDot;
      if (Peek().type == Tok::kField && !Peek().space_before) {
        Fail(line, "unexpected \".\" before a field name");
      }
      return true;
    case Tok::kField:
      arg.kind = Arg::Kind::kField;
      arg.fields.emplace_back(Next().text);
      ParseFields(arg);
      return true;
    case Tok::kVariable: {
      Token v = Next();
      arg.kind = Arg::Kind::kVariable;
      arg.text = std::string(v.text);
      if (!HasVariable(arg.text)) Fail(line, fmt::format("undefined variable \"{}\"", arg.text));
      ParseFields(arg);
      return true;
    }
    case Tok::kIdentifier: {
      Token w = Next();
      if (w.text == "true" || w.text == "false") {
        arg.kind = Arg::Kind::kBool;
        arg.boolean = w.text == "true";
      } else if (w.text == "nil") {
        arg.kind = Arg::Kind::kNil;
      } else if (auto fn = FindBuiltin(w.text)) {
        arg.kind = Arg::Kind::kFunc;
        arg.func = *fn;
      } else {
        Fail(line, fmt::format("function \"{}\" not defined", w.text));
      }
      if (Peek().type == Tok::kField && !Peek().space_before) {
        Fail(line, fmt::format("unexpected field after \"{}\"", w.text));
      }
      return true;
    }
    case Tok::kString:
    case Tok::kRawString: {
      Token s = Next();
      auto text = UnquoteString(s.text);
      if (!text) Fail(line, text.error().message());
      arg.kind = Arg::Kind::kString;
      arg.text = *std::move(text);
      return true;
    }
    case Tok::kChar: {
      Token c = Next();
      auto cp = UnquoteChar(c.text);
      if (!cp) Fail(line, cp.error().message());
      arg.kind = Arg::Kind::kInt;
      arg.number = *cp;
      return true;
    }
    case Tok::kNumber: {
      Token num = Next();
      auto n = ParseInteger(num.text);
      if (!n) Fail(line, n.error().message());
      arg.kind = Arg::Kind::kInt;
      arg.number = *n;
      return true;
    }
    case Tok::kLeftParen: {
      Next();
      if (++paren_depth_ > kMaxDepth) Fail(line, "parentheses nested too deeply");
      arg.kind = Arg::Kind::kPipe;
      const std::size_t scope = vars_.size();
      arg.pipe = ParsePipeline(context, Tok::kRightParen, false, 0);
      vars_.resize(scope);
      if (arg.pipe->cmds.empty()) Fail(line, fmt::format("empty parentheses in {}", context));
      --paren_depth_;
      ParseFields(arg);
      return true;
    }
    default:
      return false;
  }
}

void Parser::ParseFields(Arg& arg) {
  while (Peek().type == Tok::kField && !Peek().space_before) arg.fields.emplace_back(Next().text);
  if (!arg.fields.empty()) {
    arg.field_cache = std::make_unique<std::atomic<const Field*>[]>(arg.fields.size());
  }
}

}  // namespace

base::Result<std::vector<std::unique_ptr<Tree>>> ParseFile(std::string_view file,
                                                           std::string_view name,
                                                           std::string_view text) {
  Parser p(file, text);
  return p.Run(name);
}

}  // namespace tmpl
