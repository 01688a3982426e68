// TestServer: an http::Server on a free loopback port, serving on a
// thread of its own, for tests that talk to it over real sockets (see
// tests/fixtures/raw_http.h). Time-outs default to 2 s; `tune` may change
// any option before the server starts. The destructor closes the server
// and waits for all of its threads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "lib/http/server.h"
#include "tests/fixtures/raw_http.h"

namespace http {

class TestServer {
 public:
  explicit TestServer(Handler handler, void (*tune)(ServerOptions&) = nullptr) {
    ServerOptions options;
    options.address = "127.0.0.1:0";
    options.handler = std::move(handler);
    options.read_timeout = options.write_timeout = options.idle_timeout = std::chrono::seconds(2);
    if (tune) tune(options);
    server_ = std::make_unique<Server>(std::move(options));
    const auto listening = server_->Listen();
    EXPECT_TRUE(listening) << listening.error().message();
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }
  ~TestServer() {
    server_->Close();
    serving_.join();
    if (served_)
      ADD_FAILURE() << "Serve returned without a failure";
    else
      EXPECT_EQ(served_.error().message(), "http: Server closed");
    server_.reset();  // waits for the connection threads
  }

  int port() const { return server_->port(); }
  rawhttp::Client Connect() const {
    auto c = rawhttp::Client::Connect("127.0.0.1", port());
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }
  // Sends `request` on a new connection and reads one answer.
  rawhttp::Response Exchange(std::string_view request,
                             rawhttp::Method method = rawhttp::Method::kOther) const {
    auto r = rawhttp::Exchange("127.0.0.1", port(), request, method);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(rawhttp::Response{});
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread serving_;
  base::Result<> served_;
};

}  // namespace http
