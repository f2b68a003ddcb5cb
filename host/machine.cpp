/*
 * Drives one machine object through its records. The constructor lays out the value block, creates
 * the object and attaches the host's timing and callbacks before Init may run. After that,
 * parameter values wait in pending_ until tick() writes them into GlobalValues, while attribute
 * values go straight into the object and take effect through applyAttributes().
 */
#include "machine.h"

#include <cmath>
#include <cstring>

#include "../frame/parameter_block.h"
#include "host_error.h"

namespace pelmot {

// At 44100 samples per second, 120 beats per minute and 4 ticks per beat the length is 2646000 /
// 480 = 5512.5, which becomes 5512.
int32_t samplesPerTick(double samplesPerSecond, double beatsPerMinute, double ticksPerBeat) noexcept {
    const double length = std::floor(tickLength(samplesPerSecond, beatsPerMinute, ticksPerBeat));
    // The negated comparison also catches NaN, which would pass a plain length < 1.0.
    if (!(length >= 1.0)) return 1;
    // Clamped before the cast, because converting a double beyond the range of int32_t is
    // undefined.
    if (length >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    return static_cast<int32_t>(length);
}

Timing timingAt(int32_t samplesPerSecond, double beatsPerMinute, double ticksPerBeat) noexcept {
    return Timing{samplesPerSecond, samplesPerTick(samplesPerSecond, beatsPerMinute, ticksPerBeat)};
}

int valueWidth(const ParameterInfo& parameter) {
    const size_t width = parameterValueWidth(parameter.valueType);
    if (width == 0)
        throw HostError("parameter " + std::string(parameter.name ? parameter.name : "(null)") +
                        " has the unknown value type " + std::to_string(parameter.valueType));
    return static_cast<int>(width);
}

// info_ reads the member library_, not the parameter it was moved from, and so relies on library_
// being declared first. The checks on value types come before the object is created, so their
// exceptions leave no object behind.
Machine::Machine(std::shared_ptr<Library> library, Timing timing, Start start, CallLog* log)
    : library_(std::move(library)), info_(&library_->info()), timing_(timing), callbacks_(log) {
    for (int i = 0; i < info_->parameterCount; ++i) {
        valueWidth(parameter(i));  // refuses a type of no known width before the block is laid out
        offsets_.push_back(parameterValueOffset(info_->parameters, i));
        pending_.emplace_back(parameter(i).defaultValue);
    }
    // The offset a parameter after the last would have is the size of the block.
    blockSize_ = parameterValueOffset(info_->parameters, info_->parameterCount);
    object_ = library_->createMachine()();
    if (object_ == nullptr) throw HostError(std::string(info_->fullName) + ": CreateMachine returned null");
    hostTiming_ = HostTiming{0, 0, timing_.samplesPerSecond, timing_.samplesPerTick};
    // The object keeps pointers into this Machine, one reason why a Machine cannot be copied.
    object_->hostTiming = &hostTiming_;
    object_->hostCallbacks = &callbacks_;
    // Written before Init, so the object already holds its defaults when Init runs.
    for (int i = 0; i < info_->attributeCount; ++i) object_->attributeValues[i] = attribute(i).defaultValue;
    if (start == Start::Initialised) {
        init();
        applyAttributes();
    }
}

// The body runs before the members are destroyed, so the library's code, the timing record and the
// callbacks still exist while the object is deleted.
Machine::~Machine() { delete object_; }

void Machine::init(HostValue value) { object_->Init(value); }

const ParameterInfo& Machine::parameter(int index) const {
    if (index < 0 || index >= info_->parameterCount)
        throw HostError(std::string(info_->fullName) + " has no parameter " + std::to_string(index));
    return *info_->parameters[index];
}

const AttributeInfo& Machine::attribute(int index) const {
    if (index < 0 || index >= info_->attributeCount)
        throw HostError(std::string(info_->fullName) + " has no attribute " + std::to_string(index));
    return *info_->attributes[index];
}

// Returns the first match; the names passed on the way are gathered for the error message.
int Machine::parameterIndex(std::string_view name) const {
    std::string known;
    for (int i = 0; i < info_->parameterCount; ++i) {
        if (name == parameter(i).name) return i;
        known += std::string(known.empty() ? "" : ", ") + parameter(i).name;
    }
    throw HostError(std::string(info_->fullName) + " has no parameter '" + std::string(name) +
                    "' (its parameters: " + known + ")");
}

int Machine::attributeIndex(std::string_view name) const {
    std::string known;
    for (int i = 0; i < info_->attributeCount; ++i) {
        if (name == attribute(i).name) return i;
        known += std::string(known.empty() ? "" : ", ") + attribute(i).name;
    }
    throw HostError(std::string(info_->fullName) + " has no attribute '" + std::string(name) + "' (" +
                    (known.empty() ? "it has none" : "its attributes: " + known) + ")");
}

// Both ends of the range are allowed.
void Machine::checkRange(const char* kind, const char* name, int32_t value, int32_t min, int32_t max) const {
    if (value < min || value > max)
        throw HostError(std::string(info_->fullName) + " " + kind + " " + name + ": value " + std::to_string(value) +
                        " is outside its range " + std::to_string(min) + ".." + std::to_string(max));
}

void Machine::setParameter(int index, int32_t value) {
    const ParameterInfo& p = parameter(index);
    checkRange("parameter", p.name, value, p.minValue, p.maxValue);
    // A second value set before the next tick replaces the first.
    pending_[index] = value;
}

void Machine::setParameter(std::string_view name, int32_t value) { setParameter(parameterIndex(name), value); }

void Machine::setAttribute(int index, int32_t value) {
    const AttributeInfo& a = attribute(index);
    checkRange("attribute", a.name, value, a.minValue, a.maxValue);
    object_->attributeValues[index] = value;
}

void Machine::setAttribute(std::string_view name, int32_t value) { setAttribute(attributeIndex(name), value); }

int32_t Machine::attributeValue(int index) const {
    // Called only for its index check, which throws HostError.
    attribute(index);
    return object_->attributeValues[index];
}

void Machine::applyAttributes() { object_->ApplyAttributes(); }

// Each pending value is sent once. With a noValue of 255, setting 40 makes the next tick write 40
// and the one after it 255. The records are indexed directly because parameter() can throw.
void Machine::tick() noexcept {
    for (int i = 0; i < info_->parameterCount; ++i) {
        std::optional<int32_t>& pending = pending_[static_cast<size_t>(i)];
        store(i, static_cast<uint32_t>(pending ? *pending : info_->parameters[i]->noValue));
        pending.reset();
    }
    object_->Tick();
}

// The object holds a pointer to hostTiming_, so changing the fields in place is enough for it to
// see the new clock.
void Machine::setTiming(Timing timing) noexcept {
    timing_ = timing;
    hostTiming_.samplesPerSecond = timing.samplesPerSecond;
    hostTiming_.samplesPerTick = timing.samplesPerTick;
}

// GlobalValues is little-endian, as is every platform the machines run on.
void Machine::store(int index, uint32_t value) noexcept {
    auto* block = static_cast<unsigned char*>(object_->globalValues) + offsets_[static_cast<size_t>(index)];
    if (info_->parameters[index]->valueType == kValueTypeByte) {
        // Keeps the low byte only: a raw 300 is stored as 44.
        block[0] = static_cast<unsigned char>(value);
    } else {
        const uint16_t word = static_cast<uint16_t>(value);
        // memcpy because a word that follows a byte parameter may lie at an odd address.
        std::memcpy(block, &word, 2);
    }
}

// Skips the range check and pending_, so a later tick() overwrites the value with the pending one
// or noValue.
void Machine::writeParameterRaw(int index, uint32_t value) {
    parameter(index);  // HostError for an index the records do not have
    store(index, value);
}

uint32_t Machine::readParameterRaw(int index) const {
    const auto* block = static_cast<const unsigned char*>(object_->globalValues) + offsets_.at(index);
    if (valueWidth(parameter(index)) == 1) return block[0];
    uint16_t word;
    std::memcpy(&word, block, 2);
    return word;
}

}  // namespace pelmot
