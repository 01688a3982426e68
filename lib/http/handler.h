// Handler: a function that answers one request.
//
// It is called on the thread that serves the connection and writes the
// whole answer before it returns. Several handlers run at the same time on
// different connections, so what a handler shares must be read-only.
#pragma once

#include <functional>

#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace http {

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Standard reason phrase of a status code, "" for an unknown one.
const char* StatusText(int status);

}  // namespace http
