// Counts calls of the process's allocator while a window is open, so that a validator or a test
// can see whether a machine's Work allocates or frees.
//
// Without sanitizers the program that links this defines malloc, calloc, realloc, free and the aligned forms
// itself (they forward to the C library's own), which interposes them for every library it loads.
// Under AddressSanitizer, whose allocator already owns those names, its malloc and free hooks
// count instead.
#ifndef PELMOT_HOST_ALLOCATION_COUNTER_H
#define PELMOT_HOST_ALLOCATION_COUNTER_H

namespace pelmot {

// Opens the window; every allocator call until the window closes is counted.
void startCountingAllocations();
// Closes the window and returns the calls counted since it opened.
long stopCountingAllocations();

}  // namespace pelmot

#endif
