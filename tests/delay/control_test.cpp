// The delay's description, its Tick, attribute, commands and value texts, through the built
// library on the host stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "tests/delay/delay.h"
#include "tests/golden.h"
#include "tests/records_check.h"

namespace pelmot::testing {
namespace {

TEST(DelayDescription, Records) {
    auto library = delayLibrary();
    const MachineInfo* info = library->getInfo()();
    EXPECT_EQ(info, library->getInfo()());
    expectRecords(*info, expected::kDelayRecords);
}

// The host writes each value at its own place in the block: offsets follow the widths.
TEST(DelayDescription, ValueBlocksAreWhereTheHostWritesThem) {
    HostedDelay t;
    const size_t offsets[] = {0, 2, 4, 6, 7, 8, 10, 12, 14};
    static_assert(std::size(offsets) == kDelayParameterCount);
    for (int i = 0; i < kDelayParameterCount; ++i) EXPECT_EQ(t.machine.parameterOffset(i), offsets[i]) << i;
    EXPECT_EQ(t.machine.globalValuesSize(), 16u);
    DelayMachine& d = t.d();
    EXPECT_EQ(d.globalValues, &d.values);
    EXPECT_EQ(d.attributeValues, &d.attributes.sweep);
    t.raw(kFeedBack, 0x5A);
    t.raw(kLpf, 0x1234);
    EXPECT_EQ(d.values.feedBack, 0x5A);
    EXPECT_EQ(d.values.lpf, 0x1234);
}

// Header word 7 holds the extension, GlobalValues follow the nine header words and
// AttributeValues the packed block, as the host finds them in the object it was handed (the
// machine's own static_asserts pin the 32-bit byte offsets).
TEST(DelayLayout, ExtensionValuesAndAttributesAfterTheHeader) {
    const size_t word = sizeof(void*);
    HostedDelay t;
    const auto* base = reinterpret_cast<const unsigned char*>(t.machine.object());
    DelayMachine& d = t.d();
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&d.extension) - base, static_cast<ptrdiff_t>(7 * word));
    EXPECT_EQ(static_cast<const unsigned char*>(t.machine.object()->globalValues) - base,
              static_cast<ptrdiff_t>(9 * word));
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(t.machine.object()->attributeValues) - base,
              static_cast<ptrdiff_t>(9 * word) + expected::kDelayRecords.blockSize());
    EXPECT_EQ(t.machine.callbacks().extension(), &d.extension);
    EXPECT_EQ(d.GetExtension(), &d.extension);
}

TEST(DelayLifecycle, ConstructionLeavesTheLinesNullAndInitHookSetsTheStart) {
    MachineInterface* object = delayLibrary()->createMachine()();
    ASSERT_NE(object, nullptr);
    auto* d = static_cast<DelayMachine*>(object);
    void* const* word = reinterpret_cast<void* const*>(object);
    EXPECT_EQ(word[1], &d->values);
    EXPECT_EQ(word[2], nullptr);
    EXPECT_EQ(word[3], &d->attributes);
    EXPECT_EQ(word[4], nullptr);
    EXPECT_EQ(word[5], nullptr);
    EXPECT_EQ(word[6], nullptr);
    EXPECT_EQ(word[8], nullptr);
    EXPECT_EQ(d->delayLineL, nullptr);
    EXPECT_EQ(d->delayLineR, nullptr);
    delete object;

    CallLog log;
    HostedDelay t(Timing{}, &log);
    DelayMachine& m = t.d();
    ASSERT_NE(m.delayLineL, nullptr);
    ASSERT_NE(m.delayLineR, nullptr);
    for (int32_t i = 0; i < DelayMachine::kLineLength; ++i) {
        if (m.delayLineL[i] != 0.0f || m.delayLineR[i] != 0.0f) FAIL() << "slot " << i << " not cleared";
    }
    EXPECT_EQ(log.names(),
              (std::vector<std::string>{"AcquireHelper", "RegisterExtension", "Helper.Init", "Helper.Position10"}));
    EXPECT_EQ(log.calls[3].args, std::vector<HostValue>{1});
    EXPECT_EQ(m.writePos, 0);
    EXPECT_EQ(m.lengthUnit, 0);
    EXPECT_EQ(m.lpfCutoff, 0.0f);
    EXPECT_EQ(m.hpfCutoff, 0.0f);
    EXPECT_EQ(m.sampleRate, 22050.0f);
    EXPECT_TRUE(m.idle);
    EXPECT_EQ(m.silentCount, 0);
    EXPECT_EQ(m.feedbackSampleL, 0.0f);
    EXPECT_EQ(m.feedbackSampleR, 0.0f);
    for (const auto* s : {&m.lpfStateL, &m.lpfStateR, &m.hpfStateL, &m.hpfStateR}) {
        EXPECT_EQ(s->high, 0.0f);
        EXPECT_EQ(s->low, 0.0f);
        EXPECT_EQ(s->band, 0.0f);
    }
}

