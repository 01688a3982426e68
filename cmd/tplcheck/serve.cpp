#include "cmd/tplcheck/serve.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "cmd/tplcheck/check.h"
#include "cmd/tplcheck/error_page.h"
#include "cmd/tplcheck/reload_script.h"
#include "cmd/tplcheck/sample_data.h"
#include "internal/server/page_data.h"
#include "internal/server/server.h"
#include "internal/server/templates.h"
#include "lib/http/answers.h"
#include "lib/http/server.h"
#include "lib/sql/sql.h"

namespace tplcheck {
namespace {

using namespace std::chrono_literals;

// How long a script's question waits for a change before the answer "no
// change"; well within the server's write time-out.
constexpr auto kChangeWait = 10s;

class NullWriter final : public base::Writer {
 public:
  base::Result<> Write(std::string_view) override { return {}; }
};

// The value of `key` in a query "a=1&b=2", as sent.
std::string_view QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=')
      return pair.substr(key.size() + 1);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
  }
  return {};
}

bool IsHost(std::string_view host) {
  if (host.starts_with('[')) return host.size() > 2 && host.ends_with(']');
  return !host.empty() && host.find_first_of(":[]/ ") == std::string_view::npos;
}

}  // namespace

bool IsHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || !IsHost(address.substr(0, colon))) return false;
  const std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return !port.empty() && port.size() <= 5 && ec == std::errc() &&
         ptr == port.data() + port.size() && value <= 65535;
}

Preview::Preview(std::vector<std::string> dirs, std::string data_file, base::Writer& log)
    : dirs_(std::move(dirs)),
      data_file_(std::move(data_file)),
      source_(data_file_.empty() ? DemoSource() : FileSource(data_file_)),
      start_(std::to_string(std::chrono::system_clock::now().time_since_epoch() /
                            std::chrono::microseconds(1))),
      log_(log) {}

std::string Preview::State(std::uint64_t count) const {
  return start_ + "." + std::to_string(count);
}

router::Router Preview::Routes() {
  router::Router r;
  const auto add = [&r](std::string_view path, http::Handler h) {
    if (auto added = r.Handle(path, std::move(h)); !added)
      throw std::logic_error(added.error().message());
  };
  add("/", [this](http::Answer& w, http::Request& req) { Page(w, kHomePage, req); });
  add("/{id:[0-9]+}/{slug}",
      [this](http::Answer& w, http::Request& req) { Page(w, kArticlePage, req); });
  add(kChangesPath, [this](http::Answer& w, http::Request& req) { WaitForChange(w, req); });
  return r;
}

void Preview::Page(http::Answer& w, std::string_view page, const http::Request& req) {
  // The count before the files are read: a change while they are read
  // makes the page's script reload it at once.
  const std::uint64_t count = changes_.Current();
  std::vector<Problem> problems;
  base::StringWriter body;

  auto data = source_();
  if (!data) {
    problems.push_back({data.error(), "error", "tplcheck"});
  } else {
    tmpl::Value values;  // views of `data` and `title`
    std::string title;
    if (page == kHomePage) {
      values = server::homePageData(data->home_title, data->home);
    } else {
      const auto id = req.route_vars.find("id");
      const auto slug = req.route_vars.find("slug");
      const model::DisplayArticle* article =
          data->Find(server::parseArticleID(id == req.route_vars.end() ? "" : id->second),
                     slug == req.route_vars.end() ? "" : slug->second);
      // As the site answers an article it does not have, templates aside.
      if (article == nullptr) return http::WriteError(w, 404, sql::NoRowsError().message());
      title = data->article_title ? *data->article_title : std::string(article->Title);
      values = server::articlePageData(title, *article);
    }
    NullWriter found;
    const server::TemplateLoad load =
        server::loadTemplateFiles(dirs_, found, server::AfterFailure::kStop);
    base::Result<> rendered = std::unexpected(tmpl::UndefinedError(page));
    if (load.set) rendered = load.set->Execute(body, page, values);
    if (!rendered) {
      problems = CheckTemplateFiles(dirs_).problems;
      Problem own{rendered.error(), "error", Where(dirs_)};
      // Unless the check met this failure too (with its own data), or the
      // files were mended since.
      if (problems.empty() ||
          (load.set && std::find(problems.begin(), problems.end(), own) == problems.end()))
        problems.push_back(std::move(own));
    }
  }

  const std::string script = ReloadScript(State(count));
  if (problems.empty()) {
    if (w.Write(body.str())) (void)w.Write(script);
    return;
  }
  Report(count, problems);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.SetStatus(500);
  if (WriteErrorPage(w, page, problems)) (void)w.Write(script);
}

void Preview::WaitForChange(http::Answer& w, const http::Request& req) {
  const std::string_view since = QueryValue(req.raw_query, "since");
  std::uint64_t count = changes_.Current();
  if (State(count) == since) count = changes_.WaitPast(count, kChangeWait);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  (void)w.Write(State(count));
}

void Preview::Check() {
  const TemplateCheck check = CheckTemplateFiles(dirs_);
  Report(changes_.Current(), check.problems, check.summary);
}

void Preview::Changed() {
  changes_.Bump();
  Check();
}

void Preview::Report(std::uint64_t count, std::span<const Problem> problems,
                     const std::optional<std::string>& summary) {
  std::vector<std::string> lines;
  for (const Problem& p : problems) lines.push_back(ProblemLine(p));
  if (summary) lines.push_back(*summary + "\n");
  std::lock_guard lock(log_mu_);
  if (count != logged_count_) {
    logged_count_ = count;
    logged_.clear();
  }
  for (const std::string& line : lines)
    if (logged_.insert(line).second) (void)log_.Write(line);
}

int Serve(const ServeOptions& options, base::Writer& out, base::Writer& err) {
  // Ctrl-C and SIGTERM are taken by one thread of ours; every thread
  // started from here on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Preview preview(options.dirs, options.data_file, err);
  const router::Router routes = preview.Routes();
  http::Server srv({
      .address = options.address,
      .handler = {},
      .dispatch = [&routes](http::Answer& w, http::Request& req) { return routes.Match(w, req); },
      .write_timeout = kChangeWait + 20s,
      .loop_threads = 2,
  });
  if (auto listening = srv.Listen(); !listening) {
    (void)err.Write("tplcheck: " + listening.error().message() + "\n");
    return 1;
  }

  std::vector<WatchedDir> watched;
  for (const std::string& d : options.dirs) watched.push_back({d, ".html", ""});
  if (!options.data_file.empty()) {
    const std::size_t slash = options.data_file.rfind('/');
    watched.push_back({slash == std::string::npos ? "." : options.data_file.substr(0, slash + 1),
                       "", options.data_file.substr(slash + 1)});
  }
  auto watcher = Watcher::Start(std::move(watched), [&preview] { preview.Changed(); });
  if (!watcher) {
    (void)err.Write("tplcheck: " + watcher.error().message() + "\n");
    return 1;
  }

  const std::string host = options.address.substr(0, options.address.rfind(':'));
  (void)out.Write(fmt::format("tplcheck: previewing {} at http://{}:{}/ (Ctrl-C stops)\n",
                              Where(options.dirs), host, srv.port()));
  preview.Check();

  std::atomic<bool> signalled = false;
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    signalled = true;
    preview.Stop();
    srv.Close();
  });
  const base::Result<> served = srv.Serve();
  if (!signalled) pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  if (signalled) return 0;
  (void)err.Write(
      "tplcheck: " + (served ? std::string("server stopped") : served.error().message()) + "\n");
  return 1;
}

}  // namespace tplcheck
