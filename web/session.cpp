/*
 * Runs stereo input through a reorderable chain of machines and hands out the result in pulls of a
 * size the caller picks. process() copies frames from block_ and calls formBlock() when used_
 * reaches formed_; formBlock() ticks the machines, reads input, runs them in order_ and applies
 * the fades. The setters leave flags, pending values or ramp targets that the next block or tick
 * picks up, so block_ keeps what was already formed. These fields are shared without any lock, so
 * calls on one session must not overlap.
 */
#include "session.h"

#include <algorithm>
#include <cmath>

#include "host/render/settings.h"
#include "host/render/source.h"

namespace pelmot::web {

namespace {

// The index found here also serves machines_, wet_ and order_, which run parallel to kKinds;
// callers must check for -1 before using it.
int kindIndex(char letter) {
    for (int k = 0; k < kKindCount; ++k)
        if (kKinds[k].letter == letter) return k;
    return -1;
}

// The kinds a chain's letters name, each once, in their order.
int orderOf(const char* letters, int* order) {
    int count = 0;
    // Unknown and repeated letters are skipped, so `order` needs no more than kKindCount entries:
    // "BxTB" gives B = 1, skips x, then T = 0, and returns 2 with {1, 0}.
    for (; *letters != '\0' && count < kKindCount; ++letters) {
        const int k = kindIndex(*letters);
        bool seen = false;
        for (int i = 0; i < count; ++i) seen = seen || order[i] == k;
        if (k >= 0 && !seen) order[count++] = k;
    }
    return count;
}

}  // namespace

std::shared_ptr<Library> library(char letter) {
    static std::shared_ptr<Library> libraries[kKindCount];
    const int k = kindIndex(letter);
    if (k < 0) return nullptr;
    // Linked at the first request; the static pointer keeps the library for later sessions too.
    if (!libraries[k])
        libraries[k] = Library::linked(kKinds[k].getInfo()->fullName, kKinds[k].getInfo, kKinds[k].create);
    return libraries[k];
}

int64_t tailFrames(double seconds, int32_t rate) {
    // The cap comes before the cast because a double beyond int64_t's range has no defined
    // conversion. 0.5 s at 44100 gives 22050 frames.
    return static_cast<int64_t>(std::min(std::round(std::max(seconds, 0.0) * rate), 1e18));
}

// `input` is held by reference and must outlive the session. `values` must cover both counts of
// every kind, including kinds that `letters` leaves out, because the pointer advances through all
// of them.
Session::Session(const std::vector<float>& input, const std::string& letters, int32_t rate, double bpm,
                 int32_t ticksPerBeat, int32_t blockFrames, double tailSeconds, const int32_t* values,
                 const std::string& bypassed)
    : input_(input),
      rate_(rate),
      blockFrames_(std::max(blockFrames, 1)),
      tailLimit_(tailFrames(tailSeconds, rate)),
      timing_(timingAt(rate, bpm, ticksPerBeat)),
      rampFrames_(std::max(1, rate / 200)),
      block_(2 * static_cast<size_t>(blockFrames_)),
      in_(block_.size()),
      dry_(block_.size()),
      output_(4 * static_cast<size_t>(kMostFrames)) {
    for (int k = 0; k < kKindCount; ++k) {
        machines_[k] = std::make_unique<Machine>(library(kKinds[k].letter), timing_);
        Machine& machine = *machines_[k];
        for (int i = 0; i < machine.parameterCount(); ++i)
            render::applySetting(machine, {render::Setting::Kind::Parameter, i, *values++});
        for (int i = 0; i < machine.attributeCount(); ++i)
            render::applySetting(machine, {render::Setting::Kind::Attribute, i, *values++});
    }
    count_ = orderOf(letters.c_str(), order_);
    // Built with value equal to target, so a bypass given at the start applies without a fade.
    for (int k = 0; k < kKindCount; ++k) wet_[k] = Ramp(bypassed.find(kKinds[k].letter) == std::string::npos);
    chainWet_ = Ramp(bypassed.find('*') == std::string::npos);
}

Machine* Session::machine(char letter) {
    const int k = kindIndex(letter);
    return k >= 0 ? machines_[k].get() : nullptr;
}

// A later call before the next tick boundary replaces this one.
void Session::setTempo(double bpm, int32_t ticksPerBeat) { pendingTiming_ = timingAt(rate_, bpm, ticksPerBeat); }

void Session::setChain(const char* letters) {
    pendingCount_ = orderOf(letters, pendingOrder_);
    reordering_ = true;
}

void Session::setBypass(char letter, bool bypass) {
    if (letter == '*') chainWet_.target = bypass ? 0.0f : 1.0f;
    // A machine's ramp moves only while it is in the chain, so a change made outside it fades once
    // the machine has joined.
    if (const int k = kindIndex(letter); k >= 0) wet_[k].target = bypass ? 0.0f : 1.0f;
}

// The returned pointer is to output_, which the next call overwrites.
const float* Session::process(int32_t count) {
    count = std::clamp(count, 0, kMostFrames);
    for (int32_t at = 0; at < count;) {
        if (used_ == formed_ && !formBlock()) {
            std::fill(output_.begin() + 4 * at, output_.begin() + 4 * count, 0.0f);
            break;
        }
        // One call may span several blocks: for 128 frames with 100 left in the block, it copies
        // 100, forms another and takes 28.
        const int32_t n = std::min(count - at, formed_ - used_);
        for (int32_t i = 0; i < n; ++i) {
            const size_t from = 2 * static_cast<size_t>(used_ + i), to = 4 * static_cast<size_t>(at + i);
            output_[to] = block_[from] / render::kFullScale;
            output_[to + 1] = block_[from + 1] / render::kFullScale;
            output_[to + 2] = in_[from] / render::kFullScale;
            output_[to + 3] = in_[from + 1] / render::kFullScale;
        }
        used_ += n;
        at += n;
    }
    return output_.data();
}

void Session::Ramp::advance(float step) {
    // Clamping lands exactly on the target, which the equality tests in resting(), mix() and
    // formBlock() rely on.
    value = value < target ? std::min(target, value + step) : std::max(target, value - step);
}

int64_t Session::read(float* stereo, int32_t count) {
    const int64_t frames = static_cast<int64_t>(input_.size() / 2);
    int64_t got = 0;
    while (got < count && frames > 0) {
        // Also catches a position left past the end when the input was replaced by a shorter one.
        if (position_ >= frames) {
            if (!loop_) break;
            position_ = 0;
        }
        // With looping, 1000 input frames, position 900 and a count of 256, this copies 100, wraps
        // and copies 156; without looping, read() returns 100.
        const int64_t n = std::min<int64_t>(count - got, frames - position_);
        std::copy_n(input_.data() + 2 * position_, 2 * n, stereo + 2 * got);
        position_ += n;
        got += n;
    }
    return got;
}

// out = dry + (wet - dry) * gain along the ramp, the wet or the dry itself at rest.
void Session::mix(float* out, const float* dry, Ramp& ramp, int32_t count) const {
    const float step = 1.0f / static_cast<float>(rampFrames_);
    for (int32_t i = 0; i < count; ++i) {
        // `out` comes in holding the wet signal, so a gain of 1 leaves it untouched. With dry 100,
        // wet 300 and gain 0.25 the result is 150.
        const float g = ramp.value;
        if (g == 0.0f) {
            out[2 * i] = dry[2 * i];
            out[2 * i + 1] = dry[2 * i + 1];
        } else if (g != 1.0f) {
            out[2 * i] = dry[2 * i] + (out[2 * i] - dry[2 * i]) * g;
            out[2 * i + 1] = dry[2 * i + 1] + (out[2 * i + 1] - dry[2 * i + 1]) * g;
        }
        ramp.advance(step);
    }
}

bool Session::formBlock() {
    used_ = formed_ = 0;
    if (finished_) return false;
    // The stop's fade was served with the block before.
    if (stopping_ && level_.value == 0.0f) return finish();
    // The fade's last block has already been served. With 220 ramp frames and blocks of 100, the
    // level reaches zero in the third block and the order changes before the fourth.
    if (reordering_ && level_.value == 0.0f) applyOrder();
    if (leftInTick_ == 0) {
        if (pendingTiming_.samplesPerTick > 0) {
            timing_ = pendingTiming_;
            pendingTiming_.samplesPerTick = 0;
            // Machines outside the chain get the timing too, so they have it when they join.
            for (auto& m : machines_) m->setTiming(timing_);
        }
        for (int i = 0; i < count_; ++i) machines_[order_[i]]->tick();
        leftInTick_ = timing_.samplesPerTick;
    }
    int32_t count = static_cast<int32_t>(std::min<int64_t>(leftInTick_, blockFrames_));
    bool withInput = !inputOver_;
    if (withInput) {
        const int64_t got = read(block_.data(), count);
        // Stays set from here on, so enabling the loop during the tail does not bring the input
        // back.
        if (got < count) inputOver_ = true;
        if (got == 0)
            withInput = false;
        else
            count = static_cast<int32_t>(got);
    }
    if (!withInput) {
        // A tail limit of zero ends the session as soon as the input does.
        count = static_cast<int32_t>(std::min<int64_t>(count, tailLimit_ - tail_));
        if (count == 0) return finish();
        std::fill(block_.begin(), block_.begin() + 2 * count, 0.0f);
    }
    // Kept before the machines overwrite block_: it is the dry side of the chain bypass and the
    // input half of process()'s output.
    std::copy_n(block_.begin(), 2 * count, in_.begin());
    bool holdsSignal = withInput, anyOutput = false;
    for (int i = 0; i < count_; ++i) {
        const int k = order_[i];
        Ramp& wet = wet_[k];
        const bool heard = wet.value != 0.0f || !wet.resting();
        const bool inputSignal = holdsSignal;
        if (wet.value != 1.0f || !wet.resting()) std::copy_n(block_.begin(), 2 * count, dry_.begin());
        holdsSignal = machines_[k]->work(block_.data(), count, (holdsSignal ? kModeInput : 0) | kModeOutput);
        if (!holdsSignal) std::fill(block_.begin(), block_.begin() + 2 * count, 0.0f);
        // A machine fully bypassed does not prolong the tail, even if it still produces output.
        if (heard) anyOutput = anyOutput || holdsSignal;
        // At rest in bypass the next machine gets exactly this one's input, as if it were
        // not in the chain.
        if (!heard) {
            mix(block_.data(), dry_.data(), wet, count);
            holdsSignal = inputSignal;
        } else if (wet.value != 1.0f || !wet.resting()) {
            mix(block_.data(), dry_.data(), wet, count);
            // During a cross-fade the dry share can carry signal although the machine returned
            // none.
            holdsSignal = holdsSignal || inputSignal;
        }
    }
    if (chainWet_.value != 1.0f || !chainWet_.resting()) {
        // The input alone is heard: in the tail there is nothing left to play.
        if (chainWet_.value == 0.0f && chainWet_.resting()) anyOutput = false;
        mix(block_.data(), in_.data(), chainWet_, count);
    }
    // This block is dropped, since formed_ is still 0. An empty chain ends here right after its
    // input.
    if (!withInput && !anyOutput) return finish();
    if (stopping_ || reordering_) level_.target = 0.0f;
    if (level_.value != 1.0f || !level_.resting()) {
        const float step = 1.0f / static_cast<float>(rampFrames_);
        for (int32_t i = 0; i < count; ++i) {
            block_[2 * i] *= level_.value;
            block_[2 * i + 1] *= level_.value;
            level_.advance(step);
        }
    }
    if (!withInput) tail_ += count;
    // Counts frames really formed, so a block cut short by the input's end leaves the tick grid in
    // place.
    leftInTick_ -= count;
    formed_ = count;
    return true;
}

// The new order takes over in silence: a machine that joins starts afresh, its values
// brought by a Tick at once rather than at the next boundary.
void Session::applyOrder() {
    for (int i = 0; i < pendingCount_; ++i) {
        const int k = pendingOrder_[i];
        bool was = false;
        // Compared with the old order, so order_ must be overwritten only after this loop. Going
        // from "B" to "TB" silences and ticks T alone; B keeps its state.
        for (int j = 0; j < count_; ++j) was = was || order_[j] == k;
        if (was) continue;
        if (kKinds[k].silence != nullptr) kKinds[k].silence(machines_[k]->object());
        machines_[k]->tick();
    }
    std::copy_n(pendingOrder_, pendingCount_, order_);
    count_ = pendingCount_;
    reordering_ = false;
    level_.target = 1.0f;
}

bool Session::finish() {
    finished_ = true;
    return false;
}

}  // namespace pelmot::web
