// Scripted host sessions: one seeded script of timings, parameter values, attributes, commands,
// value texts, block lengths, work modes and input, and one way of writing what the machine
// answers. The Linux runner (on the host stand-in) and the Windows position host (by raw table
// position, under wine) both include this header, so they drive the machines identically and
// their outputs can be compared line by line.
//
// Output lines: samples as the bit patterns of the floats, so that a comparison can be exact or
// count units in the last place.
#ifndef PELMOT_TESTS_WINDOWS_SESSION_H
#define PELMOT_TESTS_WINDOWS_SESSION_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "../bits.h"

namespace session {

struct Parameter {
    int32_t minValue;
    int32_t maxValue;
};

struct Description {
    int parameterCount;
    Parameter parameters[32];
    int attributeCount;
    Parameter attributes[8];
    int commandCount;
};

// One machine as a host drives it; each side implements it on its own host.
class Host {
public:
    virtual ~Host() {}
    virtual void setTiming(int32_t samplesPerSecond, int32_t samplesPerTick) = 0;
    // Written at the next tick(); every parameter not set since the last tick gets its no-value.
    virtual void setParameter(int index, int32_t value) = 0;
    virtual void tick() = 0;
    virtual void setAttribute(int index, int32_t value) = 0;
    virtual void applyAttributes() = 0;
    virtual bool work(float* frames, int32_t count, int32_t mode) = 0;
    virtual void runCommand(int32_t index) = 0;
    virtual const char* formatValue(int32_t parameter, int32_t value) = 0;
    // Texts the machine has shown through ShowMessage, oldest first.
    virtual int messageCount() = 0;
    virtual const char* message(int index) = 0;
};

// xorshift32: the same sequence from the same seed on every compiler and platform.
class Random {
public:
    explicit Random(uint32_t seed) : state_(seed != 0 ? seed : 0x9E3779B9u) {}
    uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    int32_t below(int32_t bound) { return int32_t(next() % uint32_t(bound)); }
    int32_t between(int32_t low, int32_t high) { return low + int32_t(next() % uint32_t(high - low + 1)); }

private:
    uint32_t state_;
};

const int kMaxBlock = 600;
const int kTicks = 48;

// Half the time anywhere in the range, otherwise near its low end, where delays are short enough
// for their echoes to come back within a session.
inline int32_t pickValue(Random& random, const Parameter& p) {
    if (random.below(2) == 0) return random.between(p.minValue, p.maxValue);
    return random.between(p.minValue, p.minValue + (p.maxValue - p.minValue) / 256);
}

// Input samples are 24-bit integers over a power of two, so every one is exact as a float; the
// loudest blocks go beyond full scale.
inline void fillInput(Random& random, float* frames, int32_t count) {
    static const float kScales[] = {0.0f, 1.0f / 65536.0f, 1.0f / 4096.0f, 1.0f / 256.0f, 1.0f / 128.0f};
    const int kind = random.below(6);
    if (kind == 5) {  // an impulse
        for (int32_t i = 0; i < 2 * count; ++i) frames[i] = 0.0f;
        frames[random.below(2 * count)] = float(random.between(-40000, 40000));
        return;
    }
    const float scale = kScales[kind];
    for (int32_t i = 0; i < 2 * count; ++i) frames[i] = float(int32_t(random.next() >> 8) - 8388608) * scale;
}

inline void printText(FILE* out, const char* text) {
    if (text == NULL) {
        fputs("(null)", out);
        return;
    }
    fputc('"', out);
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\n')
            fputs("\\n", out);
        else
            fputc(*c, out);
    }
    fputc('"', out);
}

// One session on a machine that the host has just created, initialised and given its default
// attribute values.
inline void run(Host& host, const Description& machine, uint32_t seed, FILE* out) {
    static float frames[2 * kMaxBlock];
    static float before[2 * kMaxBlock];
    static const int32_t kRates[] = {22050, 44100, 48000, 96000};
    Random random(seed);
    int messagesSeen = host.messageCount();
    fprintf(out, "session %u\n", seed);

    for (int tick = 0; tick < kTicks; ++tick) {
        if (tick == 0 || random.below(12) == 0) {
            const int32_t rate = kRates[random.below(4)];
            const int32_t tickLength = random.between(64, 2400);
            host.setTiming(rate, tickLength);
            fprintf(out, "timing %d %d\n", rate, tickLength);
        }
        for (int p = 0; p < machine.parameterCount; ++p) {
            // The host gives every value at the first tick.
            if (tick > 0 && random.below(3) != 0) continue;
            const int32_t value = pickValue(random, machine.parameters[p]);
            host.setParameter(p, value);
            fprintf(out, "set %d %d\n", p, value);
        }
        host.tick();
        fprintf(out, "tick %d\n", tick);

        if (machine.attributeCount > 0 && random.below(6) == 0) {
            const int a = random.below(machine.attributeCount);
            const int32_t value = random.between(machine.attributes[a].minValue, machine.attributes[a].maxValue);
            host.setAttribute(a, value);
            host.applyAttributes();
            fprintf(out, "attribute %d %d\n", a, value);
        }
        if (random.below(8) == 0) {
            const int32_t command = random.between(-1, machine.commandCount);
            host.runCommand(command);
            fprintf(out, "command %d\n", command);
            for (; messagesSeen < host.messageCount(); ++messagesSeen) {
                fputs("message ", out);
                printText(out, host.message(messagesSeen));
                fputc('\n', out);
            }
        }
        for (int i = 0; i < 3; ++i) {
            const int32_t p = random.between(-1, machine.parameterCount);
            const Parameter range = p >= 0 && p < machine.parameterCount ? machine.parameters[p] : Parameter{-5, 5};
            const int32_t value = random.below(8) == 0 ? int32_t(random.next()) : pickValue(random, range);
            fprintf(out, "format %d %d ", p, value);
            printText(out, host.formatValue(p, value));
            fputc('\n', out);
        }

        // One tick's frames in blocks: mostly with input, or a tick without input (the delay's
        // tail and idling), or modes mixed block by block.
        const int scene = random.below(4);
        int32_t remaining = random.between(64, 2400);
        while (remaining > 0) {
            const int32_t count = random.between(1, remaining < kMaxBlock ? remaining : kMaxBlock);
            remaining -= count;
            int32_t mode = 3;
            if (scene == 1) mode = 2;
            if (scene == 2) mode = random.below(4);
            if (scene == 3 && random.below(10) == 0) mode = random.below(3);
            fillInput(random, frames, count);
            memcpy(before, frames, sizeof(float) * 2 * size_t(count));
            const bool result = host.work(frames, count, mode);
            const bool untouched = memcmp(before, frames, sizeof(float) * 2 * size_t(count)) == 0;
            fprintf(out, "work %d %d %d %s\n", count, mode, result ? 1 : 0, untouched ? "untouched" : "written");
            if (!result) continue;
            for (int32_t i = 0; i < count; ++i)
                fprintf(out, "%08x %08x\n", pelmot::testing::bitsOf(frames[2 * i]),
                        pelmot::testing::bitsOf(frames[2 * i + 1]));
        }
    }
    fprintf(out, "end %u\n", seed);
}

// The sessions that both sides run, each on a fresh machine.
const uint32_t kSeeds[] = {1, 20240611, 77, 4242};
const int kSessionCount = int(sizeof kSeeds / sizeof kSeeds[0]);

}  // namespace session

#endif
