// Apart from the tests, so that no call site sees the replacement inlined.
#include "allocation_count.h"

#include <cstdlib>
#include <new>

namespace pelmot::testing {

bool gCountAllocations = false;
long gAllocations = 0;

}  // namespace pelmot::testing

void* operator new(std::size_t size) {
    if (pelmot::testing::gCountAllocations) ++pelmot::testing::gAllocations;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
