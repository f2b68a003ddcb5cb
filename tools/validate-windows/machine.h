// One machine of a library, driven by table position as a host drives it: created, attached to
// the host objects of position.h, initialised, ticked with values, worked and deleted. Each call is
// named first by step(), which the program that includes this defines, so that a program can name
// the call a machine never returned from. pelmot-validate.exe's checks and the Windows test host
// stand on it.
#ifndef PELMOT_TOOLS_VALIDATE_WINDOWS_MACHINE_H
#define PELMOT_TOOLS_VALIDATE_WINDOWS_MACHINE_H

#include <algorithm>

#include "position.h"
#include "records.h"

namespace position {

const int kHeaderWords = 9;

// The call about to be made, in words.
void step(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

struct Machine {
    void* object = NULL;
    HostTiming timing = {0, 0, 44100, 5292};  // the machine's HostTiming, which it only reads
    HostTiming given = timing;                // what the host wrote into it
    Helper* helper = NULL;
};

inline void setTiming(Machine& m, int32_t samplesPerSecond, int32_t samplesPerTick) {
    m.given = {0, 0, samplesPerSecond, samplesPerTick};
    m.timing = m.given;
}

inline void attachTo(Machine& m) {
    setWordAt(m.object, kHostTimingWord, wordOf(&m.timing));
    setWordAt(m.object, kHostCallbacksWord, wordOf(&callbacks));
}

// False when CreateMachine returned null.
inline bool createMachine(const Library& library, Machine& m) {
    step("CreateMachine");
    m.object = create(library);
    if (m.object == NULL) return false;
    attachTo(m);
    return true;
}

inline void initMachine(Machine& m, Word argument = 0) {
    step("Init(%ld)", long(int32_t(argument)));
    callVoidAt(m.object, 1, argument);
    m.helper = callbacks.lastHelper;
}

inline void deleteMachine(Machine& m) {
    step("deleting the machine");
    destroy(m.object);
    m.object = NULL;
}

// Writes the values into the global value block, then calls Tick; `named` names the call in the
// steps, "Tick" if null.
inline void tickMachine(Machine& m, const Description& d, const std::vector<Word>& values, const char* named = NULL) {
    unsigned char* block = pointerAt<unsigned char>(m.object, kGlobalValuesWord);
    for (size_t i = 0; i < d.parameters.size(); ++i) {
        block[d.parameters[i].offset] = (unsigned char)(values[i] & 0xFF);
        if (d.parameters[i].width == 2) block[d.parameters[i].offset + 1] = (unsigned char)(values[i] >> 8);
    }
    step("%s", named != NULL ? named : "Tick");
    callVoidAt(m.object, 2);
}

inline std::vector<Word> defaults(const Description& d) {
    std::vector<Word> values;
    for (const Parameter& p : d.parameters) values.push_back(Word(p.defaultValue));
    return values;
}

inline void setAttributes(Machine& m, const Description& d, const std::vector<int32_t>& values,
                          const char* named = NULL) {
    for (size_t i = 0; i < d.attributes.size(); ++i)
        setWordAt(pointerAt<void>(m.object, kAttributeValuesWord), int(4 * i), Word(values[i]));
    step("%s", named != NULL ? named : "ApplyAttributes");
    callVoidAt(m.object, 7);
}

// Work outside the session, on a copy with room on both sides: those groups check other things,
// and a reach past a block is for the session's work-bounds to name.
inline bool work(Machine& m, float* frames, int32_t count, int32_t mode) {
    const int kRoom = 64;
    static float roomy[2 * 4096 + 2 * kRoom];
    step("Work(count %ld, mode %ld)", long(count), long(mode));
    const size_t samples = std::min<size_t>(2 * size_t(std::max<int32_t>(count, 0)), 2 * 4096);
    std::copy(frames, frames + samples, roomy + kRoom);
    const bool answer = callAt<bool>(m.object, 3, roomy + kRoom, count, mode);
    std::copy(roomy + kRoom, roomy + kRoom + samples, frames);
    return answer;
}

// A machine created, attached, initialised and given its defaults, as a host starts one; false
// when CreateMachine returned null.
inline bool startMachine(const Library& library, const Description& d, Machine& m) {
    if (!createMachine(library, m)) return false;
    initMachine(m);
    std::vector<int32_t> attributes;
    for (const Attribute& a : d.attributes) attributes.push_back(a.defaultValue);
    if (!d.attributes.empty()) setAttributes(m, d, attributes);
    return true;
}

inline bool overlaps(Word a, Word aSize, Word b, Word bSize) {
    return aSize > 0 && bSize > 0 && a < b + bSize && b < a + aSize;
}

// The header words and both value blocks, to see that an operation left them alone.
inline std::string snapshot(const Machine& m, const Description& d) {
    std::string bytes(static_cast<const char*>(m.object), 4 * kHeaderWords);
    if (d.globalSize > 0) bytes.append(pointerAt<const char>(m.object, kGlobalValuesWord), size_t(d.globalSize));
    if (!d.attributes.empty())
        bytes.append(pointerAt<const char>(m.object, kAttributeValuesWord), 4 * d.attributes.size());
    return bytes;
}

}  // namespace position

#endif
