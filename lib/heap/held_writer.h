// HeldWriter: output kept back, to be written on later as it was given.
//
//   heap::Arena memory;
//   heap::HeldWriter page(memory);
//   render(page, ...);                   // nothing goes out yet
//   if (ok) (void)page.WriteTo(answer);  // the same pieces, in order
//
// Each Write is kept as a piece of its own, so that the writer it is
// written on later sees exactly the calls it would have seen (a chunked
// answer frames each piece as it comes). The bytes live in the arena.
#pragma once

#include <memory_resource>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/writer.h"
#include "lib/heap/arena.h"

namespace heap {

class HeldWriter final : public base::Writer {
 public:
  explicit HeldWriter(Arena& memory) : memory_(memory), pieces_(&memory) {}

  // Keeps a copy of `data`; never fails.
  base::Result<> Write(std::string_view data) override {
    pieces_.push_back(memory_.Copy(data));
    return {};
  }

  // Writes the pieces kept to `out`, one Write each, in order, up to the
  // first that fails; that failure is returned.
  base::Result<> WriteTo(base::Writer& out) const {
    for (std::string_view piece : pieces_) {
      if (auto written = out.Write(piece); !written) return written;
    }
    return {};
  }

 private:
  Arena& memory_;
  std::pmr::vector<std::string_view> pieces_;
};

}  // namespace heap
