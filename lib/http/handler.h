// Handler: a function that answers one request.
//
// It is called on a thread of execution of its own for as long as it runs,
// and writes the whole answer before it returns; it may block (on a
// database, say) without holding up any other request. Its writes do not
// wait for a client that reads slowly: what the socket cannot take is held
// for the server to send after the handler has returned. Several handlers run
// at the same time on different connections, so what a handler shares must
// be read-only.
//
// Dispatcher: decides, on the server's event loop, what a request needs.
// It must neither block nor read the body. It either answers the request
// itself through the writer with a short answer (a redirect, a "not
// found": an answer of more than 256 KiB that the client does not take at
// once would make the loop wait for it) and returns null,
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