TEST(DelayLifecycle, DeletionDeletesTheHelperOnce) {
    CallLog log;
    {
        HostedDelay t(Timing{}, &log);
        t.machine.tick();
        log.calls.clear();
    }
    EXPECT_EQ(log.names(), std::vector<std::string>{"Helper.Deleted"});
}

TEST(DelayTick, FirstTickWithTheDefaults) {
    for (Timing timing : {Timing{44100, 5292}, Timing{48000, 5512}, Timing{22050, 1}, Timing{96000, 24000}}) {
        HostedDelay t(timing);
        t.machine.tick();
        const DelayMachine& d = t.d();
        EXPECT_EQ(d.targetDelayL, 3 * timing.samplesPerTick);
        EXPECT_EQ(d.targetDelayR, 4 * timing.samplesPerTick);
        EXPECT_EQ(d.feedback, 0.5f);
        EXPECT_EQ(d.lpfCoef, static_cast<float>(20000.0 / timing.samplesPerSecond));
        EXPECT_EQ(d.hpfCoef, 0.0f);
        EXPECT_EQ(d.preGain, 1.0f);
        EXPECT_EQ(d.dryGain, 1.0f);
        EXPECT_EQ(d.wetGain, 1.0f);
        EXPECT_EQ(d.sampleRate, static_cast<float>(timing.samplesPerSecond));
        EXPECT_EQ(d.lengthUnit, 0);
        EXPECT_EQ(d.lengthValueL, 3);
        EXPECT_EQ(d.lengthValueR, 4);
        // Not the tail of the zero delays before the first tick but that of the values it brings:
        // 16 times the longer delay at feedback 0.5 (15 times to fall by 2^-15, plus the delay).
        EXPECT_EQ(d.tailLength, 16 * d.targetDelayR);
    }
}

TEST(DelayTick, LengthConversionAndClamp) {
    struct Case {
        uint32_t unit, length;
        Timing timing;
        int32_t samples;
    };
    const Case cases[] = {
        {0, 3, {44100, 5512}, 16536},
        {3, 1, {44100, 5512}, 21},
        {1, 1, {44100, 5512}, 44},
        {1, 3, {48000, 1}, 144},
        {1, 1, {999, 1}, 1},  // 0.999 truncates to 0, clamped up
        {2, 777, {44100, 5512}, 777},
        {2, 0, {44100, 5512}, 1},
        {2, 65534, {44100, 5512}, 65534},
        {0, 10000, {44100, 5512}, 1048575},
        {0, 1, {44100, 1048575}, 1048575},
        {0, 1, {44100, 1048576}, 1048575},
        {0, 2, {44100, 524287}, 1048574},
        {3, 10000, {44100, 5512}, 215312},
        {3, 255, {44100, 1}, 1},
        {3, 257, {44100, 1}, 1},
        {1, 10000, {44100, 5512}, 441000},
        {4, 1, {44100, 5512}, 21},  // every unit above 2 counts 1/256 ticks
        {254, 512, {44100, 5512}, 11024},
        {0, 0, {44100, 5512}, 1},
        // Products beyond 32 bits clamp; in 32-bit arithmetic 4096 x (2^20 + 1) would wrap to 4096.
        {0, 4096, {44100, 1048577}, 1048575},
        {0, 10000, {44100, INT32_MAX}, 1048575},
        {1, 65534, {INT32_MAX, 1}, 1048575},
        {3, 65534, {44100, INT32_MAX}, 1048575},
        {0, 5, {44100, -100}, 1},
        {3, 10000, {44100, INT32_MIN}, 1},
        {1, 10000, {INT32_MIN, 1}, 1},
    };
    for (const Case& c : cases) {
        HostedDelay t(c.timing);
        t.machine.tick();
        t.tickRaw({{kLengthUnit, c.unit}, {kLengthL, c.length}, {kLengthR, c.length}});
        EXPECT_EQ(t.d().targetDelayL, c.samples) << "unit " << c.unit << " length " << c.length;
        EXPECT_EQ(t.d().targetDelayR, c.samples) << "unit " << c.unit << " length " << c.length;
        EXPECT_EQ(t.d().lengthUnit, static_cast<int32_t>(c.unit));
    }
}

