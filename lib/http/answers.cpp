#include "lib/http/answers.h"

#include <string>

namespace http {

void WriteError(Answer& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.SetStatus(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text);
  body.push_back('\n');
  (void)w.Write(body);
}

bool AnswerServerWide(const Request& req, Answer& w) {
  // The parser lets the asterisk-form target through for OPTIONS only.
  if (req.target != "*") return false;
  // No content, so the answer carries "Content-Length: 0". No Allow list:
  // every method reaches the pages alike, and "*" is not one of them.
  w.SetStatus(200);
  return true;
}

}  // namespace http
