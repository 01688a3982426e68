// The live preview, `tplcheck --serve`: the site's two pages served from
// sample data, with the templates read afresh for every request and the
// open page reloaded when a template file is saved.
//
// A page is rendered as the site renders it (same loader, engine and page
// data) and answered the same way, followed by the reload script
// (reload_script.h). A page whose templates do not load or render gets a
// 500 page that lists the problems (error_page.h), which go to the terminal
// too, once per change of the files.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tplcheck/check.h"
#include "cmd/tplcheck/preview_data.h"
#include "cmd/tplcheck/watch.h"
#include "lib/base/writer.h"
#include "lib/http/answer.h"
#include "lib/http/request.h"
#include "lib/router/router.h"

namespace tplcheck {

inline constexpr std::string_view kDefaultServeAddress = "127.0.0.1:8081";

// True for "host:port": a host name or IPv4 address, or an IPv6 address in
// brackets, then a port of 0 to 65535 (0 picks a free one).
bool IsHostPort(std::string_view address);

// The pages and the reload endpoint. Handlers run on many threads at once.
class Preview {
 public:
  // `dirs` are the template folders; the pages' data comes from the page
  // data file `data_file`, or the demo's articles when it is empty;
  // problems and check results go to `log`, which must outlive this.
  Preview(std::vector<std::string> dirs, std::string data_file, base::Writer& log);

  // "/" and "/{id:[0-9]+}/{slug}" as the site routes them, and kChangesPath.
  // The router refers to this object, which must outlive it.
  router::Router Routes();

  // Tells the files changed: wakes the pages' scripts and checks the
  // templates as tplcheck does, writing the result to the log.
  void Changed();
  // Checks and logs without counting a change, as at start-up.
  void Check();
  // Ends every wait of a script at once (for shutting down).
  void Stop() { changes_.Stop(); }

  // The state that a page made now carries: the preview's start and the
  // count of changes.
  std::string State(std::uint64_t count) const;

 private:
  void Page(http::Answer& w, std::string_view page, const http::Request& req);
  void WaitForChange(http::Answer& w, const http::Request& req);
  // Writes the lines of `problems` (then `summary`, when there is one) not
  // yet written for `count` to the log.
  void Report(std::uint64_t count, std::span<const Problem> problems,
              const std::optional<std::string>& summary = std::nullopt);

  const std::vector<std::string> dirs_;
  const std::string data_file_;
  const PreviewSource source_;
  const std::string start_;
  Changes changes_;

  std::mutex log_mu_;
  base::Writer& log_;
  std::uint64_t logged_count_ = 0;
  std::set<std::string> logged_;  // the lines written for `logged_count_`
};

struct ServeOptions {
  std::string address{kDefaultServeAddress};
  std::vector<std::string> dirs;  // the template folders, in load order
  std::string data_file;          // empty for the demo's articles
};

// Serves the preview until SIGINT or SIGTERM (exit status 0), or until the
// address cannot be listened on or serving fails (one line to `err`, 1).
// The address it serves goes to `out`; problems and checks to `err`.
int Serve(const ServeOptions& options, base::Writer& out, base::Writer& err);

}  // namespace tplcheck
