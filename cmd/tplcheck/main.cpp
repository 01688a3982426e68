// tplcheck: checks the site's template files as start-up loads them,
// renders one page with sample data, or serves both pages as a live
// preview. Run it from the folder that holds web/tpl and web/data, as the
// program itself runs, or give that folder.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tplcheck/check.h"
#include "cmd/tplcheck/serve.h"
#include "internal/server/page_data.h"
#include "internal/server/templates.h"

namespace {

using server::kArticlePage;
using server::kHomePage;

std::string UsageText() {
  return fmt::format(
      "usage: tplcheck [-C FOLDER] [FOLDER]\n"
      "       tplcheck [-C FOLDER] --render {}|{} [DATA.json]\n"
      "       tplcheck [-C FOLDER] --serve [HOST:PORT] [--data DATA.json]\n",
      kHomePage, kArticlePage);
}

std::string HelpText() {
  return fmt::format(
      "Checks the site's templates in FOLDER/web/tpl and FOLDER/web/data (FOLDER is\n"
      "the current folder when not given) as the program loads them at start-up,\n"
      "and tells every problem, one line each, file and position first: a file that\n"
      "cannot be read or parsed (start-up stops at the first), a definition that a\n"
      "later file drops, and for the pages \"{}\" and \"{}\" whether\n"
      "they are defined, can be escaped and render with the demo's articles.\n"
      "\n"
      "  -C FOLDER        look for web/tpl and web/data in FOLDER\n"
      "  --render NAME    write the page NAME to standard output, rendered with the\n"
      "                   page data of DATA.json (see docs/templates.md), or with the\n"
      "                   demo's articles when no file is given\n"
      "  --serve [HOST:PORT]\n"
      "                   serve both pages on HOST:PORT (127.0.0.1:8081 when not\n"
      "                   given) as the site would, with the demo's articles or the\n"
      "                   page data of --data, reading the templates for every\n"
      "                   request; an open page reloads itself when a template\n"
      "                   file (or the data file) is saved. Ctrl-C stops it.\n"
      "  --data DATA.json the page data for --serve, in either form --render reads\n"
      "  -h, --help       this text\n"
      "\n"
      "Exit status: 0 when the program would load the templates and both pages\n"
      "render (or the page rendered, or the preview was stopped), 1 when not (or\n"
      "the preview cannot listen), 2 for a wrong command line.\n",
      kHomePage, kArticlePage);
}

void Put(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

// Borrows the stream and does not close it. The stream may buffer, so success here does not mean
// the bytes have arrived; main flushes standard output for that reason.
class FileWriter final : public base::Writer {
 public:
  explicit FileWriter(std::FILE* f) : f_(f) {}
  base::Result<> Write(std::string_view data) override {
    if (std::fwrite(data.data(), 1, data.size(), f_) != data.size())
      return base::Fail("write failed");
    return {};
  }

 private:
  std::FILE* f_;
};

int Usage(std::string_view problem) {
  if (!problem.empty()) Put(stderr, "tplcheck: " + std::string(problem) + "\n");
  Put(stderr, UsageText());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  std::string render;
  bool rendering = false;
  bool serving = false;
  std::string address(tplcheck::kDefaultServeAddress);
  std::string serve_data;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Put(stdout, UsageText() + "\n" + HelpText());
      return 0;
    }
    if (arg == "--serve") {
      serving = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') address = argv[++i];
      if (!tplcheck::IsHostPort(address))
        return Usage("--serve takes HOST:PORT, such as 127.0.0.1:8081, not \"" + address + "\"");
    } else if (arg == "--data") {
      if (i + 1 == argc) return Usage("--data needs a value");
      serve_data = argv[++i];
    } else if (arg == "-C" || arg == "--render") {
      if (i + 1 == argc) return Usage(std::string(arg) + " needs a value");
      (arg == "-C" ? folder : render) = argv[++i];
      rendering = rendering || arg == "--render";
    } else if (arg == "--") {
      for (++i; i < argc; ++i) operands.emplace_back(argv[i]);
    } else if (arg.starts_with("-") && arg != "-") {
      return Usage("unknown option " + std::string(arg));
    } else {
      operands.emplace_back(arg);
    }
  }

  std::string data_file;
  if (serving && rendering) return Usage("--serve and --render go separately");
  if (!serve_data.empty() && !serving) return Usage("--data goes with --serve");
  if (serving) {
    if (!operands.empty()) return Usage("--serve takes no folder; give it with -C");
  } else if (rendering) {
    if (render != kHomePage && render != kArticlePage)
      return Usage(
          fmt::format("--render takes {} or {}, not \"{}\"", kHomePage, kArticlePage, render));
    if (operands.size() > 1) return Usage("--render takes at most one data file");
    if (!operands.empty()) data_file = operands[0];
  } else {
    if (operands.size() > 1) return Usage("one folder at most");
    if (!operands.empty()) {
      if (!folder.empty()) return Usage("give the folder once, with -C or as FOLDER");
      folder = operands[0];
    }
  }

  // The program's own directories, under FOLDER when one is given.
  std::vector<std::string> dirs;
  for (const std::string& d : server::templateDirs)
    dirs.push_back(folder.empty() ? d : folder + "/" + d);

  FileWriter out(stdout), err(stderr);
  int status = 0;
  if (serving) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the address, as soon as it is known
    status = tplcheck::Serve({address, dirs, serve_data}, out, err);
  } else if (rendering) {
    status = tplcheck::RenderPage(dirs, render, data_file, out, err);
  } else {
    status = tplcheck::CheckTemplates(dirs, err, out) ? 0 : 1;
  }
  if (std::fflush(stdout) != 0) {
    std::perror("tplcheck: standard output");
    return 1;
  }
  return status;
}
