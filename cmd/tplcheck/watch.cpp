#include "cmd/tplcheck/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tplcheck {

std::uint64_t Changes::Current() const {
  std::lock_guard lock(mu_);
  return count_;
}

void Changes::Bump() {
  {
    std::lock_guard lock(mu_);
    ++count_;
  }
  changed_.notify_all();
}

std::uint64_t Changes::WaitPast(std::uint64_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] { return count_ != seen || stopped_; });
  return count_;
}

void Changes::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  changed_.notify_all();
}

namespace {

constexpr std::uint32_t kEvents = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                  IN_ONLYDIR;

}  // namespace

base::Result<std::unique_ptr<Watcher>> Watcher::Start(std::vector<WatchedDir> dirs,
                                                      std::function<void()> on_change,
                                                      std::chrono::milliseconds quiet) {
  std::unique_ptr<Watcher> w(new Watcher());
  w->inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->inotify_ < 0) return base::Fail(std::string("inotify: ") + std::strerror(errno));
  w->stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->stop_ < 0) return base::Fail(std::string("eventfd: ") + std::strerror(errno));
  for (WatchedDir& d : dirs) w->entries_.push_back({std::move(d), -1});
  w->on_change_ = std::move(on_change);
  w->quiet_ = quiet;
  w->AddMissing(true);
  w->thread_ = std::thread([p = w.get()] { p->Run(); });
  return w;
}

Watcher::~Watcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (stop_ >= 0) close(stop_);
  if (inotify_ >= 0) close(inotify_);
}

bool Watcher::AddMissing(bool first) {
  bool added = false;
  for (Entry& e : entries_) {
    if (e.wd >= 0) continue;
    e.wd = inotify_add_watch(inotify_, e.what.dir.c_str(), kEvents);
    added = added || (e.wd >= 0 && !first);
  }
  return added;
}

// Reads the events at hand; true when one of them is a change.
bool Watcher::Read() {
  alignas(inotify_event) char buf[16384];
  bool changed = false;
  for (;;) {
    const ssize_t n = read(inotify_, buf, sizeof buf);
    if (n <= 0) return changed;  // EAGAIN: nothing more at hand
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      for (Entry& e : entries_) {
        if (e.wd != ev->wd) continue;
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          // The folder went: its files with it. Watched again when it is back.
          if (!(ev->mask & IN_IGNORED)) inotify_rm_watch(inotify_, e.wd);
          e.wd = -1;
          changed = true;
          continue;
        }
        const std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
        changed =
            changed || (e.what.name.empty() ? name.ends_with(e.what.suffix) : name == e.what.name);
      }
    }
  }
}

void Watcher::Run() {
  using namespace std::chrono;
  bool pending = false;
  for (;;) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    const int timeout = pending ? int(quiet_.count()) : 1000;
    const int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (n > 0 && fds[0].revents) {
      pending = Read() || pending;
      continue;
    }
    // Quiet for a while: the burst is over.
    pending = AddMissing(false) || pending;
    if (pending) {
      pending = false;
      on_change_();
    }
  }
}

}  // namespace tplcheck
