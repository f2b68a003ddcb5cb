// The built "pelmot Tarvel" on the host stand-in, with its fields read through the class layout.
#ifndef PELMOT_TESTS_DELAY_TARVEL_H
#define PELMOT_TESTS_DELAY_TARVEL_H

#include <cstring>
#include <memory>
#include <vector>

#include "delay/delay_machine.h"
#include "host/machine.h"
#include "tests/plugins.h"

namespace pelmot::testing {

// Parameter indexes as the host knows them: positions in the description.
enum TarvelParameter {
    kPreLevel, kLengthL, kLengthR, kLengthUnit, kFeedBack, kLpf, kHpf, kDryLevel, kWetLevel
};

// The shipped library, or in the one-path test programs the library built for that path.
inline std::shared_ptr<Library> tarvelLibrary() {
#if defined(PELMOT_TARVEL_LIBRARY)
    static std::shared_ptr<Library> library = Library::open(PELMOT_TARVEL_LIBRARY);
#else
    static std::shared_ptr<Library> library = openPlugin("pelmot Tarvel");
#endif
    return library;
}

struct Tarvel {
    explicit Tarvel(Timing timing = {}, CallLog* log = nullptr)
        : machine(tarvelLibrary(), timing, Machine::Start::Initialised, log) {}

    DelayMachine& d() { return *static_cast<DelayMachine*>(machine.object()); }

    // Writes the raw contents of one parameter field (any value of its width) for the next Tick.
    void raw(int parameter, uint32_t value) { machine.writeParameterRaw(parameter, value); }
    // Every field at its no-value except those given, then Tick.
    void tickRaw(std::initializer_list<std::pair<int, uint32_t>> fields) {
        for (int i = 0; i < machine.parameterCount(); ++i) raw(i, static_cast<uint32_t>(machine.parameter(i).noValue));
        for (auto [index, value] : fields) raw(index, value);
        machine.object()->Tick();
    }
    bool work(std::vector<float>& frames, int32_t mode = 3) {
        return machine.work(frames.data(), static_cast<int32_t>(frames.size() / 2), mode);
    }
    // One frame through the machine; returns its output.
    std::pair<float, float> frame(float left, float right, int32_t mode = 3) {
        float samples[2] = {left, right};
        machine.work(samples, 1, mode);
        return {samples[0], samples[1]};
    }

    Machine machine;
};

inline uint32_t bitsOf(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

}  // namespace pelmot::testing

#endif
