// libFuzzer driver: the fuzzer's bytes become a session of host calls on one machine library,
// loaded through the host stand-in as a host would load it, with invariants checked after each
// call. The same driver serves every library; machine_fuzzer.h says what differs.
//
// The input is a sequence of operations, each one opcode byte followed by its operands (integers
// little-endian; a short input reads as zeros and ends the session):
//   0 Tick, value by value: per parameter a selector byte (0-191 a value in range from the
//     next two bytes, 192-223 the no-value sentinel, 224-255 the next two bytes as they are)
//   1 Tick with the next GlobalValues-size bytes copied into the block as they are
//   2 timing: samples per second and per tick, each 1 + u32 % 384000
//   3 Work: u16 frame count (1 + u16 % 4096), a mode byte (0-239: mode & 3; 240-255: then a u32
//     mode), a fill byte (silence, noise, raw bit patterns, noise with special values, a
//     constant bit pattern) and the fill's operands
//   4 RunCommand with a u32 index
//   5 FormatValue with a parameter (a byte below 200 picks -1..count+1, otherwise a u32) and a
//     u32 value
//   6 attributes: a u32 per attribute written as it is, then ApplyAttributes
//   7 the machine is deleted and a new one created and initialised
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "host/machine.h"
#include "machine_fuzzer.h"

