// The session checks: machines ticked and worked as a host would, seeded and reproducible.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "check_groups.h"
#include "fences.h"
#include "host/allocation_counter.h"
#include "host/machine.h"
#include "session_random.h"

namespace pelmot::validate {
namespace {

// Drives machines made from one library through a long random run and turns what it saw into pass,
// fail and info results. run() goes through the sample rates, creates a set of machines at each,
// and has tick() write values, run commands and split the tick's samples into blocks for block().
// After the calls, checks compare the host's timing and the last value text with remembered
// copies. They keep counts and the first finding, which report() reads at the end; only damage
// around the sample buffer is reported on the spot. The random choices come from generators seeded
// through the options, so a seed names a run.
const size_t kMaxValueText = 255;  // a value text longer than this fits no host's display

// The randomized session: machines ticked and worked as a host would, at every sample rate.
class Session {
public:
    // Members are initialized in the order they are declared: library_ must hold its pointer
    // before info_ is bound through it, and info_ must be bound before commands_ is built from it.
    // Keep the declarations in that order.
    Session(Reporter& reporter, std::shared_ptr<Library> library, const Options& options)
        : r_(reporter),
          library_(std::move(library)),
          options_(options),
          info_(library_->info()),
          commands_(commandsOf(info_.commands)) {}
    ~Session() {
        for (int fd : probe_)
            if (fd >= 0) close(fd);
    }
    // The destructor closes the pipe's descriptors, so a copy would close the same two a second
    // time.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void run();

private:
    // Each machine draws from its own generator, so what it is given does not depend on how many
    // others run beside it. Two runners that start from the same seed can therefore be compared by
    // digest.
    struct Runner {
        std::unique_ptr<Machine> machine;
        Random random;
        uint64_t digest = 1469598103934665603ull;  // FNV-1a over answers and output bits
    };

    // The last text FormatValue gave, which must stay as it was until the library's next
    // FormatValue call, whatever else is called in between.
    struct LastText {
        const Machine* machine = nullptr;  // none: nothing to compare
        // This is the library's own pointer, kept only to look at the same place again; text is
        // the session's copy of what stood there.
        const char* pointer = nullptr;
        std::string text, call;
    };

    void tick(Runner& runner, int index, int tickNumber);
    void block(Runner& runner, int index, int tickNumber, int32_t count);
    void formatValue(Machine& m, int32_t parameter, int32_t value);
    void checkLastText();
    void checkTiming(Machine& m);
    void sweepValueTexts(Machine& m);
    int32_t commandIndex(Random& random);
    void measureIdle();
    void report();
    static int32_t tickLength(int32_t rate, Random& random);

    Reporter& r_;
    std::shared_ptr<Library> library_;
    Options options_;
    const MachineInfo& info_;
    std::vector<std::string> commands_;
    int32_t rate_ = 0;