TEST(DelayTick, UnitAloneConvertsBothStoredLengthsAgain) {
    HostedDelay t(Timing{44100, 5512});
    t.machine.tick();  // 3 and 4 ticks
    t.tickRaw({{kLengthUnit, 2}});
    EXPECT_EQ(t.d().targetDelayL, 3);
    EXPECT_EQ(t.d().targetDelayR, 4);
    // A unit and a length in one tick: the new length in the new unit.
    t.tickRaw({{kLengthUnit, 1}, {kLengthL, 10}});
    EXPECT_EQ(t.d().targetDelayL, 441);
    EXPECT_EQ(t.d().targetDelayR, 176);
    // A new timing alone moves neither length; the coefficients follow it at every tick.
    t.machine.setTiming(Timing{22050, 100});
    t.tickRaw({});
    EXPECT_EQ(t.d().targetDelayL, 441);
    EXPECT_EQ(t.d().lpfCoef, static_cast<float>(20000.0 / 22050.0));
    t.tickRaw({{kLengthR, 10}});
    EXPECT_EQ(t.d().targetDelayR, 220);
}

TEST(DelayTick, FeedbackFromItsValue) {
    const std::pair<uint32_t, float> cases[] = {{64, 0.0f},      {96, 0.5f},       {112, 0.75f},
                                                {1, -0.984375f}, {127, 0.984375f}, {32, -0.5f},
                                                {0, -1.0f},      {128, 1.0f},      {254, 2.96875f}};
    HostedDelay t;
    t.machine.tick();
    for (auto [value, factor] : cases) {
        t.tickRaw({{kFeedBack, value}});
        EXPECT_EQ(t.d().feedback, factor) << value;
    }
}

// The tail a tick computes: that of the delays and feedback of the tick before, or that of the
// values the tick brings where it is longer.
TEST(DelayTick, TailLength) {
    struct Case {
        uint32_t feedBack, lengthL, lengthR;
        int32_t tail;
    };
    const Case cases[] = {
        {112, 1000, 10, 37141},
        {64, 500, 800, 800},
        {1, 100, 100, 66120},
        {127, 100, 100, 66120},
        {100, 5000, 4000, 95353},
        {80, 3, 1, 25},
        {127, 10000, 0, 6612090},  // the right length 0 counts as 1
        // |F| >= 1 never dies away: no finite tail, so 0.
        {0, 1000, 1000, 0},
        {128, 1000, 1000, 0},
        {129, 1000, 1000, 0},
        {254, 1000, 1000, 0},
    };
    for (const Case& c : cases) {
        HostedDelay t;
        t.machine.tick();
        t.tickRaw({{kLengthUnit, 2}, {kLengthL, c.lengthL}, {kLengthR, c.lengthR}, {kFeedBack, c.feedBack}});
        t.tickRaw({});
        EXPECT_EQ(t.d().tailLength, c.tail) << c.feedBack << " " << c.lengthL << " " << c.lengthR;
        // A tick that shortens the tail keeps the old one for its own tick: echoes of the old
        // values may still be under way.
        t.tickRaw({{kFeedBack, 64}, {kLengthL, 7}, {kLengthR, 7}});
        EXPECT_EQ(t.d().tailLength, std::max(c.tail, 7));
        t.tickRaw({});
        EXPECT_EQ(t.d().tailLength, 7);
        // A tick that lengthens it has the new tail at once.
        t.tickRaw({{kLengthL, c.lengthL}, {kLengthR, c.lengthR}, {kFeedBack, c.feedBack}});
        EXPECT_EQ(t.d().tailLength, std::max(c.tail, 7));
        // A longer delay alone, or a higher feedback alone, likewise.
        t.tickRaw({{kFeedBack, 64}, {kLengthL, 7}, {kLengthR, 7}});
        t.tickRaw({});
        t.tickRaw({{kLengthL, 70}});
        EXPECT_EQ(t.d().tailLength, 70);
        t.tickRaw({{kFeedBack, 96}});
        EXPECT_EQ(t.d().tailLength, 16 * 70);
    }
    // The longest delay a tick can give with the slowest decay stays within 32 bits.
    HostedDelay t(Timing{44100, 5512});
    t.machine.tick();
    t.tickRaw({{kLengthL, 10000}, {kFeedBack, 127}});
    t.tickRaw({});
    EXPECT_GOLDEN_EQ(693327273, t.d().tailLength);
}

