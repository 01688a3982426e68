// Escapers: what an inserted value becomes in each context.
//
// The escaper (escape.h) picks, for each action, a Plan: one stage that turns
// the action's value into text for its context, then up to two stages that
// fit that text into what encloses the context (a CSS string around a URL,
// an attribute around either). Each stage appends to its output and never
// allocates beyond that string's growth.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/template/value.h"

namespace tmpl {

enum class Stage : std::uint8_t {
  kNone,
  kElide,         // inside a comment: write nothing
  kVerbatim,      // already escaped for the context by html, js or urlquery
  kHtml,          // element text; trusted HTML as it is
  kRcdata,        // <title>, <textarea>: trusted HTML as plain text
  kAttr,          // a quoted attribute value; trusted HTML as plain text
  kAttrUnquoted,  // the same, unquoted: also white space and the characters that end it
  kUrlStart,      // a whole URL: unsafe schemes give a placeholder, then as kUrlPath
  kUrlPath,       // part of a URL: percent-encodes what is not URL syntax
  kUrlScheme,     // part of a URL that may still be its scheme: as kUrlPath, ":" encoded too
  kUrlQuery,      // a query or fragment value: percent-encodes all but unreserved bytes
  kSrcset,        // srcset candidates, each URL checked
  kMeta,          // <meta content>: refuses refresh-style URLs with unsafe schemes
  kMetaRefresh,   // <meta http-equiv="refresh" content>: also a bare unsafe URL
  kJsValue,       // JavaScript: a literal (strings quoted, lists/maps/records as JSON)
  kJsString,      // inside a JavaScript string
  kJsTmplLit,     // inside a JavaScript template literal
  kJsRegexp,      // inside a JavaScript regular expression
  kCssValue,      // CSS: a value that cannot leave its token, else a placeholder
  kCssString,     // inside a CSS string or url()
  kJsUrl,         // script in a javascript: URL: all but unreserved bytes percent-encoded
};

// Bytes that every stage of a plan leaves as they are: `pass[b]` is true
// when a text made only of such bytes comes out of the plan unchanged.
using PassSet = std::array<bool, 256>;

struct Plan {
  Stage value = Stage::kHtml;  // turns the value into text
  Stage wrap1 = Stage::kNone;  // then text stages, in order
  Stage wrap2 = Stage::kNone;
  bool fill_empty = false;  // an empty result becomes the placeholder
  // For text and integer values: the bytes that pass unchanged, or null
  // when the plan has no such shortcut. Set by SetPassSet once the stages
  // are chosen; shared by every plan with the same stages, never freed.
  const PassSet* pass = nullptr;
  // Whether texts take the shortcut too; not where the one stage copies
  // runs of passing bytes in bulk anyway.
  bool pass_texts = false;
};

// Works out `plan.pass` from its stages. Only stages that treat each byte
// on its own (or, for URLs, leave a text without ":" and "%" to such a
// treatment) get a set; it holds the bytes that one-byte texts show to
// pass every stage unchanged.
void SetPassSet(Plan& plan);

// What stands in for a value that is unsafe where it lands.
inline constexpr std::string_view kUnsafe = "qbunsafe";
inline constexpr std::string_view kUnsafeUrl = "#qbunsafe";

// Text stages.
void EscapeHtml(std::string& out, std::string_view s);
void EscapeAttr(std::string& out, std::string_view s, bool unquoted, bool keep_entities);
// The text of trusted HTML in a place that takes no markup: tags and
// comments removed, character references kept.
void StripTags(std::string& out, std::string_view html);
bool IsSafeUrl(std::string_view url);
// `encode_colon` also encodes ":", for text that could otherwise finish a
// scheme begun before it.
void NormalizeUrl(std::string& out, std::string_view s, bool encode_colon = false);
void EscapeUrlQuery(std::string& out, std::string_view s, bool plus_for_space);
void FilterSrcset(std::string& out, std::string_view s);
bool IsSafeMetaContent(std::string_view s, bool refresh);
void EscapeJsString(std::string& out, std::string_view s, bool template_literal);
void EscapeJsRegexp(std::string& out, std::string_view s);
void AppendJsValue(std::string& out, const Value& v, int depth = 0);
bool IsSafeCssValue(std::string_view s);
void EscapeCssString(std::string& out, std::string_view s);

// Buffers a value stage may use, kept by the caller across values.
struct ValueScratch {
  std::string text;
  std::string strip;
  std::string stage_a;
  std::string stage_b;
};

// Appends `v` as `plan` has it: its value stage, then its text stages, an
// empty result replaced when the plan says so. A text (or integer) made
// only of bytes of `plan.pass` is appended as it stands, without running
// the stages, whose result it is.
void AppendEscaped(const Plan& plan, std::string& out, const Value& v, ValueScratch& scratch);

// Applies a value stage to `v`, appending to `out`.
void ApplyValueStage(Stage stage, std::string& out, const Value& v, ValueScratch& scratch);

// Applies a text stage to `in`, appending to `out`.
void ApplyTextStage(Stage stage, std::string& out, std::string_view in);

}  // namespace tmpl