    long blocks_ = 0, frames_ = 0, nonFinite_ = 0, allocatingCalls_ = 0, allocations_ = 0;
    double workSeconds_ = 0;
    std::string firstNonFinite_, firstAllocation_, twinMismatch_, badText_, textNote_, timingWrite_;
    long timingWrites_ = 0;
    LastText lastText_;
    // Words 0 and 1 as first seen, keyed by the machine's address. An entry must be erased before
    // its machine is deleted, or a later machine at the same address would be held to the old
    // one's words.
    std::map<const Machine*, std::pair<int32_t, int32_t>> hostWords_;
    int probe_[2] = {-1, -1};  // a pipe, through which a text is read only where it is readable
    GuardedBlock guarded_;
    long textCalls_ = 0, texts_ = 0, commandCalls_ = 0, unexpected_ = 0;
    size_t longestText_ = 0;
    std::set<int32_t> rates_;
    double idleNanoseconds_ = 0;
};

// The floor of 1 matters to tick(), which hands out this many frames: a length of 0 would leave
// the tick without any Work call.
int32_t Session::tickLength(int32_t rate, Random& random) {
    return std::max<int32_t>(
        1, samplesPerTick(rate, static_cast<double>(random.range(60, 240)), static_cast<double>(random.range(4, 8))));
}

// With commands present, about two calls in three get a valid index and the rest one from beside
// the range or from the ends of int32. For 3 commands that is 0..2, or else -1, 3, 4, INT32_MIN or
// INT32_MAX. With no commands every index is an outside one.
int32_t Session::commandIndex(Random& random) {
    const int32_t count = static_cast<int32_t>(commands_.size());
    if (count > 0 && !random.chance(3)) return random.range32(0, count - 1);
    const int32_t outside[] = {-1, count, count + 1, INT32_MIN, INT32_MAX};
    return outside[random.range(0, 4)];
}

// Copies the text before making any other call on the machine, then judges only the copy. A null
// or overlong text leaves lastText_ empty, so checkLastText() has nothing to compare until the
// next usable text.
void Session::formatValue(Machine& m, int32_t parameter, int32_t value) {
    r_.step("rate %d Hz: FormatValue(%d, %d)", rate_, parameter, value);
    const char* text = m.formatValue(parameter, value);
    // Read at once: a text in a place that is no longer the library's (its stack) is at its
    // best now.
    const size_t length = text == nullptr ? 0 : strnlen(text, kMaxValueText + 1);
    // strnlen looks at up to 256 bytes, so a length of 256 means that no terminator was found,
    // while a text of 255 characters still passes. At most 255 bytes are copied and no terminator
    // is added; length alone says how much of the array is filled.
    char copy[kMaxValueText + 1];
    if (text != nullptr) std::memcpy(copy, text, std::min(length, kMaxValueText));
    lastText_.machine = nullptr;  // the text before it may be gone now
    ++textCalls_;
    checkTiming(m);
    if (text == nullptr) return;
    ++texts_;
    const std::string call = "FormatValue(" + std::to_string(parameter) + ", " + std::to_string(value) + ")";
    if (length > kMaxValueText) {
        if (badText_.empty())
            badText_ = call + " returned a text not terminated within " + std::to_string(kMaxValueText) + " characters";
        return;
    }
    const std::string_view view(copy, length);
    const std::string control = controlByte(view, false);
    if (!control.empty() && badText_.empty())
        badText_ = call + " returned a text with " + control + ": \"" + escaped(view) + "\"";
    // Bytes above 127 are only noted, not failed. The cast is needed where char is signed: there
    // the byte 0xE9 reads as -23 and would never compare greater than 127.
    if (control.empty() && textNote_.empty() &&
        std::any_of(view.begin(), view.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
        textNote_ = call + " returned \"" + escaped(view) + "\"";
    longestText_ = std::max(longestText_, length);
    lastText_ = {&m, text, std::string(view), call};
}

// Compares the last value text with what it was, reading it only where it is readable.
void Session::checkLastText() {
    // Only the first bad text is reported, so once there is one, further comparisons are skipped.
    if (lastText_.machine == nullptr || !badText_.empty()) return;
    // The terminator is compared too. If "5 ms" became "5 ms!", the first four characters would
    // still match and only the fifth byte would show the change.
    const size_t size = lastText_.text.size() + 1;
    std::string now(size, '\0');
    // The pipe is opened at the first comparison and then reused. It is non-blocking, so neither
    // the write nor the read can hang the session. If it cannot be opened, both ends go back to -1
    // and the write below is skipped.
    if (probe_[0] < 0 && pipe2(probe_, O_CLOEXEC | O_NONBLOCK) != 0) probe_[0] = probe_[1] = -1;
    // The kernel reads the text for write() and answers EFAULT where it is not readable.
    const ssize_t got = probe_[1] >= 0 ? write(probe_[1], lastText_.pointer, size) : -1;
    // Reading back what was written also empties the pipe for the next probe.
    if (got > 0 && read(probe_[0], now.data(), size) != got) return;  // the probe failed, not the library
    // errno still belongs to the failed write or pipe2 here, because the read above is not reached
    // when got is negative.
    if (got < 0 && errno != EFAULT) {
        std::memcpy(now.data(), lastText_.pointer, size);  // no probe here: read it as it is
    } else if (got != static_cast<ssize_t>(size)) {
        // Reached on EFAULT and also on a short write, where the start of the text could be read
        // but not all of it.
        badText_ = "the text of " + lastText_.call + " (\"" + escaped(lastText_.text) +
                   "\") could no longer be read after " + r_.currentStep() +
                   ", though it must stay valid until the library's next FormatValue";
        return;
    }
    if (now.compare(0, size, lastText_.text.c_str(), size) != 0) {
        // Cuts the bytes at their own terminator, so that the message shows the text as a reader
        // of the pointer would now see it.
        now.resize(strnlen(now.data(), now.size()));
        badText_ = "the text of " + lastText_.call + " (\"" + escaped(lastText_.text) + "\") changed to \"" +
                   escaped(now) + "\" after " + r_.currentStep() +
                   ", though it must stay as it was until the library's next FormatValue";
    }
}

// HostTiming is the host's, and the machine only reads it: after every call it holds what the
// host wrote, and header word 4 still points to it.
void Session::checkTiming(Machine& m) {
    const HostTiming* given = m.givenTiming();
    // Words 0 and 1 are the host's own business: whatever it wrote before the first look.
    const auto words = hostWords_.try_emplace(&m, given->word0, given->word1).first->second;
    const HostTiming want = {words.first, words.second, m.timing().samplesPerSecond, m.timing().samplesPerTick};
    const HostTiming* now = m.object()->hostTiming;
    // Both parts are needed: the machine could leave the words alone and redirect the pointer, or
    // keep the pointer and write through it.
    if (now == given && std::memcmp(given, &want, sizeof want) == 0) return;
    ++timingWrites_;
    if (timingWrite_.empty()) {
        if (now != given) {
            timingWrite_ = std::string(r_.currentStep()) + " changed header word 4, the host's pointer to its timing";
        } else {
            // Walks the two structs as four consecutive int32 words, so names must stay in the
            // order of HostTiming's fields.
            const int32_t* was = &want.word0;
            const int32_t* is = &given->word0;
            const char* names[] = {"word 0", "word 1", "samplesPerSecond", "samplesPerTick"};
            for (int i = 0; i < 4; ++i)
                if (was[i] != is[i]) {
                    timingWrite_ = std::string(r_.currentStep()) + " wrote into the host's timing: its " + names[i] +
                                   " " + std::to_string(was[i]) + " became " + std::to_string(is[i]);
                    break;
                }
        }
    }
    // Putting back both the pointer and the words means that one stray write is counted once, and
    // not again by each later check.
    m.object()->hostTiming = const_cast<HostTiming*>(given);
    *const_cast<HostTiming*>(given) = want;  // as the host would have it, for the rest of the session
}

// Every parameter, and indexes beside them, with values at and beyond the edges of each range.
void Session::sweepValueTexts(Machine& m) {
    const int32_t count = info_.parameterCount;
    // Indexes outside the range come first, then the real ones. For 3 parameters the near misses
    // are -2, -1, 3 and 4.
    std::vector<int32_t> indexes = {INT32_MIN, -2, -1, count, count + 1, INT32_MAX};
    for (int32_t p = 0; p < count; ++p) indexes.push_back(p);
    // A generator of its own keeps the sweep from advancing any machine's random stream.
    Random random(options_.seed ^ 0x7E57);
    for (int32_t p : indexes) {
        std::vector<int32_t> values = {0, 1, -1, INT32_MIN, INT32_MAX, random.range32(INT32_MIN, INT32_MAX)};
        if (p >= 0 && p < count) {
            const ParameterInfo& d = m.parameter(p);
            const int32_t edges[] = {d.minValue,
                                     d.maxValue,
                                     d.defaultValue,
                                     d.noValue,
                                     d.minValue - 1,
                                     d.maxValue + 1,
                                     random.range32(d.minValue, d.maxValue)};
            values.insert(values.end(), std::begin(edges), std::end(edges));
            // Samples the range in steps of a 64th, but at least 1. A range of 0..1000 is tried at
            // 0, 15, 30 and so on up to 990, while one of 0..127 is tried at every value. The
            // 64-bit counter can step past INT32_MAX, so the loop also ends for a range that
            // reaches it.
            for (int64_t v = d.minValue; v <= d.maxValue; v += std::max<int64_t>(1, (d.maxValue - d.minValue) / 64))
                values.push_back(static_cast<int32_t>(v));
        }
        for (int32_t v : values) formatValue(m, p, v);
    }
}

// The order follows a host's tick: values and attributes first, then perhaps a new tick length,
// then Tick, and only then commands, value texts and the samples. Every random choice comes from
// the runner's own generator; drawing from a shared one would give the twins different calls.
void Session::tick(Runner& runner, int index, int tickNumber) {
    Machine& m = *runner.machine;
    Random& random = runner.random;
    // The first tick carries every value, as hosts do; later ones leave about half unchanged.
    for (int p = 0; p < m.parameterCount(); ++p) {
        if (tickNumber > 0 && random.chance(2)) continue;
        const ParameterInfo& d = m.parameter(p);
        // Minimum, maximum and default each come up one time in eight; the other five picks take a
        // random value within the range.
        const int64_t pick = random.range(0, 7);
        m.setParameter(p, pick == 0   ? d.minValue
                          : pick == 1 ? d.maxValue
                          : pick == 2 ? d.defaultValue
                                      : random.range32(d.minValue, d.maxValue));
    }
    if (m.attributeCount() > 0 && random.chance(6)) {
        for (int a = 0; a < m.attributeCount(); ++a)
            m.setAttribute(a, random.range32(m.attribute(a).minValue, m.attribute(a).maxValue));
        r_.step("rate %d Hz, machine %d, tick %d: ApplyAttributes", rate_, index, tickNumber);
        m.applyAttributes();
        checkTiming(m);
    }
    // GetInfo belongs to the library rather than to a machine, so one call per tick is enough. The
    // text checked after it may be that of another machine, since lastText_ is shared by all of
    // them.
    if (index == 0) {
        r_.step("rate %d Hz, tick %d: GetInfo", rate_, tickNumber);
        library_->getInfo()();
        checkLastText();
    }
    // Only the tick length changes, as a tempo change would do; the sample rate stays. The block
    // loop below reads the length from the machine again and so follows it.
    if (random.chance(6)) m.setTiming(Timing{rate_, tickLength(rate_, random)});
    r_.step("rate %d Hz, machine %d, tick %d: Tick", rate_, index, tickNumber);
    m.tick();
    checkTiming(m);
    checkLastText();
    if (random.chance(4)) {
        const int32_t command = commandIndex(random);
        r_.step("rate %d Hz, machine %d, tick %d: RunCommand(%d)", rate_, index, tickNumber, command);
        m.runCommand(command);
        checkTiming(m);
        ++commandCalls_;
    }
    for (int i = 0; i < 3 && m.parameterCount() > 0; ++i) {
        // The bounds reach one index past each end: with 3 parameters p is -1..3, of which -1 and
        // 3 are outside and get a value from -5..70000 instead of from a record.
        const int32_t p = random.range32(-1, m.parameterCount());
        const bool inside = p >= 0 && p < m.parameterCount();
        formatValue(
            m, p,
            inside ? random.range32(m.parameter(p).minValue, m.parameter(p).maxValue) : random.range32(-5, 70000));
    }
    // The tick's samples in blocks of random size, as a host splits a tick around events.
    for (int32_t left = m.timing().samplesPerTick; left > 0;) {
        // One block in eight is drawn from 1..16 frames, so that very short blocks occur often.
        // The last block is cut to what remains: with 100 frames left, a draw of 300 gives 100,
        // and the counts add up exactly to the tick.
        const int32_t count = std::min(left, random.chance(8) ? random.range32(1, 16) : random.range32(1, 4096));
        block(runner, index, tickNumber, count);
        left -= count;
    }
}

// Fills the buffer, makes one Work call under the allocation counter and the clock, and then
// inspects the results. The bounds come first, because the group stops on damage; the samples come
// last, and only when the answer was true.
void Session::block(Runner& runner, int index, int tickNumber, int32_t count) {
    Random& random = runner.random;
    const int32_t mode = random.range32(0, 3);
    const size_t samples = 2 * static_cast<size_t>(count);
    // Against a guard page, at the block's end and at its start in turn.
    float* const buffer =
        guarded_.place(samples, blocks_ % 2 == 0 ? GuardedBlock::Edge::End : GuardedBlock::Edge::Start);
    // Five kinds of input: silence, noise at full scale, random jumps between the two extremes, a
    // single impulse, and quiet noise mixed with denormals. 1e-40 lies below the smallest normal
    // float, about 1.2e-38.
    switch (random.range(0, 4)) {
        case 0:
            std::fill_n(buffer, samples, 0.0f);
            break;
        case 1:
            for (size_t i = 0; i < samples; ++i) buffer[i] = random.sample(32767.0f);
            break;
        case 2:
            for (size_t i = 0; i < samples; ++i) buffer[i] = random.chance(2) ? 32768.0f : -32768.0f;
            break;
        case 3:
            std::fill_n(buffer, samples, 0.0f);
            buffer[static_cast<size_t>(random.range(0, static_cast<int64_t>(samples) - 1))] = random.sample(32767.0f);
            break;
        default:
            for (size_t i = 0; i < samples; ++i) buffer[i] = random.chance(4) ? 1e-40f : random.sample(1.0f);
            break;
    }
    Machine& m = *runner.machine;
    // The step is set before the call because the messages of the checks afterwards name the call
    // through currentStep().
    r_.step("rate %d Hz, machine %d, tick %d: Work(count %d, mode %d)", rate_, index, tickNumber, count, mode);
    const auto start = std::chrono::steady_clock::now();
    // Counting covers the Work call alone. The strings built further down allocate too and must
    // stay outside it.
    startCountingAllocations();
    const bool answer = m.work(buffer, count, mode);
    const long allocations = stopCountingAllocations();
    workSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string damage = guarded_.damage();
    if (!damage.empty()) {
        r_.fail("work-bounds", std::string(r_.currentStep()) + " " + damage);
        r_.stopGroup();
    }
    checkTiming(m);
    checkLastText();
    ++blocks_;
    frames_ += count;
    const std::string where = "rate " + std::to_string(rate_) + " Hz, machine " + std::to_string(index) + ", tick " +
                              std::to_string(tickNumber) + ", Work(count " + std::to_string(count) + ", mode " +
                              std::to_string(mode) + ")";
    if (allocations > 0) {
        ++allocatingCalls_;
        allocations_ += allocations;
        if (firstAllocation_.empty()) firstAllocation_ = where;
    }
    // The answer goes into the digest even when it is false, so twins that differ only in their
    // answers still end up with different digests.
    runner.digest = (runner.digest ^ (answer ? 1u : 0u)) * 1099511628211ull;
    if (!answer) return;  // the host ignores the buffer
    for (size_t i = 0; i < samples; ++i) {
        uint32_t bits;
        // The raw bits are hashed, a whole 32-bit word at a time. This tells 0.0 from -0.0 and
        // gives a NaN a definite value, where comparing floats would do neither.
        std::memcpy(&bits, &buffer[i], sizeof bits);
        runner.digest = (runner.digest ^ bits) * 1099511628211ull;
        if (!std::isfinite(buffer[i])) {
            // Samples alternate left and right, so sample 7 is the right one of frame 3.
            if (nonFinite_ == 0)
                firstNonFinite_ = where + " answered true with " + (i % 2 == 0 ? "left" : "right") +
                                  " sample of frame " + std::to_string(i / 2) + " = " + std::to_string(buffer[i]);
            ++nonFinite_;
        }
    }
}

void Session::measureIdle() {
    Machine m(library_, Timing{44100, 5292});
    // Removes this machine's entry from hostWords_ on every way out, an exception included. It is
    // declared after m and so destroyed before it, while the address still belongs to this
    // machine.
    struct Forget {
        std::map<const Machine*, std::pair<int32_t, int32_t>>& words;
        const Machine* machine;
        ~Forget() { words.erase(machine); }
    } forget{hostWords_, &m};
    m.tick();
    float* const frames = guarded_.place(512, GuardedBlock::Edge::End);
    std::fill_n(frames, 512, 0.0f);
    // These calls are not added to blocks_ or frames_. report() adds the same 20000 as a literal,
    // so the two numbers must change together.
    const int kBlocks = 20000;
    r_.step("an idle machine: Work(count 256, mode %d)", kModeOutput);
    const auto start = std::chrono::steady_clock::now();
    startCountingAllocations();
    // The buffer is cleared only once, before the loop; each call receives whatever the one before
    // it left there.
    for (int i = 0; i < kBlocks; ++i) m.work(frames, 256, kModeOutput);
    const long allocations = stopCountingAllocations();
    const std::string damage = guarded_.damage();
    if (!damage.empty()) {
        r_.fail("work-bounds", std::string(r_.currentStep()) + " " + damage);
        r_.stopGroup();
    }
    checkTiming(m);
    idleNanoseconds_ =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kBlocks;
    if (allocations > 0) {
        allocations_ += allocations;
        ++allocatingCalls_;
        if (firstAllocation_.empty()) firstAllocation_ = "an idle machine's Work(count 256, mode 2)";
    }
}

// Runs twelve fixed rates and two drawn from the seed, each with fresh machines. Needs at least
// one machine in the options, because the first one is used for the sweep without a test.
void Session::run() {
    std::vector<int32_t> rates = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 384000};
    Random seeds(options_.seed);
    rates.push_back(seeds.range32(8000, 384000));
    rates.push_back(seeds.range32(8000, 48000));
    bool swept = false;
    for (size_t rateIndex = 0; rateIndex < rates.size(); ++rateIndex) {
        rate_ = rates[rateIndex];
        rates_.insert(rate_);
        std::vector<Runner> runners;
        uint64_t twinSeed = 0;
        for (int i = 0; i < options_.machines; ++i) {
            // Machines 0 and 1 are twins: the same calls, so the same answers and output.
            const uint64_t seed = i == 1 ? twinSeed : seeds.next();
            // The first seed is kept for machine 1, which takes it instead of drawing one of its
            // own.
            if (i == 0) twinSeed = seed;
            Random random(seed);
            // The first tick length is drawn from the machine's own generator, which is then
            // copied into the runner in its advanced state. Twins thus start with equal timing and
            // equal streams.
            Timing timing{rate_, tickLength(rate_, random)};
            r_.step("rate %d Hz: creating machine %d", rate_, i);
            runners.push_back({std::make_unique<Machine>(library_, timing), random});
        }
        // Done once, at the first rate, while the machine has not yet had a Tick: value texts and
        // commands are to work that early too.
        if (!swept) {
            sweepValueTexts(*runners[0].machine);
            for (int32_t c = 0; c < static_cast<int32_t>(commands_.size()); ++c) {
                r_.step("rate %d Hz: RunCommand(%d) before any Tick", rate_, c);
                runners[0].machine->runCommand(c);
                checkTiming(*runners[0].machine);
                ++commandCalls_;
            }
            swept = true;
        }
        // Every machine gets tick t before any gets the next one, so the twins run interleaved
        // with the others, and state shared between machines can show up as a difference.
        for (int t = 0; t < options_.ticks; ++t) {
            for (size_t i = 0; i < runners.size(); ++i) tick(runners[i], static_cast<int>(i), t);
            // Digests accumulate from the machine's creation, so once they differ they will
            // practically always stay different. Only the first finding is kept, and it names the
            // tick in which the twins parted.
            if (runners.size() > 1 && runners[0].digest != runners[1].digest && twinMismatch_.empty())
                twinMismatch_ = "at " + std::to_string(rate_) +
                                " Hz two machines given the same calls answered or output differently in tick " +
                                std::to_string(t);
        }
        for (size_t i = 0; i < runners.size(); ++i) {
            unexpected_ += runners[i].machine->callbacks().unexpectedCalls();
            // Both records name the machine by address, so they are dropped before it is deleted.
            // Otherwise a new machine at that address could be taken for the old one.
            if (lastText_.machine == runners[i].machine.get()) lastText_.machine = nullptr;
            hostWords_.erase(runners[i].machine.get());
            r_.step("rate %d Hz: deleting machine %zu", rate_, i);
            runners[i].machine.reset();
        }
    }
    measureIdle();
    report();
}

void Session::report() {
    // The summary reads both ends of rates_, which must not be empty; run() has filled it by now.
    // Being a set, it counts a drawn rate that equals a fixed one only once.
    std::ostringstream where;
    where << blocks_ << " Work calls, " << frames_ << " frames, " << rates_.size() << " sample rates from "
          << *rates_.begin() << " to " << *rates_.rbegin() << " Hz, seed " << options_.seed;
    r_.info("session", where.str());
    if (nonFinite_ == 0)
        r_.pass("finite-output", "every sample finite for finite input in range, " + where.str());
    else
        r_.fail("finite-output", std::to_string(nonFinite_) + " samples not finite; the first: " + firstNonFinite_);

    // Nothing is tested here: block() and measureIdle() call fail and stopGroup() themselves as
    // soon as damage is found, and this pass relies on that.
    r_.pass("work-bounds",
            "each block against a guard page, at its end and at its start in turn, with canary samples on its other "
            "side: no Work reached past either edge");

    if (timingWrites_ == 0)
        r_.pass("host-timing", "no call wrote into the host's timing");
    else
        r_.fail("host-timing", std::to_string(timingWrites_) +
                                   " calls wrote into the host's timing, which machines "
                                   "only read; the first: " +
                                   timingWrite_);

    if (allocations_ == 0)
        r_.pass("no-alloc-in-work", "no allocator call inside " + std::to_string(blocks_ + 20000) + " Work calls");
    else
        r_.fail("no-alloc-in-work", "Work called the allocator " + std::to_string(allocations_) + " times in " +
                                        std::to_string(allocatingCalls_) + " calls; the first: " + firstAllocation_);

    if (unexpected_ == 0)
        r_.pass("commands", std::to_string(commandCalls_) + " RunCommand calls over " +
                                (commands_.empty() ? std::string("no commands") : join(commands_)) +
                                " and indexes beyond them; no call of a host position a machine may not use");
    else
        r_.fail("commands", std::to_string(unexpected_) + " calls of host positions a machine may not use");

    const std::string calls =
        std::to_string(textCalls_) + " FormatValue calls over every parameter and indexes beyond: ";
    if (!textNote_.empty())
        r_.info("value-texts",
                "bytes above 127, shown escaped, which the host shows in its own code page: " + textNote_);
    // A bad text outranks the rest. With none, a library that gave no text at all also passes,
    // since null is an accepted answer.
    if (!badText_.empty())
        r_.fail("value-texts", badText_);
    else if (texts_ == 0)
        r_.pass("value-texts", calls + "all null");
    else
        r_.pass("value-texts", calls + std::to_string(texts_) + " texts of at most " + std::to_string(longestText_) +
                                   " characters, the rest null");

    // Twins need two machines; with fewer, an empty twinMismatch_ would prove nothing, so this is
    // reported as information and not as a pass.
    if (options_.machines < 2)
        r_.info("independent", "not checked: the session ran one machine at a time");
    else if (twinMismatch_.empty())
        r_.pass("independent", "two machines given the same calls among others answered and output the same");
    else
        r_.fail("independent", twinMismatch_);

    char cost[160];
    // The speed covers only the Work calls of block(): 3,000,000 frames in 0.5 seconds print as
    // 6.0. If no time was measured, it prints 0.0 and avoids the division.
    std::snprintf(
        cost, sizeof cost,
        "Work ran %.1f million frames per second in the session; an idle machine takes %.0f ns per block of 256 frames",
        workSeconds_ > 0 ? static_cast<double>(frames_) / workSeconds_ / 1e6 : 0.0, idleNanoseconds_);
    r_.info("cost", cost);
}

}  // namespace

void runSession(Reporter& r, std::shared_ptr<Library> library, const Options& options) {
    Session session(r, std::move(library), options);
    session.run();
}

}  // namespace pelmot::validate
