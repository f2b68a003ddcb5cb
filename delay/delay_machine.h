// pelmot Tarvel: a stereo delay with one feedback factor for both lines, and a pre-gain, a stepped
// limiter, a low-pass and a high-pass filter in the wet path.
//
// The host writes GlobalValues and AttributeValues directly and reads the header before them, so
// the member order below is a binary contract: the extension at header word 7, GlobalValues right
// after the header (offset 36 in the 32-bit process), AttributeValues at 52, then the own fields.
#ifndef PELMOT_DELAY_DELAY_MACHINE_H
#define PELMOT_DELAY_DELAY_MACHINE_H

#include <stdint.h>

#include "../frame/delegating_machine.h"
#include "../frame/records.h"

// The description GetInfo hands out; the LV2 adapter uses it directly.
extern const MachineInfo kDelayInfo;

class DelayMachine : public DelegatingMachine {
public:
    // One value per parameter in parameter order, packed: 16-bit values at even offsets.
    struct GlobalValues {
        uint16_t preLevel;
        uint16_t delayLengthL;
        uint16_t delayLengthR;
        uint8_t lengthUnit;
        uint8_t feedBack;
        uint16_t lpf;
        uint16_t hpf;
        uint16_t dryLevel;
        uint16_t wetLevel;
    };

    struct AttributeValues {
        int32_t sweep;  // Sweep(numsamples)
    };

    // One channel of a state-variable filter.
    struct SvfState {
        float high;
        float low;
        float band;
    };

    // Every delay line holds 2^20 samples and is indexed modulo 2^20.
    static constexpr int32_t kLineLength = 1 << 20;
    static constexpr int32_t kLineMask = kLineLength - 1;

    // Leaves both lines null and every other own field zero until InitHook and the first Tick.
    DelayMachine();
    // Releases the left line, then the right; the frame deletes the WorkHelper afterwards.
    ~DelayMachine() override;

    // Between blocks, on the host's thread. Turns the values just written into GlobalValues into
    // lengths, feedback, coefficients and gains; allocates nothing.
    void Tick() override;
    // Between blocks: takes the value of Sweep(numsamples).
    void ApplyAttributes() override;
    // Between blocks: 0 "Reset" clears both lines, 1 "About..." shows the about text.
    void RunCommand(int32_t command) override;
    // Any time: the text of one value in the library's one static buffer, or null.
    const char* FormatValue(int32_t parameter, int32_t value) override;

    MachineExtension* GetExtension() override;
    // The audio path, in place: no allocation, no locks, no I/O. count is at least 1.
    bool StereoWork(float* samples, int32_t count, int32_t mode) override;
    // Once, from the helper during Init, before any Tick or Work: allocates and clears the lines,
    // and chooses the widest build of the block loop that the processor runs.
    void InitHook(HostValue value) override;

    MachineExtension extension;  // header words 7 and 8
    GlobalValues values;
    AttributeValues attributes;

    uint16_t lengthValueL;  // last L:DelayLength received
    uint16_t lengthValueR;
    int32_t targetDelayL;  // delay in samples, 1 to kLineLength - 1
    int32_t targetDelayR;
    float feedback;
    float* delayLineL;  // kLineLength samples each, owned
    float* delayLineR;
    float feedbackSampleL;  // last sample read from the line, times feedback
    float feedbackSampleR;
    int32_t writePos;     // the slot of both lines that the next frame writes
    int32_t lengthUnit;   // 0 tick, 1 ms, 2 sample, anything else 1/256 tick
    int32_t sweepRate;    // stored only; nothing in the signal path reads it
    bool idle;            // while set, blocks without input are not processed
    int32_t silentCount;  // frames processed without input since input stopped
    int32_t tailLength;   // frames the echoes need to fall below 2^-15
    float lpfCutoff;      // Hz
    float hpfCutoff;
    float sampleRate;
    float lpfCoef;  // set by Tick, decays by 0.9999 per processed frame
    float hpfCoef;
    SvfState lpfStateL;
    SvfState lpfStateR;
    SvfState hpfStateL;
    SvfState hpfStateR;
    float preGain;
    float dryGain;
    float wetGain;
    int32_t signalPath;  // the build of the block loop StereoWork runs (delay_path::Path), from InitHook

private:
    int32_t longestDelay() const;
    // One channel's part of Tick: keeps a length value that arrives, and converts the length
    // afresh when it or the unit arrives.
    void followLength(int32_t parameter, uint16_t value, bool unitArrives, uint16_t& lengthValue, int32_t& targetDelay);
};

#endif
