// Per-request costs of the HTTP layer's parsing and answering, without
// sockets.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/http/request_parser.h"
#include "lib/http/response.h"
#include "lib/http/sniff.h"
#include "lib/http/target.h"

namespace http {
namespace {

// Input of BM_SniffHtml and also the first write of BM_AnswerPage, whose loop counts these 75
// bytes toward the page size.
const std::string kPageStart =
    "<!DOCTYPE html>\n<html lang=\"bs\">\n<head><meta charset=\"utf-8\"><title>Pocetna</title>";

// A request as a browser sends it.
const std::string kBrowserRequest =
    "GET /4242/neki-naslov-clanka?ref=home HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: bs,en-US;q=0.7,en;q=0.3\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "\r\n";

void BM_SniffHtml(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SniffContentType(kPageStart));
}
BENCHMARK(BM_SniffHtml);

// Text matches no signature, so every one is tried, then the byte scan.
void BM_SniffText(benchmark::State& state) {
  // Built outside the timed loop, so that only the scan is measured and not the string's
  // allocation.
  const std::string text(512, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(SniffContentType(text));
}
BENCHMARK(BM_SniffText);

// The "%20" makes percent-decoding part of the cost. One Request serves all iterations, unlike in
// BM_ParseBrowserRequest, where building and freeing the Request is timed too.
void BM_ParseTarget(benchmark::State& state) {
  Request req;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseTarget("/4242/neki%20naslov?ref=home", req));
  }
}
BENCHMARK(BM_ParseTarget);

void BM_ParseBrowserRequest(benchmark::State& state) {
  // The limit of 1,052,672 bytes is far above the request's size, so the parse never ends in a
  // refusal for length.
  detail::RequestParser parser(1'048'576 + 4'096);
  for (auto _ : state) {
    Request req;
    parser.Reset(req);
    benchmark::DoNotOptimize(parser.ParseHeader(kBrowserRequest));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBrowserRequest.size()));
}
BENCHMARK(BM_ParseBrowserRequest);

// An upload in chunks of 1 KiB with an extension each, read out through a
// 4 KiB buffer as a handler reads it.
void BM_ParseChunkedBody(benchmark::State& state) {
  std::string request =
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: "400" announces the 1024 bytes that follow. The 64 chunks carry
  // 65,536 body bytes, so a 4096-byte buffer needs at least 16 ParseBody calls.
  for (int i = 0; i < 64; ++i)
    request += "400;n=" + std::to_string(i) + "\r\n" + std::string(1024, 'b') + "\r\n";
  request += "0\r\n\r\n";
  detail::RequestParser parser(1'048'576 + 4'096);
  char out[4096];
  for (auto _ : state) {
    Request req;
    parser.Reset(req);
    std::string_view rest = request;
    // ParseHeader sees the whole request but takes only the header; `length` is where the body
    // starts.
    rest.remove_prefix(parser.ParseHeader(rest).length);
    while (!parser.BodyDone()) {
      const auto r = parser.ParseBody(rest, out);
      if (!r) {
        state.SkipWithError("malformed");
        break;
      }
      // ParseBody keeps no input, so what it did not consume must be offered again on the next
      // call.
      rest.remove_prefix(r->consumed);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(request.size()));
}
BENCHMARK(BM_ParseChunkedBody);

// Accepts every byte and drops it, which leaves only the work of ServerResponse in the
// measurement.
class NullSink final : public detail::ResponseSink {
 public:
  base::Result<> Send(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
  bool BeforeHeader() override { return true; }
};

// A page written in small pieces, as a template engine writes it.
void BM_AnswerPage(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  NullSink sink;
  for (auto _ : state) {
    detail::ServerResponse response(sink, {.version = 11, .head = false, .keep_alive = true});
    (void)response.Write(kPageStart);
    // `n` is the page size so far, and each piece adds 16 bytes. For 1024 that makes 60 pieces
    // after the 75-byte start, 1035 bytes in all.
    for (std::size_t n = kPageStart.size(); n < size; n += 16)
      (void)response.Write("<li>article</li>");
    benchmark::DoNotOptimize(response.End());
  }
}
// The small page takes 60 piece writes and the large one 2044, so comparing them separates the
// cost per write from the fixed cost per answer.
BENCHMARK(BM_AnswerPage)->Arg(1024)->Arg(32 * 1024);

}  // namespace
}  // namespace http
