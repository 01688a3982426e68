#include "lib/template/parse.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "lib/template/lexer.h"
#include "lib/template/literal.h"

namespace tmpl {

// A tree with nothing but white space text is empty, and so is one with no nodes, such as a
// definition that holds only a comment. Define uses this to decide which of two trees with the
// same name gives way.
bool Tree::Empty() const {
  for (const auto& n : root) {
    if (n->kind != Node::Kind::kText) return false;
    if (n->text.find_first_not_of(" \t\r\n") != std::string::npos) return false;
  }
  return true;
}

namespace {

std::string Describe(const Token& t) {
  switch (t.type) {
    // The end token has empty text, so quoting it as the default case does would show nothing.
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

// A recursive-descent parser. Every parsing step returns false once the
// parse has failed; the first failure's text is the one reported.
class Parser {
 public:
  // The views are kept rather than copied, and lex_ reads the same text, so the caller's buffers
  // must outlive the parser.
  Parser(std::string_view file, std::string_view text) : file_(file), text_(text), lex_(text) {}

  base::Result<std::vector<std::unique_ptr<Tree>>> Run(std::string_view name);

 private:
  // Records the parse's first failure, at the token `at`.
  bool Fail(const Token& at, std::string_view what) {
    if (!error_) error_ = Error({std::string(file_), at.line, ColumnAt(text_, at.pos)}, what);
    return false;
  }
  // A failure that belongs to a whole line.
  bool Fail(int line, std::string_view what) {
    if (!error_) error_ = Error({std::string(file_), line, 0}, what);
    return false;
  }

  // The next token; a lexer error is recorded as the parse's failure (and
  // comes back as a kError token, which no rule accepts).
  Token Next() {
    Token t = has_peek_ ? peek_ : lex_.Next();
    has_peek_ = false;
    if (t.type == Tok::kError) Fail(t, t.text);
    return t;
  }
  // The reference is to peek_, which the next token looked at overwrites. Callers that need the
  // token after reading further take a copy.
  const Token& Peek() {
    if (!has_peek_) {
      peek_ = Next();
      has_peek_ = true;
    }
    return peek_;
  }
  bool Expect(Tok type, std::string_view context) {
    Token t = Next();
    if (t.type == type) return true;
    // If the token is a lexer error, Next has recorded its message already and this one is
    // dropped.
    return Fail(t, fmt::format("expected {} in {}, found {}", TokName(type), context, Describe(t)));
  }
  static std::string_view TokName(Tok t) {
    switch (t) {
      case Tok::kRightDelim:
        return "\"}}\"";
      case Tok::kRightParen:
        return "\")\"";
      default:
        return "a token";
    }
  }

  // The reference stays valid while more trees are added, because building_ holds pointers and
  // growing it does not move the trees themselves.
  Tree& NewTree(std::string name, int line) {
    auto t = std::make_unique<Tree>();
    t->name = std::move(name);
    t->file = std::string(file_);
    t->line = line;
    building_.push_back(std::move(t));
    return *building_.back();
  }

  bool ParseList(Tree& tree, NodeList& out, int depth, End& end, Token& terminator);
  bool ParseBody(Tree& tree, NodeList& out, int depth, int line, std::string_view what, End& end);
  bool ParseControl(Tree& tree, Node::Kind kind, const Token& at, NodeList& out, int depth);
  bool ParseDefine(int line, int depth);
  bool ParseDefinition(std::string name, int line, int depth, std::string_view what);
  bool ParseTemplateCall(Tree& tree, int line, bool block, NodeList& out, int depth);
  bool ParsePipeline(std::string_view context, Tok end, bool allow_decl, int max_vars,
                     std::unique_ptr<Pipe>& out);
  bool ParseCommand(std::string_view context, Tok end, Command& cmd);
  bool ParseOperand(Arg& arg, std::string_view context, bool& found);
  void ParseFields(Arg& arg);
  bool TemplateName(std::string_view context, std::string& name);
  bool Define(std::unique_ptr<Tree> tree);

  bool HasVariable(std::string_view name) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (*it == name) return true;
    }
    return false;
  }

  // Bounds the recursion through nested lists and, counted separately, through parentheses, so
  // deep input gives an error rather than exhausting the stack.
  static constexpr int kMaxDepth = 200;

  std::string_view file_;
  std::string_view text_;
  Lexer lex_;
  Token peek_;
  bool has_peek_ = false;
  static base::Error Error(base::Place place, std::string_view what) {
    return base::Error::At(base::ErrorCode::kTemplate, "", std::move(place), what);
  }

  std::optional<base::Error> error_;
  // Names in scope, innermost last. A scope is closed by cutting the vector back to the size it
  // had when the scope opened.
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  int paren_depth_ = 0;
  std::vector<std::unique_ptr<Tree>> building_;  // trees being parsed, innermost last
  std::vector<std::unique_ptr<Tree>> done_;      // finished trees, unique names
};

base::Result<std::vector<std::unique_ptr<Tree>>> Parser::Run(std::string_view name) {
  Tree& top = NewTree(std::string(name), 1);
  vars_ = {"$"};
  End end = End::kEOF;
  Token term;
  bool ok = ParseList(top, top.root, 0, end, term);
  if (ok && end == End::kEnd) ok = Fail(term, "unexpected {{end}}");
  if (ok && end == End::kElse) ok = Fail(term, "unexpected {{else}}");
  if (ok) {
    auto tree = std::move(building_.back());
    building_.pop_back();
    // The file's own template goes first, so a same-named define yields to
    // or conflicts with it by the same rule as any other pair.
    std::vector<std::unique_ptr<Tree>> defs = std::move(done_);
    done_.clear();
    done_.push_back(std::move(tree));
    for (auto& d : defs) {
      if (!Define(std::move(d))) break;
    }
  }
  if (error_) return std::unexpected(*error_);
  return std::move(done_);
}

bool Parser::Define(std::unique_ptr<Tree> tree) {
  for (auto& have : done_) {
    if (have->name != tree->name) continue;
    // An empty newcomer is dropped, even when the tree already there is empty too; a non-empty one
    // replaces an empty tree in its place. Two non-empty trees with one name are an error.
    if (tree->Empty()) return true;
    if (have->Empty()) {
      have = std::move(tree);
      return true;
    }
    return Fail(tree->line, fmt::format("template \"{}\" is defined again (first at line {})",
                                        tree->name, have->line));
  }
  done_.push_back(std::move(tree));
  return true;
}

// Reads nodes until the file ends or an {{end}} or {{else}} turns up, and leaves it to the caller
// whether that is allowed. After {{end}} the closing "}}" is consumed; after "else" it is not.
bool Parser::ParseList(Tree& tree, NodeList& out, int depth, End& end, Token& terminator) {
  if (depth > kMaxDepth) return Fail(Peek(), "actions nested too deeply");
  for (;;) {
    Token t = Next();
    if (t.type == Tok::kError) return false;
    if (t.type == Tok::kEOF) {
      terminator = t;
      end = End::kEOF;
      return true;
    }
    if (t.type == Tok::kText) {
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::kText;
      n->line = t.line;
      // Texts, actions and template calls are each numbered from the tree's own counters, so an id
      // is unique only among nodes of its kind in one tree.
      n->id = tree.texts++;
      n->text = std::string(t.text);
      out.push_back(std::move(n));
      continue;
    }
    // t is "{{".
    const Token k = Peek();
    const int line = k.line;
    if (k.type == Tok::kIdentifier) {
      const std::string_view word = k.text;
      if (word == "end") {
        terminator = Next();
        end = End::kEnd;
        return Expect(Tok::kRightDelim, "{{end}}");
      }
      if (word == "else") {
        terminator = Next();
        end = End::kElse;  // the caller reads what follows "else"
        return true;
      }
      bool ok = true;
      bool handled = true;
      if (word == "if" || word == "range" || word == "with") {
        Next();
        ok = ParseControl(tree,
                          word == "if"      ? Node::Kind::kIf
                          : word == "range" ? Node::Kind::kRange
                                            : Node::Kind::kWith,
                          k, out, depth);
      } else if (word == "define") {
        Next();
        // Both tests are needed: a definition's body is parsed at depth 0, so only the second tree
        // on building_ shows it, while a control such as {{if}} raises the depth without adding a
        // tree.
        if (building_.size() > 1 || depth > 0) {
          return Fail(k, "{{define}} inside another definition or action");
        }
        ok = ParseDefine(line, depth);
      } else if (word == "template" || word == "block") {
        Next();
        ok = ParseTemplateCall(tree, line, word == "block", out, depth);
      } else if (word == "break" || word == "continue") {
        Next();
        // The count is zero outside a range body, including in a definition written inside one.
        if (range_depth_ == 0)
          return Fail(k, fmt::format("{{{{{}}}}} outside {{{{range}}}}", word));
        if (!Expect(Tok::kRightDelim, fmt::format("{{{{{}}}}}", word))) return false;
        auto n = std::make_unique<Node>();
        n->kind = word == "break" ? Node::Kind::kBreak : Node::Kind::kContinue;
        n->line = line;
        out.push_back(std::move(n));
      } else {
        // An identifier that is not a keyword is left unread, so the pipeline below sees it as its
        // first token.
        handled = false;
      }
      if (!ok) return false;
      if (handled) continue;
    }
    auto n = std::make_unique<Node>();
    n->kind = Node::Kind::kAction;
    n->line = line;
    n->id = tree.actions++;
    if (!ParsePipeline("action", Tok::kRightDelim, true, 1, n->pipe)) return false;
    // ParsePipeline accepts an empty pipeline, so {{}} and {{$x := }} are refused here.
    if (n->pipe->cmds.empty()) return Fail(k, "missing value in action");
    out.push_back(std::move(n));
  }
}

// A list that must end in {{end}} (or, when `what` allows it, {{else}}).
bool Parser::ParseBody(Tree& tree, NodeList& out, int depth, int line, std::string_view what,
                       End& end) {
  Token term;
  if (!ParseList(tree, out, depth, end, term)) return false;
  if (end == End::kEOF) {
    return Fail(term, fmt::format("expected {{{{end}}}} for {} from line {}, found end of file",
                                  what, line));
  }
  return true;
}

// Parses the pipeline after the keyword, the body, and an else part if there is one. The closing
// {{end}} is consumed by whichever list comes last.
bool Parser::ParseControl(Tree& tree, Node::Kind kind, const Token& at, NodeList& out, int depth) {
  const int line = at.line;
  const std::string_view word = kind == Node::Kind::kIf      ? "{{if}}"
                                : kind == Node::Kind::kRange ? "{{range}}"
                                                             : "{{with}}";
  // Taken before the pipeline, so that variables it declares go out of scope together with those
  // of the bodies.
  const std::size_t scope = vars_.size();
  auto n = std::make_unique<Node>();
  n->kind = kind;
  n->line = line;
  // A range may declare two variables, as in "$i, $e := .", the others one.
  if (!ParsePipeline(word, Tok::kRightDelim, true, kind == Node::Kind::kRange ? 2 : 1, n->pipe)) {
    return false;
  }
  if (n->pipe->cmds.empty()) return Fail(at, fmt::format("missing value for {}", word));
  // Raised only after the pipeline and lowered before the else part, so a {{break}} in a range's
  // {{else}} belongs to an outer range or is refused.
  if (kind == Node::Kind::kRange) ++range_depth_;
  End end = End::kEOF;
  const bool ok = ParseBody(tree, n->list, depth + 1, line, word, end);
  if (kind == Node::Kind::kRange) --range_depth_;
  if (!ok) return false;
  if (end == End::kElse) {
    n->has_else = true;
    const Token& after = Peek();
    // For a range this test fails, and {{else if}} then stops at the Expect below, which wants
    // "}}" right after "else".
    if (after.type == Tok::kIdentifier && (after.text == "if" || after.text == "with") &&
        kind != Node::Kind::kRange) {
      // {{else if p}} and {{else with p}} open a nested control that shares
      // the {{end}} of this one.
      const Token k = Next();
      // In {{if a}}A{{else if b}}B{{end}} the nested call reads b, B and the {{end}}, and becomes
      // the one node of else_list; no second {{end}} is looked for. Each link of such a chain
      // counts as one level of depth.
      if (!ParseControl(tree, k.text == "if" ? Node::Kind::kIf : Node::Kind::kWith, k, n->else_list,
                        depth + 1)) {
        return false;
      }
    } else {
      if (!Expect(Tok::kRightDelim, "{{else}}")) return false;
      End end2 = End::kEOF;
      if (!ParseBody(tree, n->else_list, depth + 1, line, word, end2)) return false;
      // The list stopped at another "else", so Peek gives what follows that word as the place of
      // the error.
      if (end2 == End::kElse) return Fail(Peek(), fmt::format("second {{{{else}}}} in {}", word));
    }
  }
  vars_.resize(scope);
  out.push_back(std::move(n));
  return true;
}

bool Parser::TemplateName(std::string_view context, std::string& name) {
  Token t = Next();
  if (t.type == Tok::kError) return false;
  if (t.type != Tok::kString && t.type != Tok::kRawString) {
    return Fail(
        t, fmt::format("expected a quoted template name in {}, found {}", context, Describe(t)));
  }
  // The token still has its quotes and escapes, so the name is compared and stored in its decoded
  // form.
  auto s = UnquoteString(t.text);
  if (!s) return Fail(t, s.error().message());
  name = *std::move(s);
  return true;
}

bool Parser::ParseDefine(int line, int depth) {
  std::string name;
  if (!TemplateName("{{define}}", name) || !Expect(Tok::kRightDelim, "{{define}}")) return false;
  return ParseDefinition(std::move(name), line, depth, "{{define}}");
}

bool Parser::ParseDefinition(std::string name, int line, int depth, std::string_view what) {
  // A definition sees only its own variables, and no enclosing {{range}}.
  auto saved_vars = std::exchange(vars_, {"$"});
  const int saved_ranges = std::exchange(range_depth_, 0);
  Tree& tree = NewTree(std::move(name), line);
  End end = End::kEOF;
  if (!ParseBody(tree, tree.root, depth, line, what, end)) return false;
  if (end == End::kElse) return Fail(Peek(), fmt::format("unexpected {{{{else}}}} in {}", what));
  // The enclosing scope is put back only on success; after a failure the whole parse is abandoned.
  vars_ = std::move(saved_vars);
  range_depth_ = saved_ranges;
  // The last entry is this tree again, because definitions nested in its body have removed theirs
  // by now.
  auto done = std::move(building_.back());
  building_.pop_back();
  return Define(std::move(done));
}

bool Parser::ParseTemplateCall(Tree& tree, int line, bool block, NodeList& out, int depth) {
  const std::string_view context = block ? "{{block}}" : "{{template}}";
  auto n = std::make_unique<Node>();
  n->kind = Node::Kind::kTemplate;
  n->line = line;
  n->id = tree.calls++;
  if (!TemplateName(context, n->text)) return false;
  // The argument is optional: {{template "x"}} leaves the pipe null, while {{template "x" .}}
  // fills it.
  if (Peek().type != Tok::kRightDelim) {
    if (!ParsePipeline(context, Tok::kRightDelim, false, 0, n->pipe)) return false;
  } else {
    Next();
  }
  // A block is a call and a definition of the same name in one. The body is parsed one level
  // deeper, and as a definition it sees none of the variables around it.
  if (block && !ParseDefinition(n->text, line, depth + 1, "{{block}}")) return false;
  out.push_back(std::move(n));
  return true;
}

// Reads stages separated by "|" up to and including the token `end`. A pipeline without commands
// succeeds, so callers that need a value test for that themselves.
bool Parser::ParsePipeline(std::string_view context, Tok end, bool allow_decl, int max_vars,
                           std::unique_ptr<Pipe>& out) {
  auto pipe = std::make_unique<Pipe>();
  pipe->line = Peek().line;
  // Declarations: "$x :=", "$x =", and for range "$i, $e :=".
  if (allow_decl && Peek().type == Tok::kVariable) {
    // Whether "$x" is declared, assigned or just used shows only in the token after it, so the
    // variable has to be consumed before the choice is made.
    const Token v = Next();
    const Token after = Peek();
    if (after.type == Tok::kDeclare || after.type == Tok::kAssign ||
        (after.type == Tok::kComma && max_vars == 2)) {
      pipe->vars.emplace_back(v.text);
      if (after.type == Tok::kComma) {
        Next();
        const Token v2 = Next();
        if (v2.type != Tok::kVariable) {
          return Fail(v2, fmt::format("expected a variable after \",\" in {}, found {}", context,
                                      Describe(v2)));
        }
        pipe->vars.emplace_back(v2.text);
        // With two variables only ":=" is accepted, not "=".
        if (Peek().type != Tok::kDeclare) {
          return Fail(Peek(),
                      fmt::format("expected \":=\" in {}, found {}", context, Describe(Peek())));
        }
      }
      const Token op = Next();
      pipe->declare = op.type == Tok::kDeclare;
      for (const auto& name : pipe->vars) {
        if (name == "$") return Fail(v, "cannot assign to $");
        // Assignment needs a variable already in scope, whereas a declaration may reuse a name and
        // hide the older one.
        if (!pipe->declare && !HasVariable(name)) {
          return Fail(v, fmt::format("undefined variable \"{}\"", name));
        }
      }
    } else {
      // Not a declaration: the variable starts the first command.
      Command cmd;
      // The variable token is already consumed, so its operand is built here the way ParseOperand
      // would; ParseCommand then goes on from a command with one argument.
      Arg& first = cmd.args.emplace_back();
      first.kind = Arg::Kind::kVariable;
      first.text = std::string(v.text);
      if (!HasVariable(first.text))
        return Fail(v, fmt::format("undefined variable \"{}\"", first.text));
      ParseFields(first);
      if (!ParseCommand(context, end, cmd)) return false;
      pipe->cmds.push_back(std::move(cmd));
      const Token t = Next();
      if (t.type == end) {
        out = std::move(pipe);
        return true;
      }
      // After a "|" control falls into the loop below, where cmds is no longer empty, so the next
      // stage has to be a function.
      if (t.type != Tok::kPipe)
        return Fail(t, fmt::format("unexpected {} in {}", Describe(t), context));
    }
  }
  for (;;) {
    // The test for cmds matters: in "{{. | }}" the end follows a pipe, so it goes on to the
    // "missing command" error.
    if (Peek().type == end && pipe->cmds.empty()) {
      Next();
      break;
    }
    // Kept so that a stage that is not a function is reported at its first token, which is
    // consumed by then.
    const Token stage = Peek();
    Command cmd;
    if (!ParseCommand(context, end, cmd)) return false;
    if (cmd.args.empty()) {
      return Fail(Peek(),
                  fmt::format("missing command in {}, found {}", context, Describe(Peek())));
    }
    if (!pipe->cmds.empty() && cmd.args[0].kind != Arg::Kind::kFunc) {
      return Fail(stage, fmt::format("a stage of a pipeline after \"|\" must be a function, in {}",
                                     context));
    }
    pipe->cmds.push_back(std::move(cmd));
    const Token t = Next();
    if (t.type == Tok::kPipe) continue;
    if (t.type == end) break;
    return Fail(t, fmt::format("unexpected {} in {}", Describe(t), context));
  }
  // New variables come into scope after the pipeline that declares them.
  if (pipe->declare) {
    // Because this comes last, in "{{$x := $x}}" the right-hand $x means an outer one, and is
    // undefined if there is none.
    for (const auto& name : pipe->vars) vars_.push_back(name);
  }
  out = std::move(pipe);
  return true;
}

// Collects operands until a token that can end a command and leaves that token unread. A wrong
// closer, such as ")" where "}}" is due, stops it too, and the pipeline reports it.
bool Parser::ParseCommand(std::string_view context, Tok end, Command& cmd) {
  const Token first = Peek();
  for (;;) {
    const Token& t = Peek();
    if (t.type == end || t.type == Tok::kPipe || t.type == Tok::kRightDelim ||
        t.type == Tok::kRightParen) {
      break;  // the pipeline decides whether this ends it
    }
    // The first operand needs no space before it, and neither does an opening parenthesis, so
    // "len(.A)" is accepted while "printf\"x\"" is not.
    if (!cmd.args.empty() && !t.space_before && t.type != Tok::kLeftParen) {
      return Fail(t, fmt::format("missing space before {} in {}", Describe(t), context));
    }
    Arg arg;
    bool found = false;
    if (!ParseOperand(arg, context, found)) return false;
    // No operand starts with this token, for example "," or ":=".
    if (!found) {
      const Token bad = Next();
      return Fail(bad, fmt::format("unexpected {} in {}", Describe(bad), context));
    }
    cmd.args.push_back(std::move(arg));
  }
  // Only a function takes arguments, so ".A .B" is refused, and the error points at the start of
  // the command.
  if (cmd.args.size() > 1 && cmd.args[0].kind != Arg::Kind::kFunc) {
    return Fail(first, fmt::format("can't give arguments to a non-function, in {}", context));
  }
  if (cmd.args.size() == 1 && cmd.args[0].kind == Arg::Kind::kNil) {
    return Fail(first, "nil is not a command");
  }
  return true;
}

// Reads one operand. A token that cannot start one gives true with found false, which lets the
// caller word the error; false means a failure already recorded.
bool Parser::ParseOperand(Arg& arg, std::string_view context, bool& found) {
  const Token t = Peek();
  found = true;
  switch (t.type) {
    case Tok::kDot:
      Next();
      arg.kind = Arg::Kind::kDot;
      return true;
    case Tok::kField:
      arg.kind = Arg::Kind::kField;
      arg.fields.emplace_back(Next().text);
      ParseFields(arg);
      return true;
    case Tok::kVariable:
      Next();
      arg.kind = Arg::Kind::kVariable;
      arg.text = std::string(t.text);
      if (!HasVariable(arg.text))
        return Fail(t, fmt::format("undefined variable \"{}\"", arg.text));
      ParseFields(arg);
      return true;
    case Tok::kIdentifier: {
      Next();
      if (t.text == "true" || t.text == "false") {
        arg.kind = Arg::Kind::kBool;
        arg.boolean = t.text == "true";
      } else if (t.text == "nil") {
        arg.kind = Arg::Kind::kNil;
      } else if (auto fn = FindBuiltin(t.text)) {
        arg.kind = Arg::Kind::kFunc;
        arg.func = *fn;
      } else {
        return Fail(t, fmt::format("function \"{}\" not defined", t.text));
      }
      // Constants and function names take no field access: "true.X" is an error, while "true .X"
      // leaves the field to be read as the next operand.
      if (Peek().type == Tok::kField && !Peek().space_before) {
        return Fail(t, fmt::format("unexpected field after \"{}\"", t.text));
      }
      return true;
    }
    case Tok::kString:
    case Tok::kRawString: {
      Next();
      auto text = UnquoteString(t.text);
      if (!text) return Fail(t, text.error().message());
      arg.kind = Arg::Kind::kString;
      arg.text = *std::move(text);
      return true;
    }
    case Tok::kChar: {
      Next();
      auto cp = UnquoteChar(t.text);
      if (!cp) return Fail(t, cp.error().message());
      // A character constant becomes an integer operand holding its code point, so 'a' is 97.
      arg.kind = Arg::Kind::kInt;
      arg.number = *cp;
      return true;
    }
    case Tok::kNumber: {
      Next();
      auto n = ParseInteger(t.text);
      if (!n) return Fail(t, n.error().message());
      arg.kind = Arg::Kind::kInt;
      arg.number = *n;
      return true;
    }
    case Tok::kLeftParen: {
      Next();
      // Counts nested parentheses, not their total, as it is lowered again after the closing one.
      // A failure in between leaves it raised, which does not matter since the parse stops.
      if (++paren_depth_ > kMaxDepth) return Fail(t, "parentheses nested too deeply");
      arg.kind = Arg::Kind::kPipe;
      const std::size_t scope = vars_.size();
      if (!ParsePipeline(context, Tok::kRightParen, false, 0, arg.pipe)) return false;
      vars_.resize(scope);
      if (arg.pipe->cmds.empty()) return Fail(t, fmt::format("empty parentheses in {}", context));
      --paren_depth_;
      // Fields may follow the closing parenthesis directly, as in "(index .A 0).B".
      ParseFields(arg);
      return true;
    }
    case Tok::kError:
      return false;
    default:
      found = false;
      return true;
  }
}

// Takes the fields joined to the operand without white space: ".A.b" is one operand with two
// fields, ".A .b" is two operands.
void Parser::ParseFields(Arg& arg) {
  while (Peek().type == Tok::kField && !Peek().space_before) arg.fields.emplace_back(Next().text);
  if (!arg.fields.empty()) {
    // One slot for each field, starting as null because make_unique value-initializes the array.
    // It is sized here, once the list of fields is complete; adding a field later would leave that
    // field without a slot.
    arg.field_cache = std::make_unique<std::atomic<const Field*>[]>(arg.fields.size());
  }
}

}  // namespace

base::Result<std::vector<std::unique_ptr<Tree>>> ParseFile(std::string_view file,
                                                           std::string_view name,
                                                           std::string_view text) {
  // The parser holds the state of a single run, so each file gets a new one.
  Parser p(file, text);
  return p.Run(name);
}

}  // namespace tmpl
