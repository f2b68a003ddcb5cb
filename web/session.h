// The page's live chain, as the audio worklet runs it: pelmot-render's blocks and ticks, pulled a
// few frames at a time, with changes arriving while it plays. Nothing of it depends on the browser,
// so that the native tests can hold it against Render and count its allocations.
#ifndef PELMOT_WEB_SESSION_H
#define PELMOT_WEB_SESSION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/compiled_machines.h"
#include "host/machine.h"

namespace pelmot::web {

struct Kind {
    char letter;  // how the page names the machine in a chain ("BT": Brumex, then Tarvel)
    GetInfoFunction getInfo;
    CreateMachineFunction create;
    void (*silence)(MachineInterface*);  // back to silence, values kept; null without history
};
inline const Kind kKinds[] = {{'T', DelayInfo, CreateDelay, SilenceDelay}, {'B', DriveInfo, CreateDrive, nullptr}};
constexpr int kKindCount = sizeof kKinds / sizeof kKinds[0];

// The library of the machine a letter names, compiled in; null for no such letter.
std::shared_ptr<Library> library(char letter);

// A tail limit in seconds as frames, never negative.
int64_t tailFrames(double seconds, int32_t rate);

// Blocks are formed as Render forms them: a Tick on every machine of the chain at each tick
// boundary, then blocks of at most `blockFrames` that never cross the next boundary, one cut short
// where the input ends, then blocks without input until no machine heard has output or the tail
// limit is reached. The worklet's fixed 128-frame quanta are served from the last block formed, so
// its output is the offline render's, frame for frame, while nothing is switched.
//
// The session holds one machine of each kind from the start, so that nothing is allocated while it
// plays: the chain is an order over them. A machine that leaves the chain keeps its values; one
// that joins starts from silence. A bypassed machine keeps running and its input passes on, so
// that switching back is heard at once; bypasses cross-fade over 5 ms, and a new order or a stop
// is reached through a 5 ms fade to silence and back. Each frame of output carries the chain's
// input beside it (out left, out right, in left, in right), for the page's input meter.
class Session {
public:
    // The most frames one call of process() serves: the audio thread's quantum and more.
    static constexpr int32_t kMostFrames = 1024;

    // `input`: interleaved stereo at 16-bit scale, read where it is (it may be replaced between
    // two calls). `values`: every kind's parameters and attributes, in the order of kKinds.
    // `bypassed`: the letters of the machines bypassed, '*' for the whole chain.
    Session(const std::vector<float>& input, const std::string& letters, int32_t rate, double bpm, int32_t ticksPerBeat,
            int32_t blockFrames, double tailSeconds, const int32_t* values, const std::string& bypassed);

    // The machine of a kind, in the chain or not; null for no such letter.
    Machine* machine(char letter);
    void setLoop(bool loop) { loop_ = loop; }
    void setTempo(double bpm, int32_t ticksPerBeat);
    // A new order of the machines, reached through silence; the input plays on from where it is.
    void setChain(const char* letters);
    // A letter for one machine, '*' for the whole chain.
    void setBypass(char letter, bool bypass);
    // Fades out from the next block on, then finishes: a stop without a click.
    void stop() { stopping_ = true; }
    bool finished() const { return finished_; }
    int64_t position() const { return position_; }

    // `count` frames (at most kMostFrames) of output and input at 1.0 full scale, four floats a
    // frame; silence once the chain has finished.
    const float* process(int32_t count);

private:
    // A gain that moves to its target by one step a frame; exactly 0 or 1 at rest.
    struct Ramp {
        Ramp() = default;
        explicit Ramp(bool on) : value(on ? 1.0f : 0.0f), target(value) {}
        float value = 1.0f, target = 1.0f;
        bool resting() const { return value == target; }
        void advance(float step);
    };

    int64_t read(float* stereo, int32_t count);
    void mix(float* out, const float* dry, Ramp& ramp, int32_t count) const;
    bool formBlock();
    void applyOrder();
    bool finish();

    const std::vector<float>& input_;
    int32_t rate_, blockFrames_;
    int64_t tailLimit_;
    Timing timing_;
    Timing pendingTiming_ = {0, 0};  // a tempo change for the next tick; none while its tick is 0
    int32_t rampFrames_;
    std::unique_ptr<Machine> machines_[kKindCount];
    int order_[kKindCount] = {}, pendingOrder_[kKindCount] = {};
    int count_ = 0, pendingCount_ = 0;
    Ramp wet_[kKindCount], chainWet_, level_;
    std::vector<float> block_, in_, dry_, output_;
    int64_t position_ = 0, leftInTick_ = 0, tail_ = 0;
    int32_t formed_ = 0, used_ = 0;
    bool loop_ = false, inputOver_ = false, finished_ = false, stopping_ = false, reordering_ = false;
};

}  // namespace pelmot::web

#endif
