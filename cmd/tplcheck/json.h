// Json: a small reader for the page data files of `tplcheck --render`.
//
// It reads standard JSON (RFC 8259) into a tree that remembers where each
// value stood, so that later complaints about a value can point at it.
// Errors read "file:line:column: what" (ErrorAt), columns counted in
// characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace tplcheck {

struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's value, or a number as written
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;  // in the file's order
  int line = 1;
  int column = 1;
  // Where the value's key stands, for a member of an object.
  int key_line = 0;
  int key_column = 0;
};

// The name of a kind for messages: "a string", "an object", ...
std::string_view KindName(Json::Kind kind);

// Parses `text`, the whole content of `file`. Duplicate keys in an object
// are an error, since only one of them could be meant.
base::Result<Json> ParseJson(std::string_view file, std::string_view text);

// A failure at line `line`, column `column` of `file`, the place also as
// the error's place().
base::Error ErrorAt(std::string_view file, int line, int column, std::string_view what);

// Typed reads of the values of a parsed `file`; a value of the wrong kind
// fails at the value's place, naming it by `what` ("\"title\"").
class JsonFields {
 public:
  explicit JsonFields(std::string_view file) : file_(file) {}

  base::Error At(const Json& v, std::string_view what) const;
  // At the key of an object's member.
  base::Error AtKey(const Json& v, std::string_view what) const;

  base::Result<> Want(const Json& v, Json::Kind kind, std::string_view what) const;
  base::Result<std::int64_t> Integer(const Json& v, std::string_view what) const;
  base::Result<std::string> Text(const Json& v, std::string_view what) const;

 private:
  std::string_view file_;
};

// Reads and parses the file at `path`; "PATH: cannot be read: why" (with
// PATH as its place) when it cannot be read.
base::Result<Json> ReadJsonFile(const std::string& path);

}  // namespace tplcheck
