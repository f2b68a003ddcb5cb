// pelmot-render with the machines' presets, and a sound inside the delay's first tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include "host/machine.h"
#include "host/presets.h"
#include "render_files.h"
#include "tests/plugins.h"

namespace pelmot::testing {
namespace {

using Args = std::vector<std::string>;

// Noise from a fixed seed fills the first `sounding` frames of both channels and zeros follow up
// to `frames`. The loop writes interleaved samples without a bounds check, so `sounding` must not
// exceed `frames`.
Audio burst(int rate, size_t frames, size_t sounding) {
    Audio audio{rate, 2, std::vector<float>(frames * 2, 0.0f)};
    uint32_t state = 99;
    for (size_t i = 0; i < 2 * sounding; ++i) {
        // Unsigned arithmetic wraps at 2^32, so each run gets the same samples. The top 24 bits
        // fit a float exactly and end up as whole numbers from -8000 to 8000.
        state = state * 1664525u + 1013904223u;
        audio.samples[i] = std::round((static_cast<float>(state >> 8) / 16777216.0f * 2.0f - 1.0f) * 8000.0f);
    }
    return audio;
}

// The range excludes `to` and stops at the end of the audio, so a range that lies past the end
// gives 0. A test for silence has to check the length first.
float peak(const Audio& audio, int channel, size_t from, size_t to) {
    float p = 0.0f;
    for (size_t f = from; f < to && f < audio.frames(); ++f) p = std::max(p, std::fabs(audio.at(f, channel)));
    return p;
}

// 300 frames of noise at the very start, shorter than a tick (5292 frames at 44.1 kHz, 125 BPM
// and 4 ticks a beat): its echoes come 3 and 4 ticks later, as those of any later sound would.
TEST(FirstTick, AShortHitKeepsItsEchoes) {
    ScratchFolder dir;
    writeAudio(dir.path("in.wav"), burst(44100, 1000, 300));
    const Outcome run = render({"-i", dir.path("in.wav"), "-o", dir.path("out.wav"), "--format", "float", "--machine",
                                "Tarvel", "--tail", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio out = readAudio(dir.path("out.wav"));
    const size_t tick = 5292;
    // The last window below ends at 6 * 5292 + 300 = 32052. More than 42936 frames are asked for
    // here, so no window can look silent just because the file is short.
    ASSERT_GT(out.frames(), 8 * tick + 600);
    EXPECT_EQ(peak(out, 0, 400, 3 * tick), 0.0f) << "nothing between the hit and its first echo";
    EXPECT_GT(peak(out, 0, 3 * tick, 3 * tick + 300), 1000.0f) << "the left echo, 3 ticks later";
    EXPECT_GT(peak(out, 1, 4 * tick, 4 * tick + 300), 1000.0f) << "the right echo, 4 ticks later";
    // The left channel's second round, 2 * 3 ticks after the hit. The right channel's second would
    // come at 8 ticks.
    EXPECT_GT(peak(out, 0, 6 * tick, 6 * tick + 300), 500.0f) << "and the one after, at half the level";
}

// --preset NAME sets what the table says, exactly as --set with the same values would; --set
// after it goes on top.
TEST(Preset, SetsTheTablesValuesAndSetGoesOnTop) {
    ScratchFolder dir;
    writeAudio(dir.path("in.wav"), burst(44100, 6000, 4000));
    for (const Preset& preset : presets()) {
        SCOPED_TRACE(preset.name);
        const std::string machine = preset.machine;
        Args bySet = {"-i",    dir.path("in.wav"), "-o", dir.path("set.wav"), "--format",
                      "float", "--tail",           "1",  "--machine",         machine};
        for (const PresetValue& v : preset.values)
            bySet.insert(bySet.end(), {"--set", std::string(v.parameter) + "=" + std::to_string(v.value)});
        // A preset with 0 here is not set in ticks, so --tpb stays out and both renders use the
        // default.
        if (preset.ticksPerBeat > 0) bySet.insert(bySet.end(), {"--tpb", std::to_string(preset.ticksPerBeat)});
        const Outcome expected = render(bySet);
        ASSERT_EQ(expected.status, 0) << expected.err;
        // Any case, and hyphens for spaces.
        std::string name = preset.name;
        // "Dub Echo" becomes "DUB-ECHO". The cast to unsigned char is needed because toupper is
        // undefined for negative values.
        for (char& c : name) c = c == ' ' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const Outcome byPreset = render({"-i", dir.path("in.wav"), "-o", dir.path("preset.wav"), "--format", "float",
                                         "--tail", "1", "--machine", machine, "--preset", name});
        ASSERT_EQ(byPreset.status, 0) << byPreset.err;
        EXPECT_EQ(readAudio(dir.path("preset.wav")).samples, readAudio(dir.path("set.wav")).samples);
    }

    const Args base = {"-i",    dir.path("in.wav"), "-o", dir.path("a.wav"), "--format",
                       "float", "--tail",           "1",  "--machine",       "Brumex"};
    Args onTop = base;
    onTop.insert(onTop.end(), {"--preset", "Hard Fuzz", "--set", "Drive=0"});
    Args alone = base;
    // The values of Hard Fuzz written out by hand, with Drive replaced, so a change to that
    // preset's Threshold or Amount has to be made here too.
    alone.insert(alone.end(), {"--set", "Threshold=40", "--set", "Drive=0", "--set", "Amount=16383"});
    // Index 3 is the value after "-o" in `base`, so the order of that list matters.
    alone[3] = dir.path("b.wav");
    ASSERT_EQ(render(onTop).status, 0);
    ASSERT_EQ(render(alone).status, 0);
    EXPECT_EQ(readAudio(dir.path("a.wav")).samples, readAudio(dir.path("b.wav")).samples);
}

// A preset in ticks brings the ticks per beat it was set at, unless --tpb is given.
TEST(Preset, ItsTicksPerBeatApplyWhereTpbIsNotGiven) {
    const Preset* dub = findPreset("pelmot Tarvel", "Dub Echo");
    ASSERT_NE(dub, nullptr);
    ASSERT_GT(dub->ticksPerBeat, 0);
    ASSERT_NE(dub->ticksPerBeat, 4) << "the default would show nothing";
    ScratchFolder dir;
    writeAudio(dir.path("in.wav"), burst(44100, 6000, 4000));
    // The lambda returns the samples, so it uses EXPECT_EQ: the ASSERT macros return without a
    // value and would not compile here.
    auto run = [&](const std::string& out, const Args& more) {
        Args args = {"-i", dir.path("in.wav"), "-o", dir.path(out), "--format", "float", "--tail", "2"};
        args.insert(args.end(), more.begin(), more.end());
        const Outcome outcome = render(args);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        return readAudio(dir.path(out)).samples;
    };
    const std::string own = std::to_string(dub->ticksPerBeat);
    const auto byPreset = run("preset.wav", {"--machine", "Tarvel", "--preset", "Dub Echo"});
    EXPECT_EQ(byPreset, run("own.wav", {"--tpb", own, "--machine", "Tarvel", "--preset", "Dub Echo"}));
    // The value 4 was asserted above to differ from the preset's own, so equal output would mean
    // that --tpb was ignored.
    const auto given = run("given.wav", {"--tpb", "4", "--machine", "Tarvel", "--preset", "Dub Echo"});
    EXPECT_NE(given, byPreset) << "--tpb wins over the preset's";
    // A machine before it without a preset in ticks changes nothing.
    EXPECT_EQ(byPreset,
              run("chain.wav", {"--machine", "Brumex", "--preset", "Gentle Grit", "--set", "Drive=0", "--set",
                                "Amount=0", "--set", "Threshold=640", "--machine", "Tarvel", "--preset", "Dub Echo"}));
}

TEST(Preset, UnknownNamesAndMisplacedOptionsAreRefused) {
    ScratchFolder dir;
    writeAudio(dir.path("in.wav"), burst(44100, 100, 100));
    // Hard Fuzz is a preset of Brumex, so a name that exists for another machine must be refused
    // as well.
    const Outcome unknown =
        render({"-i", dir.path("in.wav"), "-o", dir.path("out.wav"), "--machine", "Tarvel", "--preset", "Hard Fuzz"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("its presets: Slapback, Dub Echo"), std::string::npos) << unknown.err;
    const Outcome early =
        render({"-i", dir.path("in.wav"), "-o", dir.path("out.wav"), "--preset", "Slapback", "--machine", "Tarvel"});
    EXPECT_EQ(early.status, 2);
    EXPECT_NE(early.err.find("before any --machine"), std::string::npos) << early.err;
    // Both renders name the same output, so one check at the end covers them.
    EXPECT_FALSE(exists(dir.path("out.wav")));
}

// Every preset names each parameter of its machine once, within its range.
TEST(Preset, TableCoversEveryParameterInRange) {
    for (const Preset& preset : presets()) {
        SCOPED_TRACE(preset.name);
        Machine machine(openPlugin(preset.machine));
        std::set<int> named;
        for (const PresetValue& v : preset.values) {
            const int index = machine.parameterIndex(v.parameter);
            // insert reports false for an index already in the set. Distinct indexes, as many as
            // the machine has parameters, mean that none is left out.
            EXPECT_TRUE(named.insert(index).second) << v.parameter << " twice";
            EXPECT_GE(v.value, machine.parameter(index).minValue) << v.parameter;
            EXPECT_LE(v.value, machine.parameter(index).maxValue) << v.parameter;
        }
        EXPECT_EQ(named.size(), static_cast<size_t>(machine.parameterCount()));
        // Comparing addresses also catches two presets with the same machine and name, as the
        // lookup can return just one of them. The loop must therefore take each preset by
        // reference.
        EXPECT_EQ(findPreset(preset.machine, preset.name), &preset);
    }
}

}  // namespace
}  // namespace pelmot::testing
