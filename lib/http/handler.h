// Handler: a function that answers one request.
//
// It is called on a thread of execution of its own for as long as it runs,
// and writes the whole answer before it returns; it may block (on a
// database, say) without holding up any other request. Several handlers run
// at the same time on different connections, so what a handler shares must
// be read-only.
//
// Dispatcher: decides, on the server's event loop, what a request needs.
// It must neither block nor read the body. It either answers the request
// itself through the writer (a redirect, a "not found") and returns null,
// or returns the handler that answers it, which then runs on a thread of
// its own; that handler must outlive the server.
#pragma once

#include <functional>

#include "lib/http/answer.h"
#include "lib/http/request.h"

namespace http {

using Handler = std::function<void(Answer&, Request&)>;
using Dispatcher = std::function<const Handler*(Answer&, Request&)>;

// Standard reason phrase of a status code, "" for an unknown one.
const char* StatusText(int status);

}  // namespace http
