// The preview in a real browser: headless Chromium, driven over its
// DevTools protocol on a pipe, keeps a page open while the test saves
// template files, and the page must follow by itself.
//
// Chromium is found as QB_CHROMIUM, or as chromium (or chromium-browser)
// on PATH; scripts/setup installs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tplcheck/json.h"
#include "cmd/tplcheck/serve_fixture.h"

namespace tplcheck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string FindChromium() {
  if (const char* set = std::getenv("QB_CHROMIUM"); set && *set) return set;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  for (std::string_view name : {"chromium", "chromium-browser"}) {
    std::size_t start = 0;
    while (start <= dirs.size()) {
      const std::size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string candidate = dirs.substr(start, end - start) + "/" + std::string(name);
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  return {};
}

const Json* Member(const Json& object, std::string_view key) {
  for (const auto& [k, v] : object.members)
    if (k == key) return &v;
  return nullptr;
}

// Headless Chromium with the DevTools protocol on fds 3 (commands in) and
// 4 (answers and events out), messages ending in a NUL byte.
class Chromium {
 public:
  static base::Result<std::unique_ptr<Chromium>> Start(const std::string& profile) {
    const std::string exe = FindChromium();
    if (exe.empty())
      return base::Fail("chromium is not on PATH (scripts/setup installs it; or set QB_CHROMIUM)");
    std::vector<std::string> args = {exe,
                                     "--headless=new",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + profile};
    // Chromium's sandbox does not start as root.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    int commands[2], answers[2];
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0)
      return base::Fail(std::string("pipe: ") + std::strerror(errno));
    auto child = testing::Child::Start(args, profile, {{commands[0], 3}, {answers[1], 4}});
    close(commands[0]);
    close(answers[1]);
    std::unique_ptr<Chromium> c(new Chromium(commands[1], answers[0]));
    if (!child) return std::unexpected(child.error());
    c->child_.emplace(std::move(*child));
    return c;
  }

  ~Chromium() {
    if (child_) {
      (void)Call("Browser.close", "{}", "", 5s);
      (void)child_->Wait(5s);  // killed with `child_` if it runs on
    }
    close(to_);
    close(from_);
  }

  // Sends a command (to the page of `session` when given) and returns its
  // "result", or the protocol's error.
  base::Result<Json> Call(std::string_view method, std::string_view params,
                          std::string_view session = "", std::chrono::milliseconds limit = 30s) {
    const int id = ++last_id_;
    std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) +
                      "\",\"params\":" + std::string(params);
    if (!session.empty()) msg += ",\"sessionId\":\"" + std::string(session) + "\"";
    msg += "}";
    msg += '\0';
    if (write(to_, msg.data(), msg.size()) != ssize_t(msg.size()))
      return base::Fail(std::string("writing to chromium: ") + std::strerror(errno));
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto next = Next(deadline);
      if (!next) return std::unexpected(next.error());
      const Json* got = Member(*next, "id");
      if (got == nullptr || got->text != std::to_string(id)) continue;  // an event
      if (const Json* error = Member(*next, "error"))
        return base::Fail(std::string(method) + ": " +
                          (Member(*error, "message") ? Member(*error, "message")->text : "error"));
      const Json* result = Member(*next, "result");
      return result ? *result : Json{};
    }
  }

  std::string Log() const { return child_->Stderr(); }

 private:
  Chromium(int to, int from) : to_(to), from_(from) {}

  // The next message, parsed.
  base::Result<Json> Next(Clock::time_point deadline) {
    for (;;) {
      const std::size_t nul = buf_.find('\0');
      if (nul != std::string::npos) {
        const std::string msg = buf_.substr(0, nul);
        buf_.erase(0, nul + 1);
        return ParseJson("chromium", msg);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return base::Fail("chromium did not answer in time");
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return base::Fail("chromium closed its pipe; its log:\n" + Log());
      buf_.append(chunk, std::size_t(n));
    }
  }

  std::optional<testing::Child> child_;
  int to_, from_;
  int last_id_ = 0;
  std::string buf_;
};

class PreviewInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testing::Child::Start(
        {testing::TplcheckPath(), "-C", site_.path(), "--serve", "127.0.0.1:0"}, site_.path());
    ASSERT_TRUE(c) << c.error().message();
    preview_.emplace(std::move(*c));
    const int port = preview_->WaitForAddress();
    ASSERT_NE(port, 0) << preview_->Stderr();
    url_ = "http://127.0.0.1:" + std::to_string(port) + "/";

    profile_ = site_.path() + "/.chromium";
    std::filesystem::create_directory(profile_);
    auto b = Chromium::Start(profile_);
    ASSERT_TRUE(b) << b.error().message();
    browser_ = std::move(*b);
    auto target = browser_->Call("Target.createTarget", "{\"url\":\"" + url_ + "\"}");
    ASSERT_TRUE(target) << target.error().message();
    const Json* id = Member(*target, "targetId");
    ASSERT_NE(id, nullptr);
    auto attached = browser_->Call("Target.attachToTarget",
                                   "{\"targetId\":\"" + id->text + "\",\"flatten\":true}");
    ASSERT_TRUE(attached) << attached.error().message();
    ASSERT_NE(Member(*attached, "sessionId"), nullptr);
    session_ = Member(*attached, "sessionId")->text;
  }

  // The text on screen now.
  std::string Text() {
    auto r = browser_->Call("Runtime.evaluate",
                            R"({"expression":"document.body ? document.body.innerText : ''",)"
                            R"("returnByValue":true})",
                            session_);
    if (!r) return "";
    const Json* result = Member(*r, "result");
    const Json* value = result ? Member(*result, "value") : nullptr;
    return value ? value->text : "";
  }

  // Waits for `text` on screen, without doing anything to the page, up to
  // a bound far above the second a reload takes; false if it never shows.
  bool Shows(std::string_view text) {
    for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(50ms))
      if (Text().find(text) != std::string::npos) return true;
    return false;
  }

  testing::SiteDir site_;
  std::optional<testing::Child> preview_;
  std::string url_, profile_, session_;
  std::unique_ptr<Chromium> browser_;
};

TEST_F(PreviewInBrowser, TheOpenPageFollowsEverySave) {
  ASSERT_TRUE(Shows("Današnje vijesti")) << Text();
  site_.Edit("web/tpl/home.html", "Današnje vijesti", "Vijesti nakon izmjene");
  EXPECT_TRUE(Shows("Vijesti nakon izmjene")) << Text();

  // A broken save shows the problems; mending it brings the page back.
  const std::string good = site_.Read("web/tpl/home.html");
  site_.Save("web/tpl/home.html", good + "<p>{{.x}\n");
  EXPECT_TRUE(Shows("cannot be shown")) << Text();
  EXPECT_TRUE(Shows("home.html:19:8: error: unexpected \"}\" in action")) << Text();
  site_.Save("web/tpl/home.html", good);
  EXPECT_TRUE(Shows("Vijesti nakon izmjene")) << Text();
}

}  // namespace
}  // namespace tplcheck
