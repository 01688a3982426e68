// Fixtures for the preview's tests: a site folder of their own, and the
// tplcheck program running in it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace tplcheck::testing {

using namespace std::chrono_literals;

// A temporary folder with a copy of the site's web/tpl and an empty
// web/data, removed with the object.
class SiteDir {
 public:
  SiteDir();
  ~SiteDir();
  SiteDir(const SiteDir&) = delete;
  SiteDir& operator=(const SiteDir&) = delete;

  const std::string& path() const { return path_; }
  // The folder's web/tpl and web/data, as the program's directories.
  std::vector<std::string> dirs() const;
  std::string Read(std::string_view rel) const;
  // Saves `text` as the file `rel` the way editors do: written beside it,
  // then renamed over it.
  void Save(std::string_view rel, std::string_view text) const;
  // `rel` with its first `from` replaced by `to`, saved.
  void Edit(std::string_view rel, std::string_view from, std::string_view to) const;

 private:
  std::string path_;
};

// A program run with its standard output and error in files of its own
// folder; killed with the object if it still runs.
class Child {
 public:
  // Runs `argv` (argv[0] the program's path) in `dir`, with each
  // descriptor `from` of `pass` as descriptor `to` of the program.
  struct Pass {
    int from, to;
  };
  static base::Result<Child> Start(const std::vector<std::string>& argv, const std::string& dir,
                                   const std::vector<Pass>& pass = {});
  Child(Child&& other) noexcept;
  ~Child();

  bool Running();
  // The exit status once it has ended within `limit`; a failure when it
  // runs on or ended by a signal.
  base::Result<int> Wait(std::chrono::milliseconds limit);
  void Signal(int sig) const;
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits up to `limit` for standard output to hold "http://HOST:PORT/"
  // and returns the port; 0 when it did not.
  int WaitForAddress(std::chrono::milliseconds limit = 10s);

 private:
  Child() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_, err_;
};

// The tplcheck program of this build.
std::string TplcheckPath();

}  // namespace tplcheck::testing
