#include "internal/server/templates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/base/fd.h"
#include "lib/router/path.h"

namespace server {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// The names in `dir` except "." and "..", sorted by bytes; empty when the
// directory cannot be opened, read, or one of its entries examined.
std::vector<std::string> listDir(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) return {};
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each turn because lstat below may have left it set.
    errno = 0;
    const dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return {};
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Only success matters, not the contents of `st`. Since lstat does not follow links, a
    // dangling link stays listed and becomes a problem when it is read.
    if (lstat((dir + "/" + std::string(name)).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      return {};
    }
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool isTemplateName(std::string_view name) { return name.ends_with(".html"); }

// The whole content of the file at `path`, links followed.
base::Result<std::string> readFile(const std::string& path) {
  const auto failed = [&path](std::string_view what) {
    return std::unexpected(base::Error::At(base::ErrorCode::kIO, "", {path},
                                           std::string(what) + std::strerror(errno)));
  };
  const base::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failed("cannot be opened: ");
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("cannot be read: ");
    if (n == 0) break;
    text.append(buf, std::size_t(n));
  }
  return text;
}

std::string_view baseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class StdoutWriter final : public base::Writer {
 public:
  base::Result<> Write(std::string_view data) override {
    // Flushing each line makes a buffered write failure show up here.
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0)
      return base::Fail(base::ErrorCode::kIO, "write to standard output failed");
    return {};
  }
};

}  // namespace

std::vector<std::string> findTemplateFiles(std::span<const std::string> dirs) {
  std::vector<std::string> files;
  for (const std::string& dir : dirs)
    for (const std::string& name : listDir(dir))
      if (isTemplateName(name)) files.push_back(router::Clean(dir + "/" + name));
  return files;
}

TemplateLoad loadTemplateFiles(std::span<const std::string> dirs, base::Writer& found,
                               AfterFailure after_failure) {
  TemplateLoad load;
  load.files = findTemplateFiles(dirs);
  for (const std::string& path : load.files) (void)found.Write("Template found:  " + path + "\n");
  if (load.files.empty()) return load;

  auto set = std::make_unique<tmpl::Set>();
  for (const std::string& path : load.files) {
    if (!load.problems.empty() && after_failure == AfterFailure::kStop) break;
    auto text = readFile(path);
    if (!text) {
      load.problems.push_back(text.error());
      continue;
    }
    auto added = set->AddFile(path, baseName(path), *text, &load.dropped);
    if (!added) load.problems.push_back(added.error());
  }
  if (load.problems.empty()) load.set = std::move(set);
  return load;
}

std::unique_ptr<const tmpl::Set> loadTemplates(std::span<const std::string> dirs,
                                               base::Writer& out) {
  return std::move(loadTemplateFiles(dirs, out, AfterFailure::kStop).set);
}

std::unique_ptr<const tmpl::Set> getTemplates() {
  StdoutWriter out;
  return loadTemplates(templateDirs, out);
}

base::Result<> render(const tmpl::Set* set, base::Writer& out, std::string_view name,
                      const tmpl::Value& data) {
  if (set == nullptr) return std::unexpected(tmpl::UndefinedError(name));
  return set->Execute(out, name, data);
}

}  // namespace server
