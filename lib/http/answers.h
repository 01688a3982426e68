// Answers that the HTTP layer and the router write themselves, without a
// page handler.
#pragma once

#include <string_view>

#include "lib/http/answer.h"
#include "lib/http/request.h"

namespace http {

// The plain-text error answer: Content-Type "text/plain; charset=utf-8" and
// X-Content-Type-Options "nosniff" (replacing earlier values), `status`,
// and `text` followed by one line feed as the whole body.
void WriteError(Answer& w, int status, std::string_view text);

// Answers a request that names the server as a whole rather than one of
// its resources ("OPTIONS *"), with 200 and no content; returns false,
// writing nothing, for every other request.
bool AnswerServerWide(const Request& req, Answer& w);

}  // namespace http
