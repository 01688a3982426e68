#include "tests/e2e/web_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that can't be opened gives an empty string, the same as a program that wrote nothing.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The test's environment with `extra` entries put over it.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool replaced = false;
    for (const auto& x : extra) {
      // The name keeps its '=', so an extra "PATH=/x" drops "PATH=/bin" but leaves "PATHEXT=y"
      // alone.
      auto name = x.substr(0, x.find('=') + 1);
      if (entry.starts_with(name)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

bool PortAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

base::Result<std::unique_ptr<WebProcess>> WebProcess::Start(Options options) {
  if (options.wait_ready && PortAccepts(kWebPort))
    return base::Fail(
        "127.0.0.1:8080 is already taken by another program; run the end-to-end "
        "tests in a network namespace of their own (as root they do so themselves)");

  std::unique_ptr<WebProcess> p(new WebProcess);
  char tmpl[] = "/tmp/qb-e2e-web-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return base::Fail(std::string("mkdtemp: ") + std::strerror(errno));
  p->dir_ = tmpl;

  std::error_code ec;
  if (!options.bare) {
    fs::create_directories(p->dir_ + "/web/tpl", ec);
    fs::create_directories(p->dir_ + "/web/data", ec);
  }
  if (options.site_templates) {
    fs::copy(QB_SOURCE_DIR "/web/tpl", p->dir_ + "/web/tpl", fs::copy_options::recursive, ec);
    if (ec) return base::Fail("copying the site templates: " + ec.message());
  }
  for (const auto& [rel, text] : options.files) {
    fs::path path = fs::path(p->dir_) / rel;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream(path, std::ios::binary) << text;
  }

  std::vector<std::string> env = childEnv(options.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = p->dir_ + "/stdout", err = p->dir_ + "/stderr";
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) return base::Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || null < 0 || chdir(p->dir_.c_str()) != 0) _exit(127);
    if (options.one_cpu) {
      cpu_set_t cpus;
      if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) _exit(127);
      int first = 0;
      while (!CPU_ISSET(first, &cpus)) ++first;
      CPU_ZERO(&cpus);
      CPU_SET(first, &cpus);
      if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(127);
    }
    dup2(null, 0);
    dup2(o, 1);
    dup2(e, 2);
    char* argv[] = {const_cast<char*>(QB_WEB_BINARY), nullptr};
    execve(QB_WEB_BINARY, argv, envp.data());
    _exit(127);
  }
  p->pid_ = pid;

  if (!options.wait_ready) return p;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    if (!p->running())
      return base::Fail("web ended before it listened; its standard error:\n" + p->Stderr());
    if (PortAccepts(kWebPort)) return p;
  }
  return base::Fail("web did not listen on 127.0.0.1:8080 within 10 s");
}

bool WebProcess::running() {
  if (status_) return false;
  int st = 0;
  // A successful waitpid reaps the child, and its pid may then be reused; the stored status
  // prevents a second wait or a kill on it.
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

// Even a zero limit polls once. An exit code of 3 arrives as raw status 768, from which
// WEXITSTATUS takes 3.
base::Result<int> WebProcess::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  if (!status_) return base::Fail("web is still running");
  if (!WIFEXITED(*status_))
    return base::Fail("web ended by signal " + std::to_string(WTERMSIG(*status_)));
  return WEXITSTATUS(*status_);
}

WebProcess::~WebProcess() {
  if (pid_ > 0 && running()) {
    kill(pid_, SIGKILL);
    int st = 0;
    // Blocks until the killed child is gone, so no zombie stays and nothing writes to the folder
    // during its removal.
    waitpid(pid_, &st, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

base::Result<Response> Fetch(std::string_view method, std::string_view target) {
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n";
  return fixtures::rawhttp::Exchange(
      "127.0.0.1", kWebPort, request,
      method == "HEAD" ? fixtures::rawhttp::Method::kHead : fixtures::rawhttp::Method::kOther);
}

std::string WebProcess::Stdout() const { return readAll(dir_ + "/stdout"); }
std::string WebProcess::Stderr() const { return readAll(dir_ + "/stderr"); }

}  // namespace e2e
