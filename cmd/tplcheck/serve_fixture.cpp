#include "cmd/tplcheck/serve_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tplcheck::testing {
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string TplcheckPath() { return QB_TPLCHECK_BINARY; }

SiteDir::SiteDir() {
  char tmpl[] = "/tmp/qb-tplcheck-serve-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error(std::strerror(errno));
  path_ = tmpl;
  fs::create_directories(path_ + "/web/data");
  fs::copy(QB_SOURCE_DIR "/web/tpl", path_ + "/web/tpl", fs::copy_options::recursive);
}

SiteDir::~SiteDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> SiteDir::dirs() const { return {path_ + "/web/tpl", path_ + "/web/data"}; }

std::string SiteDir::Read(std::string_view rel) const {
  return ReadAll(path_ + "/" + std::string(rel));
}

void SiteDir::Save(std::string_view rel, std::string_view text) const {
  const std::string path = path_ + "/" + std::string(rel);
  const std::string temp = path_ + "/.saving";
  std::ofstream(temp, std::ios::binary) << text;
  fs::rename(temp, path);
}

void SiteDir::Edit(std::string_view rel, std::string_view from, std::string_view to) const {
  std::string text = Read(rel);
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error(std::string(rel) + " lacks the text to edit");
  text.replace(at, from.size(), to);
  Save(rel, text);
}

base::Result<Child> Child::Start(const std::vector<std::string>& argv, const std::string& dir,
                                 const std::vector<Pass>& pass) {
  Child c;
  c.out_ = dir + "/.stdout";
  c.err_ = dir + "/.stderr";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<int> high(pass.size());  // made before the fork: the child must not allocate
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return base::Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // The test's own blocked signals must not reach the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Out of the way of the low numbers first, then onto them.
    for (std::size_t i = 0; i < pass.size(); ++i)
      high[i] = fcntl(pass[i].from, F_DUPFD_CLOEXEC, 64);
    const int o = open(c.out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(c.err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || null < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(null, 0);
    dup2(o, 1);
    dup2(e, 2);
    for (std::size_t i = 0; i < pass.size(); ++i)
      if (high[i] < 0 || dup2(high[i], pass[i].to) < 0) _exit(127);
    execv(args[0], args.data());
    _exit(127);
  }
  c.pid_ = pid;
  return c;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child::~Child() {
  if (pid_ > 0 && Running()) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

bool Child::Running() {
  if (status_) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
  status_ = st;
  return false;
}

base::Result<int> Child::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  if (!status_) return base::Fail("the program still runs");
  if (!WIFEXITED(*status_))
    return base::Fail("the program ended by signal " + std::to_string(WTERMSIG(*status_)));
  return WEXITSTATUS(*status_);
}

void Child::Signal(int sig) const { kill(pid_, sig); }
std::string Child::Stdout() const { return ReadAll(out_); }
std::string Child::Stderr() const { return ReadAll(err_); }

int Child::WaitForAddress(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    const std::string out = Stdout();
    const std::size_t at = out.find("http://");
    const std::size_t end = out.find("/ ", at);
    if (at != std::string::npos && end != std::string::npos) {
      const std::size_t colon = out.rfind(':', end);
      return std::atoi(out.c_str() + colon + 1);
    }
    if (!Running()) return 0;
  }
  return 0;
}

}  // namespace tplcheck::testing
