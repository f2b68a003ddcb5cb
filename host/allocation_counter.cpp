/*
 * Counts allocator calls through one function, note, which adds to a shared count only while the
 * window between the start and stop calls is open. The build decides who calls note: replacements
 * for the malloc family, or hooks run by AddressSanitizer.
 */
#include "allocation_counter.h"

#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define PELMOT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELMOT_ASAN 1
#endif
#endif

namespace {

// For single-threaded programs; volatile keeps the compiler from moving the counting across the
// calls it brackets.
volatile bool counting = false;
volatile long counted = 0;

inline void note() {
    if (counting) counted = counted + 1;
}

}  // namespace

#if defined(PELMOT_ASAN)

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*allocated)(const volatile void*, size_t),
                                                         void (*freed)(const volatile void*));

namespace {
void allocatedHook(const volatile void*, size_t) { note(); }
void freedHook(const volatile void*) { note(); }
// Initialising this constant installs the hooks, before main can open a window.
const bool hooksInstalled = __sanitizer_install_malloc_and_free_hooks(allocatedHook, freedHook) != 0;
}  // namespace

#else

// The C library's own allocator under its internal names.
extern "C" {
// The replacements forward to these names, since calling malloc from within malloc would recurse
// without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void __libc_free(void* memory);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) noexcept {
    note();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
    note();
    return __libc_calloc(count, size);
}

void* realloc(void* memory, size_t size) noexcept {
    note();
    return __libc_realloc(memory, size);
}

// Freeing null counts too, since note runs before any look at the argument.
void free(void* memory) noexcept {
    note();
    __libc_free(memory);
}

void* memalign(size_t alignment, size_t size) noexcept {
    note();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
    note();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** memory, size_t alignment, size_t size) noexcept {
    note();
    // A multiple of the pointer size can still be refused: 24 & 23 is 16, so 24 gives EINVAL,
    // though the call is already counted.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* result = __libc_memalign(alignment, size);
    if (result == nullptr) return ENOMEM;
    *memory = result;
    return 0;
}
}

#endif

namespace pelmot {

// Clears the count before opening, so a second start drops what was counted so far.
void startCountingAllocations() {
    counted = 0;
    counting = true;
}

long stopCountingAllocations() {
    counting = false;
    return counted;
}

}  // namespace pelmot
