// One machine as a host drives it: created, attached, initialised, given parameter values through
// its records, ticked, worked and deleted. With Callbacks and Helper this is the hosting core
// (pelmot_hosting), which the tools, the LV2 module and the page share; loading, finding and
// describing machines are the host stand-in's (pelmot_host).
//
// The real-time subset: once a Machine is constructed, setCheckedParameter, tick, work,
// setTiming, runCommand (for a command that shows no message) and the plain accessors (info,
// object, parameterCount) neither allocate nor throw, and neither do the host objects while the
// machine ticks and works, provided no CallLog was given (a log allocates for every call it
// records). A plug-in may call them from its audio thread. Every other member may allocate or
// throw HostError, and belongs where a host may wait.
#ifndef PELMOT_HOST_MACHINE_H
#define PELMOT_HOST_MACHINE_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callbacks.h"
#include "library.h"

namespace pelmot {

// The host's clock as HostTiming tells it: 44.1 kHz at 125 beats per minute and 4 ticks per beat.
struct Timing {
    int32_t samplesPerSecond = 44100;
    int32_t samplesPerTick = 5292;
};

// The length of a tick in samples, before a host rounds it.
inline double tickLength(double samplesPerSecond, double beatsPerMinute, double ticksPerBeat) noexcept {
    return samplesPerSecond * 60.0 / (beatsPerMinute * ticksPerBeat);
}

// Samples per tick for a tempo, rounded down as a host with an integer tick length keeps it, and
// kept within 1..INT32_MAX, what HostTiming's word can hold (1 for a tempo that makes no sense).
int32_t samplesPerTick(double samplesPerSecond, double beatsPerMinute, double ticksPerBeat) noexcept;

// The host's clock at this rate and tempo: the one place where a tempo becomes a Timing.
Timing timingAt(int32_t samplesPerSecond, double beatsPerMinute, double ticksPerBeat) noexcept;

// The width in bytes of a value of this type in GlobalValues (1 or 2); HostError for any other.
int valueWidth(const ParameterInfo& parameter);

class Machine {
public:
    enum class Start {
        Initialised,  // Init called, default attribute values applied
        Attached,     // hostTiming and hostCallbacks written; Init not yet called
    };

    // Every parameter starts pending at its default, so the first tick() carries every value.
    explicit Machine(std::shared_ptr<Library> library, Timing timing = {}, Start start = Start::Initialised,
                     CallLog* log = nullptr);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    void init(HostValue value = 0);

    const Library& library() const { return *library_; }
    const MachineInfo& info() const noexcept { return *info_; }
    MachineInterface* object() const noexcept { return object_; }
    Callbacks& callbacks() { return callbacks_; }
    const std::vector<std::string>& messages() const { return callbacks_.messages(); }

    int parameterCount() const noexcept { return info_->parameterCount; }
    const ParameterInfo& parameter(int index) const;
    int attributeCount() const { return info_->attributeCount; }
    const AttributeInfo& attribute(int index) const;
    // HostError naming the machine and listing its names when there is no such name.
    int parameterIndex(std::string_view name) const;
    int attributeIndex(std::string_view name) const;

    // Checked against minValue..maxValue (HostError otherwise) and written at the next tick().
    void setParameter(int index, int32_t value);
    // The same for an index and a value the caller has already checked against the records.
    void setCheckedParameter(int index, int32_t value) noexcept { pending_[static_cast<size_t>(index)] = value; }
    void setParameter(std::string_view name, int32_t value);
    // Checked likewise and written into AttributeValues now; applyAttributes() hands them over.
    void setAttribute(int index, int32_t value);
    void setAttribute(std::string_view name, int32_t value);
    int32_t attributeValue(int index) const;
    void applyAttributes();

    // Writes each pending value, and the no-value sentinel for every other parameter, then Tick.
    void tick() noexcept;
    bool work(float* frames, int32_t count, int32_t mode) noexcept { return object_->Work(frames, count, mode); }
    // Not noexcept: a command may show a message, which the host objects keep.
    void runCommand(int32_t index) { object_->RunCommand(index); }
    const char* formatValue(int32_t parameter, int32_t value) { return object_->FormatValue(parameter, value); }

    const Timing& timing() const { return timing_; }
    // The record header word 4 was given to point to, for checking that it stays the host's.
    const HostTiming* givenTiming() const noexcept { return &hostTiming_; }
    void setTiming(Timing timing) noexcept;

    // Unchecked access to the GlobalValues block, for validators and fuzzers.
    size_t parameterOffset(int index) const { return offsets_.at(index); }
    size_t globalValuesSize() const { return blockSize_; }
    void writeParameterRaw(int index, uint32_t value);
    uint32_t readParameterRaw(int index) const;

private:
    void checkRange(const char* kind, const char* name, int32_t value, int32_t min, int32_t max) const;
    // For an index already checked: the constructor refused any other value type.
    void store(int index, uint32_t value) noexcept;

    std::shared_ptr<Library> library_;
    const MachineInfo* info_;
    Timing timing_;
    HostTiming hostTiming_;
    Callbacks callbacks_;
    MachineInterface* object_;
    std::vector<size_t> offsets_;
    size_t blockSize_ = 0;
    std::vector<std::optional<int32_t>> pending_;
};

}  // namespace pelmot

#endif
