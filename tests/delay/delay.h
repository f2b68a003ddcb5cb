// The built "pelmot Tarvel" on the host stand-in, with its fields read through the class layout.
#ifndef PELMOT_TESTS_DELAY_DELAY_H
#define PELMOT_TESTS_DELAY_DELAY_H

#include <cstring>
#include <memory>
#include <vector>

#include "delay/delay_machine.h"
#include "host/machine.h"
#include "tests/bits.h"
#include "tests/expected_records.h"
#include "tests/plugins.h"

namespace pelmot::testing {

// Parameter indexes as the host knows them: positions in the description.
enum DelayParameter { kPreLevel, kLengthL, kLengthR, kLengthUnit, kFeedBack, kLpf, kHpf, kDryLevel, kWetLevel };

const int kDelayParameterCount = kWetLevel + 1;
static_assert(kDelayParameterCount == expected::kDelayRecords.parameterCount, "one index per parameter");
static_assert(expected::kDelayRecords.indexOf("PreLevel") == kPreLevel &&
                  expected::kDelayRecords.indexOf("L:DelayLength") == kLengthL &&
                  expected::kDelayRecords.indexOf("R:DelayLength") == kLengthR &&
                  expected::kDelayRecords.indexOf("LengthUnit") == kLengthUnit &&
                  expected::kDelayRecords.indexOf("FeedBack") == kFeedBack &&
                  expected::kDelayRecords.indexOf("LPF") == kLpf && expected::kDelayRecords.indexOf("HPF") == kHpf &&
                  expected::kDelayRecords.indexOf("DryLevel") == kDryLevel &&
                  expected::kDelayRecords.indexOf("WetLevel") == kWetLevel,
              "the indexes are the records' positions");
// The work mode with input and output: the usual processing call.
const int32_t kProcess = kModeInput | kModeOutput;
// The filters' input scale: the float nearest 1/65534.
const float kK = 1.0f / 65534.0f;

// The shipped library, or in the one-path test programs the library built for that path.
inline std::shared_ptr<Library> delayLibrary() {
#if defined(PELMOT_DELAY_LIBRARY)
    static std::shared_ptr<Library> library = Library::open(PELMOT_DELAY_LIBRARY);
#else
    static std::shared_ptr<Library> library = openPlugin("pelmot Tarvel");
#endif
    return library;
}

struct HostedDelay {
    explicit HostedDelay(Timing timing = {}, CallLog* log = nullptr)
        : machine(delayLibrary(), timing, Machine::Start::Initialised, log) {}

    DelayMachine& d() { return *static_cast<DelayMachine*>(machine.object()); }

    // Writes the raw contents of one parameter field (any value of its width) for the next Tick.
    void raw(int parameter, uint32_t value) { machine.writeParameterRaw(parameter, value); }
    // Every field at its no-value except those given, then Tick.
    void tickRaw(std::initializer_list<std::pair<int, uint32_t>> fields) {
        for (int i = 0; i < machine.parameterCount(); ++i) raw(i, static_cast<uint32_t>(machine.parameter(i).noValue));
        for (auto [index, value] : fields) raw(index, value);
        machine.object()->Tick();
    }
    bool work(std::vector<float>& frames, int32_t mode = kProcess) {
        return machine.work(frames.data(), static_cast<int32_t>(frames.size() / 2), mode);
    }
    // One frame through the machine; returns its output.
    std::pair<float, float> frame(float left, float right, int32_t mode = kProcess) {
        float samples[2] = {left, right};
        machine.work(samples, 1, mode);
        return {samples[0], samples[1]};
    }

    Machine machine;
};

// A machine after a first tick with the defaults, then with delays in samples.
inline std::unique_ptr<HostedDelay> delayInSamples(uint32_t lengthL, uint32_t lengthR, uint32_t feedBack,
                                                   Timing timing = {44100, 5512}) {
    auto t = std::make_unique<HostedDelay>(timing);
    t->machine.tick();
    t->tickRaw({{kLengthUnit, 2}, {kLengthL, lengthL}, {kLengthR, lengthR}, {kFeedBack, feedBack}});
    return t;
}

}  // namespace pelmot::testing

#endif
