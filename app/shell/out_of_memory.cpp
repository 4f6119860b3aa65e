// The program's allocation functions: a failed allocation reports its size on one line and
// aborts, rather than unwinding through code that was never meant to see it.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "app/shell/fatal.hpp"

namespace {

[[noreturn]] void out_of_memory(std::size_t size) {
  // No allocation here: the report must work when memory has run out.
  std::fprintf(stderr, "memory allocation of %zu bytes failed\n", size);
  std::fflush(stderr);
  std::abort();
}

void* allocate(std::size_t size, std::size_t align) {
  if (size == 0) size = 1;
  for (;;) {
    void* p = align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__
                  ? std::malloc(size)
                  : std::aligned_alloc(align, (size + align - 1) / align * align);
    if (p) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) out_of_memory(size);
    h();
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, 0);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace qv::shell {
// Linking this file is what installs the handler; the function keeps the object file in.
void install_out_of_memory_handler() {}
}  // namespace qv::shell
