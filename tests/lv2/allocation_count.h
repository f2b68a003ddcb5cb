// Counts what operator new hands out while gCountAllocations is set: the test program replaces
// the global operator new, and a plug-in module loaded into it allocates through it as well.
#ifndef PELMOT_TESTS_LV2_ALLOCATION_COUNT_H
#define PELMOT_TESTS_LV2_ALLOCATION_COUNT_H

namespace pelmot::testing {

extern bool gCountAllocations;
extern long gAllocations;

}  // namespace pelmot::testing

#endif