TEST(DelayTick, LevelsToGains) {
    const std::pair<uint32_t, float> cases[] = {
        {960, 1.0f},
        {0, 1.584892743267119e-05f},
        {1280, 39.81072235107422f},
        {1, 1.6032448911573738e-05f},
        {480, 0.003981071058660746f},
        {1000, 1.5848932266235352f},
    };
    for (auto [value, gain] : cases) {
        HostedDelay t;
        t.machine.tick();
        t.tickRaw({{kPreLevel, value}});
        EXPECT_GOLDEN_EQ(gain, t.d().preGain);
        EXPECT_EQ(t.d().dryGain, 1.0f);
        t.tickRaw({{kDryLevel, value}});
        EXPECT_EQ(t.d().dryGain, gain) << value;
        t.tickRaw({{kWetLevel, value}});
        EXPECT_EQ(t.d().wetGain, gain) << value;
        EXPECT_EQ(t.d().preGain, gain);
    }
}

TEST(DelayTick, CoefficientsFollowTheSampleRateAndStayStable) {
    struct Case {
        int32_t samplesPerSecond;
        uint32_t lpf, hpf;
        float lpfCoef, hpfCoef;
    };
    const Case cases[] = {
        {44100, 20000, 1000, 0.4535147249698639f, 0.022675737738609314f},
        {48000, 20000, 0, 0.4166666567325592f, 0.0f},
        {20000, 20000, 20000, 1.0f, 1.0f},
        // Cutoffs at or above the sample rate would run the filters away: held at 1.0.
        {11025, 20000, 20000, 1.0f, 1.0f},
        {16000, 20000, 18000, 1.0f, 1.0f},
        {44100, 65534, 65534, 1.0f, 1.0f},
        // LPF divides by the host's rate, HPF by sampleRate, its float: 16777221 becomes 16777220.
        {16777221, 20000, 20000, 0.001192092546261847f, 0.0011920926626771688f},
    };
    for (const Case& c : cases) {
        HostedDelay t(Timing{c.samplesPerSecond, 1000});
        t.machine.tick();
        t.tickRaw({{kLpf, c.lpf}, {kHpf, c.hpf}});
        SCOPED_TRACE(::testing::Message() << c.samplesPerSecond << " Hz, " << c.lpf << ", " << c.hpf);
        EXPECT_GOLDEN_EQ(c.lpfCoef, t.d().lpfCoef);
        EXPECT_GOLDEN_EQ(c.hpfCoef, t.d().hpfCoef);
        EXPECT_EQ(t.d().lpfCutoff, static_cast<float>(c.lpf));
    }
}

TEST(DelayTick, AllNoValuesChangeOnlyTailRateAndCoefficients) {
    HostedDelay t(Timing{44100, 5512});
    t.machine.tick();
    t.tickRaw({{kLengthUnit, 2}, {kLengthL, 300}, {kPreLevel, 700}, {kWetLevel, 1100}, {kHpf, 50}});
    std::vector<float> block(2 * 200, 100.0f);
    t.work(block);
    DelayMachine& d = t.d();
    const float lpfCoef = d.lpfCoef, hpfCoef = d.hpfCoef;
    std::vector<unsigned char> before(sizeof(DelayMachine));
    std::memcpy(before.data(), static_cast<const void*>(&d), before.size());
    t.tickRaw({});
    EXPECT_NE(d.lpfCoef, lpfCoef);  // the decay undone
    EXPECT_NE(d.hpfCoef, hpfCoef);
    // Put back what may change (and the host's own block) and the rest must be as it was.
    std::vector<unsigned char> after(sizeof(DelayMachine));
    const auto* old = reinterpret_cast<const DelayMachine*>(before.data());
    d.tailLength = old->tailLength;
    d.values = old->values;
    d.lpfCoef = lpfCoef;
    d.hpfCoef = hpfCoef;
    std::memcpy(after.data(), static_cast<const void*>(&d), after.size());
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i], after[i]) << "byte " << i;
}

// The host sets Sweep and calls ApplyAttributes; the machine keeps the value but nothing in the
// sound depends on it. Whatever it is set to, the output stays that of the default.
TEST(DelayAttributes, SweepChangesNoOutput) {
    auto echoes = [](const int32_t* sweep) {
        auto t = delayInSamples(7, 11, 120);
        if (sweep != nullptr) {
            t->machine.setAttribute("Sweep(numsamples)", *sweep);
            t->machine.applyAttributes();
        }
        std::vector<float> frames(2 * 200, 0.0f);
        frames[0] = 1000.0f;
        frames[1] = -500.0f;
        EXPECT_TRUE(t->work(frames));
        return frames;
    };
    const std::vector<float> plain = echoes(nullptr);
    EXPECT_NE(plain[2 * 7], 0.0f);  // the echo is there to be changed
    for (int32_t value : {1, 1024, 333}) {
        const std::vector<float> swept = echoes(&value);
        for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(bitsOf(swept[i]), bitsOf(plain[i])) << value << ", " << i;
    }
}

