#include "lib/template/stack.h"

#include <pthread.h>

namespace tmpl {
namespace {

std::uintptr_t FindStackFloor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  const int err = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  return err == 0 ? reinterpret_cast<std::uintptr_t>(low) + kStackReserve : 0;
}

}  // namespace

std::uintptr_t StackFloor() {
  thread_local const std::uintptr_t floor = FindStackFloor();
  return floor;
}

}  // namespace tmpl