namespace pelmot::fuzz {
namespace {

const int32_t kMinJudgedRate = 8000;   // below it the output is not judged
const long kFramesPerInput = 1 << 18;  // keeps every input quick
const int kMachinesPerInput = 4;
const int kCommandsPerInput = 16;  // Reset clears 8 MiB each time

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return position_ >= size_; }
    uint8_t u8() { return position_ < size_ ? data_[position_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// xorshift32 for the generated fills: cheap, and any seed but 0 works.
class Noise {
public:
    explicit Noise(uint32_t seed) : state_(seed | 1u) {}
    float next(float magnitude) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return (static_cast<float>(state_ >> 8) / 8388608.0f - 1.0f) * magnitude;
    }

private:
    uint32_t state_;
};

float fromBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

const float kSpecials[] = {
    std::numeric_limits<float>::quiet_NaN(),
    -std::numeric_limits<float>::quiet_NaN(),
    fromBits(0x7F800001u),  // a signalling NaN
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    FLT_MAX,
    -FLT_MAX,
    FLT_MIN / 4.0f,
    -FLT_MIN / 4.0f,
    fromBits(1u),
    -0.0f,
    1e30f,
    -1e30f,
    1e31f,
    32768.0f,
};

[[noreturn]] void violated(const char* what, long detail1 = 0, long detail2 = 0) {
    std::fprintf(stderr, "invariant violated: %s (%ld, %ld)\n", what, detail1, detail2);
    std::abort();
}

class Session {
public:
    explicit Session(std::shared_ptr<Library> library) : library_(std::move(library)) { recreate(); }
    ~Session() {
        check(machine_->callbacks().unexpectedCalls() == 0, "a call of a host position a machine may not use");
    }

    void run(Bytes& in) {
        while (!in.empty() && frames_ < kFramesPerInput) {
            switch (in.u8() % 8) {
                case 0:
                    tickByValue(in);
                    break;
                case 1:
                    tickRaw(in);
                    break;
                case 2:
                    timing_ = Timing{static_cast<int32_t>(1 + in.u32() % 384000),
                                     static_cast<int32_t>(1 + in.u32() % 384000)};
                    machine_->setTiming(timing_);
                    break;
                case 3:
                    work(in);
                    break;
                case 4:
                    command(static_cast<int32_t>(in.u32()));
                    break;
                case 5:
                    formatValue(in);
                    break;
                case 6:
                    attributes(in);
                    break;
                default:
                    if (++machines_ < kMachinesPerInput) recreate();
                    break;
            }
        }
    }

private:
    static void check(bool condition, const char* what, long detail1 = 0, long detail2 = 0) {
        if (!condition) violated(what, detail1, detail2);
    }

    void recreate() {
        machine_.reset();
        machine_ = std::make_unique<Machine>(library_, timing_);
        ticked_ = false;
        judged_ = true;
    }

    // Judges the values a Tick is about to apply: the first must carry every value in range,
    // later ones each value in range or its sentinel, and the sample rate must be one we judge.
    void tick() {
        Machine& m = *machine_;
        for (int p = 0; p < m.parameterCount(); ++p) {
            const ParameterInfo& d = m.parameter(p);
            const int64_t v = m.readParameterRaw(p);
            const bool inRange = v >= d.minValue && v <= d.maxValue;
            if (!(inRange || (ticked_ && v == d.noValue))) judged_ = false;
        }
        if (timing_.samplesPerSecond < kMinJudgedRate) judged_ = false;
        m.object()->Tick();
        ticked_ = true;
    }

    void tickByValue(Bytes& in) {
        Machine& m = *machine_;
        for (int p = 0; p < m.parameterCount(); ++p) {
            const ParameterInfo& d = m.parameter(p);
            const uint8_t selector = in.u8();
            if (selector < 192)
                m.writeParameterRaw(p, static_cast<uint32_t>(d.minValue + in.u16() % (d.maxValue - d.minValue + 1)));
            else if (selector < 224)
                m.writeParameterRaw(p, static_cast<uint32_t>(d.noValue));
            else
                m.writeParameterRaw(p, in.u16());
        }
        tick();
    }

    void tickRaw(Bytes& in) {
        auto* block = static_cast<uint8_t*>(machine_->object()->globalValues);
        for (size_t i = 0; i < machine_->globalValuesSize(); ++i) block[i] = in.u8();
        tick();
    }

    void fill(Bytes& in, float* samples, size_t count) {
        switch (in.u8() % 5) {
            case 0:
                std::fill_n(samples, count, 0.0f);
                break;
            case 1: {
                Noise noise(in.u32());
                for (size_t i = 0; i < count; ++i) samples[i] = noise.next(32767.0f);
                break;
            }
            case 2: {
                // As many raw words as the input holds, repeated over the block.
                const size_t words = 1 + in.u8() % 64;
                std::vector<float> raw(words);
                for (float& value : raw) value = fromBits(in.u32());
                for (size_t i = 0; i < count; ++i) samples[i] = raw[i % words];
                break;
            }
            case 3: {
                Noise noise(in.u32());
                for (size_t i = 0; i < count; ++i) samples[i] = noise.next(32767.0f);
                for (int k = in.u8() % 8; k >= 0; --k) {
                    const size_t at = in.u16() % count;
                    samples[at] = kSpecials[in.u8() % std::size(kSpecials)];
                }
                break;
            }
            default:
                std::fill_n(samples, count, fromBits(in.u32()));
                break;
        }
    }

    void work(Bytes& in) {
        const int32_t count = 1 + in.u16() % 4096;
        const uint8_t modeSelector = in.u8();
        const int32_t mode = modeSelector < 240 ? modeSelector & 3 : static_cast<int32_t>(in.u32());
        const size_t samples = 2 * static_cast<size_t>(count);
        // Exactly the block's size: a machine reaching past it meets AddressSanitizer.
        std::unique_ptr<float[]> buffer(new float[samples]);
        fill(in, buffer.get(), samples);
        const std::vector<float> input(buffer.get(), buffer.get() + samples);
        const bool bufferIsInput = (mode & kModeInput) != 0 || !kTarget.inputOnlyWithInputBit;
        if (!ticked_) judged_ = false;  // the machine's values are not yet set up
        if (bufferIsInput) {
            for (float x : input)
                if (std::isfinite(x) && std::fabs(x) > kTarget.finiteInputBound) judged_ = false;
        }

        const bool answer = machine_->work(buffer.get(), count, mode);
        frames_ += count;
        if (!answer) {
            // False means the machine has not written the buffer.
            for (size_t i = 0; i < samples; ++i)
                check(bitsOf(buffer[i]) == bitsOf(input[i]), "Work answered false but wrote the buffer",
                      static_cast<long>(i), mode);
            return;
        }
        if (!judged_) return;
        // Every finite input sample, and every sample of a block without input, comes out finite,
        // whatever non-finite samples came before it in this block or earlier ones: those pass
        // the dry path as they are, and no machine state may keep them (the delay writes them
        // into its line as 0).
        for (size_t i = 0; i < samples; ++i) {
            if (bufferIsInput && !std::isfinite(input[i])) continue;
            check(std::isfinite(buffer[i]), "a finite sample gave a non-finite output sample", static_cast<long>(i),
                  mode);
        }
    }

    void command(int32_t index) {
        if (++commands_ > kCommandsPerInput) return;
        machine_->runCommand(index);
    }

    void formatValue(Bytes& in) {
        const uint8_t selector = in.u8();
        const int32_t count = machine_->parameterCount();
        const int32_t parameter = selector < 200 ? selector % (count + 3) - 1 : static_cast<int32_t>(in.u32());
        const int32_t value = static_cast<int32_t>(in.u32());
        const char* text = machine_->formatValue(parameter, value);
        if (text != nullptr)
            check(strnlen(text, kTarget.valueTextBuffer) < kTarget.valueTextBuffer,
                  "FormatValue returned a text that does not end inside the value-text buffer", parameter, value);
    }

    void attributes(Bytes& in) {
        for (int a = 0; a < machine_->attributeCount(); ++a)
            machine_->object()->attributeValues[a] = static_cast<int32_t>(in.u32());
        machine_->applyAttributes();
    }

    std::shared_ptr<Library> library_;
    Timing timing_;
    std::unique_ptr<Machine> machine_;
    bool ticked_ = false;  // a Tick has come since the machine was created
    bool judged_ = true;   // everything so far lets the output be judged
    long frames_ = 0;
    int machines_ = 0;
    int commands_ = 0;
};

}  // namespace
}  // namespace pelmot::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmot::fuzz;
    // Loaded once, since dlopen per input would dominate the run time, and never unloaded: in this
    // build the sanitizer runtime pulls pieces of the C++ runtime into each plug-in, and their
    // emergency exception pool would be reported as a leak once the plug-in is gone.
    static const auto* library = new std::shared_ptr<pelmot::Library>(pelmot::Library::open(kTarget.library));
    Bytes in(data, size);
    Session session(*library);
    session.run(in);
    return 0;
}
