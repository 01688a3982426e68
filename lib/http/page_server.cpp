// Serves one fixed page for load tests of the HTTP layer alone:
//
//   page_server [ADDRESS] [SIZE]     (default 127.0.0.1:8081, 1500 bytes)
//   wrk -t4 -c64 -d10s http://127.0.0.1:8081/
//
// The page goes out in 16-byte writes, as a template engine writes it; a
// SIZE above 2048 makes it chunked.
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "lib/http/server.h"

int main(int argc, char** argv) {
  http::ServerOptions options;
  options.address = argc > 1 ? argv[1] : "127.0.0.1:8081";
  const std::size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1500;
  const std::string piece = "<li>article</li>";
  options.handler = [&](http::Answer& w, http::Request&) {
    (void)w.Write("<!DOCTYPE html>");
    for (std::size_t n = 15; n < size; n += piece.size()) (void)w.Write(piece);
  };
  http::Server server(options);
  const auto r = server.Run();
  fmt::print(stderr, "{}\n", r.error().message());
  return 1;
}
