// WebProcess: the real `web` program, started for one end-to-end test.
//
// Each instance gets a temporary working folder with its own web/tpl and
// web/data, runs the binary there with standard output and standard error
// captured in files, and waits until 127.0.0.1:8080 accepts connections.
// Destruction kills the program (if it still runs) and removes the folder;
// the program also gets SIGKILL if the test program dies first.
//
//   auto web = e2e::WebProcess::Start({.files = {{"web/tpl/a.html", "..."}}});
//   ASSERT_TRUE(web) << web.error().message();
//
// The fixed port is shared by the whole machine: run these tests in a
// network namespace of their own (see e2e_main.cpp), one at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "tests/fixtures/raw_http.h"

namespace e2e {

inline constexpr int kWebPort = 8080;

class WebProcess {
 public:
  struct Options {
    // Files to create, by path relative to the working folder
    // ("web/tpl/home.html"). web/tpl and web/data are created empty when
    // no file lands in them, unless `bare` is set.
    std::map<std::string, std::string> files{};
    // Copy the site's own templates (the repository's web/tpl) first.
    bool site_templates = false;
    // Create no web/ folder at all.
    bool bare = false;
    // Extra environment entries, "NAME=value", over the test's own.
    std::vector<std::string> env{};
    // Run the program on one CPU only, so that it serves from one event
    // loop and every page runs on a handler's own thread.
    bool one_cpu = false;
    // Wait until the port accepts connections; when false, Start returns
    // at once (for a start that is expected to fail).
    bool wait_ready = true;
  };

  static base::Result<std::unique_ptr<WebProcess>> Start(Options options);

  WebProcess(const WebProcess&) = delete;
  WebProcess& operator=(const WebProcess&) = delete;
  ~WebProcess();

  // Waits up to `limit` for the program to end; its exit status, or a
  // failure when it is still running (or ended by a signal).
  base::Result<int> Wait(std::chrono::milliseconds limit);
  bool running();

  // What the program wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& dir() const { return dir_; }

 private:
  WebProcess() = default;

  std::string dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// True when something accepts TCP connections on 127.0.0.1:`port`.
bool PortAccepts(int port);

using Response = fixtures::rawhttp::Response;

// One request to the site, with Host and "Connection: close".
base::Result<Response> Fetch(std::string_view method, std::string_view target);

}  // namespace e2e
