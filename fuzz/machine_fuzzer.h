// What the shared fuzz driver (machine_fuzzer.cpp) needs to know of one machine library.
#ifndef PELMOT_FUZZ_MACHINE_FUZZER_H
#define PELMOT_FUZZ_MACHINE_FUZZER_H

#include <cstddef>

namespace pelmot::fuzz {

struct FuzzTarget {
    const char* library;  // path of the built plug-in
    // Size of the library's value-text buffer, terminating zero included: every text FormatValue
    // returns must end inside it.
    size_t valueTextBuffer;
    // Finite input samples up to this magnitude must give finite output while every parameter
    // stays in range; a larger one may overflow the machine's own arithmetic, so the output is
    // no longer judged for the rest of the machine's life.
    float finiteInputBound;
    // Whether the machine reads the buffer as input only when the mode's input bit is set; if
    // so, a block without that bit must come out finite whatever the buffer held.
    bool inputOnlyWithInputBit;
};

extern const FuzzTarget kTarget;

}  // namespace pelmot::fuzz

#endif