TEST(DelayCommands, AboutShowsItsTextOnceAndOtherIndexesDoNothing) {
    CallLog log;
    HostedDelay t(Timing{}, &log);
    t.machine.tick();
    std::vector<float> block(64, 1.0f);
    t.work(block);
    log.calls.clear();
    std::vector<unsigned char> before(sizeof(DelayMachine));
    std::memcpy(before.data(), static_cast<const void*>(t.machine.object()), before.size());
    for (int32_t command : {2, 3, -1, INT32_MIN, INT32_MAX}) t.machine.runCommand(command);
    std::vector<unsigned char> after(sizeof(DelayMachine));
    std::memcpy(after.data(), static_cast<const void*>(t.machine.object()), after.size());
    EXPECT_EQ(before, after);
    EXPECT_TRUE(log.calls.empty());

    t.machine.runCommand(1);
    ASSERT_EQ(t.machine.messages().size(), 1u);
    const std::string& text = t.machine.messages()[0];
    EXPECT_EQ(text.rfind("pelmot Tarvel", 0), 0u) << text;
    EXPECT_NE(text.find(PELMOT_VERSION), std::string::npos) << text;
    EXPECT_NE(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find('@'), std::string::npos);
    EXPECT_EQ(text.find("http"), std::string::npos);
    EXPECT_EQ(log.names(), std::vector<std::string>{"ShowMessage"});
    EXPECT_EQ(t.machine.callbacks().unexpectedCalls(), 0);
}

// The texts written out by hand on purpose, apart from the records: the machine's own statement.
TEST(DelayValueTexts, Table) {
    struct Case {
        int32_t parameter, value;
        const char* text;  // null: no text
    };
    const Case cases[] = {
        {0, 0, "-96.0dB"},
        {0, 960, "0.0dB"},
        {0, 1280, "32.0dB"},
        {7, 0, "-96.0dB"},
        {8, 1280, "32.0dB"},
        {7, 961, "0.1dB"},
        {0, 68, "-89.2dB"},
        {4, 1, "-98.4%"},
        {4, 96, "50.0%"},
        {4, 127, "98.4%"},
        {4, 64, "0.0%"},
        {4, 0, "-100.0%"},
        {3, 0, "tick"},
        {3, 1, "ms"},
        {3, 2, "samples"},
        {3, 3, "tick/256"},
        {5, 20000, "20000Hz"},
        {6, 0, "0Hz"},
        {5, -5, "-5Hz"},
        // The longest texts any 32-bit value can give.
        {0, INT32_MIN, "-214748464.0dB"},
        {8, INT32_MAX, "214748271.9dB"},
        {4, INT32_MIN, "-3355443300.0%"},
        {4, INT32_MAX, "3355443098.4%"},
        {5, INT32_MIN, "-2147483648Hz"},
        {6, INT32_MAX, "2147483647Hz"},
        // No text: the lengths, other units, indexes out of the table (compared unsigned).
        {1, 5, nullptr},
        {2, 5, nullptr},
        {3, 4, nullptr},
        {3, 255, nullptr},
        {3, -1, nullptr},
        {3, INT32_MIN, nullptr},
        {9, 0, nullptr},
        {-1, 0, nullptr},
        {INT32_MIN, 960, nullptr},
        {INT32_MAX, 1, nullptr},
    };
    HostedDelay t;
    const char* buffer = t.machine.formatValue(0, 960);
    ASSERT_NE(buffer, nullptr);
    for (const Case& c : cases) {
        std::string before = buffer;
        const char* text = t.machine.formatValue(c.parameter, c.value);
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr) << c.parameter << " " << c.value;
            EXPECT_EQ(before, buffer) << "a null answer leaves the buffer untouched";
        } else {
            EXPECT_EQ(text, buffer) << "one buffer for every text";
            EXPECT_STREQ(text, c.text) << c.parameter << " " << c.value;
        }
    }
}

TEST(DelayValueTexts, OneBufferForEveryMachineOfTheLibrary) {
    HostedDelay a, b;
    const char* first = a.machine.formatValue(5, 100);
    const char* second = b.machine.formatValue(6, 200);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "200Hz");
}

}  // namespace
}  // namespace pelmot::testing
