// Watching the template folders for saved changes, for the preview.
//
// Changes counts the saves seen so far; the preview's pages wait on it.
// Watcher turns inotify events under some folders into calls of a function,
// one per burst of events (an editor's save is often several).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/error.h"

namespace tplcheck {

// A count of changes that threads can wait on. All calls may run on any
// threads at once.
class Changes {
 public:
  std::uint64_t Current() const;
  // Counts one more change and wakes every waiter.
  void Bump();
  // Waits until the count differs from `seen`, `limit` has passed or Stop
  // was called; returns the count then.
  std::uint64_t WaitPast(std::uint64_t seen, std::chrono::milliseconds limit) const;
  // Ends every wait, now and later.
  void Stop();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::uint64_t count_ = 0;
  bool stopped_ = false;
};

// What a Watcher watches: the entries of `dir` whose names end in `suffix`
// (or are exactly `name`, when that is given), and `dir` itself being
// removed, renamed or made.
struct WatchedDir {
  std::string dir;
  std::string suffix;
  std::string name;
};

// A thread that reads inotify events of the watched folders and calls
// `on_change` on that thread, once for each burst of events that touch a
// watched name (creation, a write that ends, removal, renaming, a change
// of permissions), when no further event has come for `quiet`. A folder
// that is missing, or removed while watched, is looked for again every
// second, and its coming back counts as a change. The destructor stops the
// thread.
class Watcher {
 public:
  static base::Result<std::unique_ptr<Watcher>> Start(
      std::vector<WatchedDir> dirs, std::function<void()> on_change,
      std::chrono::milliseconds quiet = std::chrono::milliseconds(50));
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  Watcher() = default;
  void Run();
  // Adds a watch to every folder that has none; true when one was added
  // to a folder that had lost its watch or never had one.
  bool AddMissing(bool first);
  bool Read();

  struct Entry {
    WatchedDir what;
    int wd = -1;
  };
  std::vector<Entry> entries_;
  std::function<void()> on_change_;
  std::chrono::milliseconds quiet_{};
  int inotify_ = -1;
  int stop_ = -1;  // an eventfd that the destructor signals
  std::thread thread_;
};

}  // namespace tplcheck
