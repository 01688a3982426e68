// The calling thread's stack: how far down the engine's recursion (the
// escape analysis, rendering) may take it.
#pragma once

#include <cstdint>

namespace tmpl {

// Stack kept unused below the deepest nested call or block, for what runs
// beneath it: evaluating a pipeline, escaping and printing a value, and the
// writer taking the output (a socket write, a log line). A sanitizer's
// frames are several times larger; the site's pages and the engine's tests
// were seen to need less than 24 KiB of it under AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::uintptr_t kStackReserve = 96 * 1024;
#else
inline constexpr std::uintptr_t kStackReserve = 64 * 1024;
#endif

// Where nesting must stop on the calling thread: `kStackReserve` above the
// lowest address of its stack (stacks grow downward here), or 0 when the
// thread's stack bounds cannot be found. Looked up once per thread; later
// calls cost a thread-local read.
std::uintptr_t StackFloor();

// Where the calling function's frame lies, to compare with StackFloor: the
// stack pointer, on the thread's own stack even where a sanitizer keeps
// locals elsewhere. Read directly where that is one instruction, since the
// frame address would cost the caller a frame pointer.
[[gnu::always_inline]] inline std::uintptr_t StackHere() {
  std::uintptr_t sp = 0;
#if defined(__x86_64__)
  asm("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
  asm("mov %0, sp" : "=r"(sp));
#else
  sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
  return sp;
}

// The failure's text when nesting reaches the floor.
inline constexpr const char* kTooDeepForTheStack =
    "template calls and blocks nested too deep for the stack";

}  // namespace tmpl
