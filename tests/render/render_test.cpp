// pelmot-render end to end: the built command on small generated files, with the real machines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "render_files.h"
#include "tests/expected_records.h"

namespace pelmot::testing {
namespace {

using Args = std::vector<std::string>;

// Passes the audio through unchanged: no gain factor and no step.
const Args kIdentity = {"--machine", "Brumex", "--set", "Drive=0", "--set", "Amount=0"};

// Takes `a` by value, so callers can pass a braced list or a shared constant such as kIdentity and
// leave the constant unchanged.
Args join(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Whole frames, with the fraction dropped for each tick: 44100 * 60 / (240 * 8) = 1378.125 gives
// 1378. A later tick's start is a multiple of this floored length, so the fractions never add up
// to an extra frame.
int32_t samplesPerTick(int rate, double bpm, int tpb) {
    return static_cast<int32_t>(std::floor(rate * 60.0 / (bpm * tpb)));
}

// Frames the delay runs on after its input stops: its tail plus the 256 frames of margin it
// keeps, with the tail M + M * ln(2^-15) / ln|F| for the longer delay M and the feedback F.
int64_t delayTail(int64_t longer, double feedback) {
    // The number of rounds after which the feedback has brought a signal down by 2^-15, about
    // 36.14 for a feedback of 0.75. |F| must lie strictly between 0 and 1, or the logarithm and
    // the division give no usable count.
    const double quotient = std::log(std::ldexp(1.0, -15)) / std::log(std::fabs(feedback));
    // The cast drops the fraction of a frame. For a longer delay of 500 and a feedback of 0.75
    // this is 500 + 18070 + 256 = 18826.
    return longer + static_cast<int64_t>(static_cast<double>(longer) * quotient) + 256;
}

// The samples are interleaved, so the vector holds frames * channels values.
Audio silence(int rate, int channels, size_t frames) {
    return Audio{rate, channels, std::vector<float>(frames * channels, 0.0f)};
}

// Deterministic noise in whole 16-bit steps, different on both channels.
Audio noise(int rate, size_t frames, float amplitude) {
    Audio audio = silence(rate, 2, frames);
    uint32_t state = 12345;
    // The loop runs over samples, not frames, so left and right take alternate values of one
    // sequence. This is what makes the channels differ, and a test would notice if they were
    // swapped or mixed.
    for (float& s : audio.samples) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state fit a float exactly. Rounding to whole numbers keeps the
        // signal free of fractions that a 16-bit file would lose.
        s = std::round((static_cast<float>(state >> 8) / 16777216.0f * 2.0f - 1.0f) * amplitude);
    }
    return audio;
}

// Checks that a render succeeded and printed its summary. A failed ASSERT here leaves just this
// helper, not the test that called it, so the caller still goes on to read the output file.
void expectRendered(const Outcome& run) {
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(" frames, "), std::string::npos) << "no summary line: " << run.err;
}

// --- An impulse through the delay -------------------------------------------------------------

struct EchoCase {
    const char* unit;  // LengthUnit as its value text
    int left, right;   // the two DelayLength values
    double bpm;
    int tpb;
    int block;
    // The lengths in frames at 44100 Hz, worked out by hand from the units: a tick is
    // floor(44100 * 60 / (bpm * tpb)) frames (5292 at 125/4, 13230 at 100/2, 1378 at 240/8), a
    // tick/256 the floor of value * tick / 256, a ms value * 44100 / 1000 rounded down.
    int64_t leftFrames, rightFrames;
};

// GoogleTest finds this overload through the parameter's namespace, so it must stay beside
// EchoCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const EchoCase& c, std::ostream* os) {
    *os << c.unit << " " << c.left << "/" << c.right << " at " << c.bpm << " bpm, " << c.tpb << " tpb";
}

class DelayEchoes : public ::testing::TestWithParam<EchoCase> {};

// Each echo comes back one delay (plus one frame per round) later, carrying one more factor of the
// feedback; before the first echo the wet path is silent. The tail runs until the delay goes
// idle and no further.
TEST_P(DelayEchoes, ComeBackAtTheDelayLengthsScaledByTheFeedback) {
    const EchoCase c = GetParam();
    const int rate = 44100;
    const float amplitude = 10000.0f;
    const double feedback = 0.75;
    // At 125 BPM and 4 ticks a beat this is frame 5292 + 10 = 5302.
    const int64_t impulse = samplesPerTick(rate, c.bpm, c.tpb) + 10;  // after the first tick has set everything
    ScratchFolder dir;
    // The impulse is the input's last frame, so whatever follows it in the output is the delay's
    // tail.
    Audio in = silence(rate, 2, static_cast<size_t>(impulse + 1));
    in.samples[2 * impulse] = in.samples[2 * impulse + 1] = amplitude;
    writeAudio(dir.path("in.wav"), in);

    // The feedback text must agree with `feedback` above, which the expected sums and the tail are
    // worked out from. No --tail is passed, because the length the delay itself asks for is one of
    // the things tested.
    const Outcome run = render({"-i",        dir.path("in.wav"),
                                "-o",        dir.path("out.wav"),
                                "--format",  "float",
                                "--machine", "Tarvel",
                                "--set",     std::string("LengthUnit=") + c.unit,
                                "--set",     "L:DelayLength=" + std::to_string(c.left),
                                "--set",     "R:DelayLength=" + std::to_string(c.right),
                                "--set",     "FeedBack=75.0%",
                                "--bpm",     std::to_string(c.bpm),
                                "--tpb",     std::to_string(c.tpb),
                                "--block",   std::to_string(c.block)});
    expectRendered(run);
    const Audio out = readAudio(dir.path("out.wav"));
    ASSERT_EQ(out.channels, 2);

    // Indexed by channel, left first, as the samples are interleaved.
    const int64_t delays[2] = {c.leftFrames, c.rightFrames};
    for (int channel = 0; channel < 2; ++channel) {
        const int64_t d = delays[channel];
        SCOPED_TRACE("channel " + std::to_string(channel) + ", delay " + std::to_string(d));
        // The second echo's window ends at frame impulse + 3 * d + 1, so this keeps the reads
        // below inside the file.
        ASSERT_GT(out.frames(), static_cast<size_t>(impulse + 3 * d + 2));
        // The dry signal passes at full level and without delay.
        EXPECT_NEAR(out.at(impulse, channel), amplitude, 0.01);
        // ASSERT rather than EXPECT, so that a wrong delay stops at its first bad frame and does
        // not report thousands.
        for (int64_t f = impulse + 1; f < impulse + d; ++f) ASSERT_EQ(out.at(f, channel), 0.0f) << "frame " << f;
        // The echo must begin on this very frame. The sum below would also accept one that starts
        // a few frames late.
        EXPECT_GT(std::fabs(out.at(impulse + d, channel)), 1.0f);
        // The wet filters spread each echo over a few frames but keep its sum.
        for (int echo = 1; echo <= 2; ++echo) {
            // For a delay of 300 the first echo starts 300 frames after the impulse and the second
            // 601, because each further round costs one frame more.
            const int64_t start = impulse + echo * d + (echo - 1);
            double sum = 0.0;
            // A window of d + 1 frames reaches exactly to the start of the next echo, so no echo
            // is counted twice and none of its spread is missed.
            for (int64_t f = start; f < start + d + 1; ++f) sum += out.at(f, channel);
            // The expected sums are 7500 and 5625, each within 100.
            EXPECT_NEAR(sum, amplitude * std::pow(feedback, echo), amplitude * 0.01) << "echo " << echo;
        }
    }
    const int64_t tail = static_cast<int64_t>(out.frames()) - static_cast<int64_t>(in.frames());
    // The longer of the two delays decides when the machine goes idle, for both channels.
    const int64_t expected = delayTail(std::max(delays[0], delays[1]), feedback);
    EXPECT_GE(tail, expected);
    // Output is produced block by block, so the tail may run past the expected end by less than
    // one block. With a block of 1 it must match to the frame.
    EXPECT_LT(tail, expected + c.block);
}

// Every unit at two tempos and two ticks per beat: ms and samples must not move with either,
// tick and tick/256 must follow both.
INSTANTIATE_TEST_SUITE_P(Lengths, DelayEchoes,
                         ::testing::Values(EchoCase{"samples", 300, 500, 125, 4, 1, 300, 500},
                                           EchoCase{"samples", 300, 500, 100, 2, 64, 300, 500},
                                           EchoCase{"ms", 10, 15, 125, 4, 256, 441, 661},
                                           EchoCase{"ms", 10, 15, 100, 2, 256, 441, 661},
                                           EchoCase{"tick", 1, 2, 240, 8, 100, 1378, 2756},
                                           EchoCase{"tick", 3, 4, 125, 4, 512, 15876, 21168},
                                           EchoCase{"tick", 1, 2, 100, 2, 4096, 13230, 26460},
                                           EchoCase{"tick/256", 300, 512, 125, 4, 256, 6201, 10584},
                                           EchoCase{"tick/256", 300, 512, 100, 2, 1000, 15503, 26460}));

// At 8000 Hz a limit of 0.1 seconds is 800 frames, which gives 2000 + 800 = 2800. Both lengths are
// exact, so the limit must cut inside a block and not at the next block's end.
TEST(Tail, IsCutAtTheLimitOrLeftOutWithZero) {
    const int rate = 8000;
    ScratchFolder dir;
    writeAudio(dir.path("in.wav"), noise(rate, 2000, 3000.0f));
    struct {
        const char* tail;
        size_t frames;
    } cases[] = {{"0", 2000}, {"0.1", 2800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--tail ") + c.tail);
        const Outcome run =
            render({"-i", dir.path("in.wav"), "-o", dir.path("out.wav"), "--machine", "Tarvel", "--tail", c.tail});
        expectRendered(run);
        EXPECT_EQ(readAudio(dir.path("out.wav")).frames(), c.frames);
    }
}

// --- A chain --------------------------------------------------------------------------------

TEST(Chain, DriveThenDelayEqualsTheDelayFedWithTheDrivesOutput) {
    const int rate = 8000;
    ScratchFolder dir;
    writeAudio(dir.path("in.wav"), noise(rate, 4000, 6000.0f));
    const Args drive = {"--machine", "Brumex",     "--set", "Threshold=-20.0dB",
                        "--set",     "Drive=9000", "--set", "Amount=5000"};
    const Args delay = {"--machine", "Tarvel",           "--set", "LengthUnit=ms",
                        "--set",     "L:DelayLength=70", "--set", "LPF=2500Hz"};
    // The float format keeps the drive's fractions in driven.wav. With an integer format the
    // second render would start from a rounded signal and drift from the chained one. The same
    // tail limit makes the lengths comparable.
    const Args common = {"--format", "float", "--tail", "0.5"};

    // Three renders: the drive alone, the delay on the drive's file, then both machines in one
    // command. The second reads what the first wrote, so their order matters.
    expectRendered(render(join(join({"-i", dir.path("in.wav"), "-o", dir.path("driven.wav")}, drive), common)));
    expectRendered(render(join(join({"-i", dir.path("driven.wav"), "-o", dir.path("separate.wav")}, delay), common)));
    expectRendered(
        render(join(join(join({"-i", dir.path("in.wav"), "-o", dir.path("chained.wav")}, drive), delay), common)));

    const Audio in = readAudio(dir.path("in.wav"));
    const Audio driven = readAudio(dir.path("driven.wav"));
    const Audio separate = readAudio(dir.path("separate.wav"));
    const Audio chained = readAudio(dir.path("chained.wav"));
    ASSERT_EQ(driven.frames(), in.frames());  // the drive has no tail
    // The loop below indexes both outputs with one counter, so equal lengths are a precondition as
    // well as a result.
    ASSERT_EQ(chained.frames(), separate.frames());
    // The delay must have added a tail, or the comparison would cover nothing beyond the input.
    ASSERT_GT(chained.frames(), in.frames());
    double difference = 0.0, change = 0.0;
    for (size_t i = 0; i < chained.samples.size(); ++i) {
        // The largest single deviation is kept, not an average, so one wrong sample is enough to
        // fail.
        difference = std::max(difference, static_cast<double>(std::fabs(chained.samples[i] - separate.samples[i])));
        if (i < in.samples.size())
            change = std::max(change, static_cast<double>(std::fabs(chained.samples[i] - in.samples[i])));
    }
    EXPECT_LT(difference, 0.05);  // only the float file between the two renders rounds
    EXPECT_GT(change, 100.0);     // and the chain did change the signal
}

// --- Ticks ----------------------------------------------------------------------------------

struct TickCase {
    int rate;
    double bpm;
    int tpb;
    int tick;  // where the automation changes the drive
    int block;
};

void PrintTo(const TickCase& c, std::ostream* os) { *os << c.rate << " Hz " << c.bpm << " bpm " << c.tpb << " tpb"; }

class TickPlacement : public ::testing::TestWithParam<TickCase> {};

// The drive is memoryless, so its output changes exactly where the changed value arrives: at
// the first frame of the tick that carries it.
TEST_P(TickPlacement, AnAutomationChangeTakesEffectAtTheFirstFrameOfItsTick) {
    const TickCase c = GetParam();
    // The boundary is a multiple of the floored tick length. At 8000 Hz, 90 BPM and 3 ticks a beat
    // it is 5 * 1777 = 8885, while unrounded ticks of 1777.78 would put it near 8889. That case
    // tells the two ways of counting apart.
    const int64_t boundary = static_cast<int64_t>(c.tick) * samplesPerTick(c.rate, c.bpm, c.tpb);
    ScratchFolder dir;
    // Two more ticks follow the boundary, so there is signal on both sides of the change.
    Audio in = silence(c.rate, 2, static_cast<size_t>(boundary + 2 * samplesPerTick(c.rate, c.bpm, c.tpb)));
    // With a constant input a memoryless machine gives a constant output, so a step in the output
    // can come only from the automation.
    for (float& s : in.samples) s = 1000.0f;
    writeAudio(dir.path("in.wav"), in);
    // Each line holds a tick, a machine, a parameter and a value, and # starts a comment, also
    // after the value. The stream is a temporary that closes at the end of the statement, so the
    // file is complete before the render reads it.
    std::ofstream(dir.path("changes.txt")) << "# a change that a plain tick cannot hide\n"
                                           << c.tick << "  Brumex  Drive  0   # from here on\n";

    const Outcome run = render({"-i", dir.path("in.wav"), "-o", dir.path("out.wav"), "--format", "float", "--machine",
                                "Brumex", "--automation", dir.path("changes.txt"), "--bpm", std::to_string(c.bpm),
                                "--tpb", std::to_string(c.tpb), "--block", std::to_string(c.block)});
    expectRendered(run);
    const Audio out = readAudio(dir.path("out.wav"));
    ASSERT_EQ(out.frames(), in.frames());
    // The first and last frames stand for the two levels, one on each side of the boundary.
    const float before = out.at(0, 0), after = out.at(out.frames() - 1, 0);
    // If the two levels were equal, the loop below would pass wherever the change took place.
    ASSERT_GT(std::fabs(before - after), 10.0f);
    for (size_t f = 0; f < out.frames(); ++f) {
        // Exact equality leaves no room for a ramp or for a change that is one frame off. A block
        // that ran across the boundary would show here as a level that switches too early or too
        // late.
        ASSERT_EQ(out.at(f, 0), static_cast<int64_t>(f) < boundary ? before : after) << "frame " << f;
        ASSERT_EQ(out.at(f, 1), out.at(f, 0)) << "frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Tempi, TickPlacement,
                         ::testing::Values(TickCase{8000, 120, 4, 3, 256},   // 1000 frames a tick
                                           TickCase{11025, 125, 4, 2, 100},  // 1323, blocks cut at ticks
                                           TickCase{8000, 90, 3, 5, 7}));    // 1777

// The delay's filters are set afresh at each tick and decay per frame between: as long as blocks
// never cross a tick, the block size cannot change the output.
TEST(Blocks, DoNotChangeTheDelaysOutput) {
    const int rate = 8000;
    ScratchFolder dir;
    writeAudio(dir.path("in.wav"), noise(rate, 3000, 5000.0f));
    std::vector<Audio> outs;
    // The sizes run from one frame to more than a whole tick, which is 960 frames at 8000 Hz, 125
    // BPM and 4 ticks a beat. 37 does not divide a tick, so its blocks have to be cut short at the
    // boundaries.
    for (const char* block : {"1", "37", "256", "4096"}) {
        const std::string out = dir.path(std::string("out") + block + ".wav");
        expectRendered(render({"-i", dir.path("in.wav"), "-o", out, "--format", "float", "--machine", "Tarvel", "--set",
                               "LPF=1500Hz", "--set", "LengthUnit=samples", "--set", "L:DelayLength=50", "--tail",
                               "0.2", "--block", block}));
        outs.push_back(readAudio(out));
    }
    // The tail ends with the block in which the delay goes idle, so only its length may differ.
    size_t common = outs[0].samples.size();
    // The shortest output sets how far all of them can be compared.
    for (const Audio& out : outs) common = std::min(common, out.samples.size());
    // 3000 frames of two channels are the input itself. Going beyond that makes sure that part of
    // the tail is compared too.
    ASSERT_GT(common, 2u * 3000u);
    for (size_t i = 1; i < outs.size(); ++i) {
        // The outputs must be the same to the last bit. Three-iterator std::equal does not check
        // the second range's length, which is why `common` must be the minimum over all runs.
        ASSERT_TRUE(std::equal(outs[0].samples.begin(), outs[0].samples.begin() + static_cast<std::ptrdiff_t>(common),
                               outs[i].samples.begin()))
            << "run " << i;
    }
}

// --- Values -----------------------------------------------------------------------------------

struct TextCase {
    const char* machine;
    const char* text;  // NAME=TEXT
    const char* raw;   // NAME=VALUE for the same value
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.text; }

class ValueTexts : public ::testing::TestWithParam<TextCase> {};

// Three renders of one input: with the text, with the raw number and with the machine's defaults.
// The first two must agree exactly.
TEST_P(ValueTexts, SetTheValueWhoseTextTheyAre) {
    const TextCase c = GetParam();
    ScratchFolder dir;
    writeAudio(dir.path("in.wav"), noise(8000, 2000, 8000.0f));
    // Each call writes its own file and differs from the others only in the --set arguments.
    const auto run = [&](const Args& set, const std::string& name) {
        expectRendered(render(join({"-i", dir.path("in.wav"), "-o", dir.path(name), "--format", "float", "--tail",
                                    "0.3", "--machine", c.machine},
                                   set)));
        return readAudio(dir.path(name)).samples;
    };
    const auto byText = run({"--set", c.text}, "text.wav");
    EXPECT_EQ(byText, run({"--set", c.raw}, "raw.wav"));
    // Without this, two --set options that both did nothing would pass the comparison above.
    EXPECT_NE(byText, run({}, "default.wav"));
}

INSTANTIATE_TEST_SUITE_P(Texts, ValueTexts,
                         ::testing::Values(TextCase{"Tarvel", "LengthUnit=ms", "LengthUnit=1"},
                                           TextCase{"Tarvel", "FeedBack=75.0%", "FeedBack=112"},
                                           TextCase{"Tarvel", "WetLevel=-6.0dB", "WetLevel=900"},
                                           TextCase{"Tarvel", "LPF=800Hz", "LPF=800"},
                                           TextCase{"Brumex", "Threshold=-20.0dB", "Threshold=440"}));

TEST(Automation, TakesValueTextsAndMachinePlaces) {
    ScratchFolder dir;
    writeAudio(dir.path("in.wav"), noise(8000, 4000, 8000.0f));
    // The machine is given once by its place in the chain and once by name. Places count from 1,
    // so 2 is Tarvel, which follows the Brumex of kIdentity.
    std::ofstream(dir.path("text.txt")) << "0 2 WetLevel -6.0dB\n1 Tarvel FeedBack 75.0%\n";
    // The same two changes with place and name exchanged and raw values for the texts. The blank
    // line and the indented comment must be skipped.
    std::ofstream(dir.path("raw.txt")) << "0 Tarvel WetLevel 900\n\n   # same as above, raw\n1 2 FeedBack 112\n";
    // The Brumex in front passes the audio unchanged and is there just to give Tarvel the second
    // place.
    const Args chain = join(kIdentity, {"--machine", "Tarvel", "--format", "float", "--tail", "0.3"});
    expectRendered(render(
        join({"-i", dir.path("in.wav"), "-o", dir.path("text.wav"), "--automation", dir.path("text.txt")}, chain)));
    expectRendered(render(
        join({"-i", dir.path("in.wav"), "-o", dir.path("raw.wav"), "--automation", dir.path("raw.txt")}, chain)));
    // A render without automation, to show that the two files above change the output at all.
    expectRendered(render(join({"-i", dir.path("in.wav"), "-o", dir.path("plain.wav")}, chain)));
    EXPECT_EQ(readAudio(dir.path("text.wav")).samples, readAudio(dir.path("raw.wav")).samples);
    EXPECT_NE(readAudio(dir.path("text.wav")).samples, readAudio(dir.path("plain.wav")).samples);
}

// --- Files --------------------------------------------------------------------------------------

TEST(Files, MonoInputGivesStereoOutput) {
    ScratchFolder dir;
    Audio mono = noise(8000, 1500, 20000.0f);
    // noise() makes 3000 interleaved samples for 1500 frames. Read as one channel they would be
    // 3000 frames, so the vector is cut to 1500 as well. The two changes belong together.
    mono.channels = 1;
    mono.samples.resize(1500);
    writeAudio(dir.path("mono.wav"), mono);
    expectRendered(render(join({"-i", dir.path("mono.wav"), "-o", dir.path("out.wav")}, kIdentity)));
    const Audio out = readAudio(dir.path("out.wav"));
    ASSERT_EQ(out.channels, 2);
    ASSERT_EQ(out.frames(), mono.frames());
    for (size_t f = 0; f < out.frames(); ++f) {
        // Each side gets the mono sample at its full value, neither halved nor scaled.
        ASSERT_EQ(out.at(f, 0), mono.samples[f]) << "frame " << f;
        ASSERT_EQ(out.at(f, 1), mono.samples[f]) << "frame " << f;
    }
}

// A float file can hold more than full scale; integer output clips it, and never wraps it round.
TEST(Files, IntegerOutputClips) {
    const struct {
        const char* format;
        int encoding;
        double top;  // the largest value, in the format's own steps
        // How many steps of the format make one 16-bit step, the unit in which samples are
        // compared here.
        double steps;
    } cases[] = {{"16", SF_FORMAT_PCM_16, 32767, 1}, {"24", SF_FORMAT_PCM_24, 8388607, 256}};
    ScratchFolder dir;
    // Three stereo frames. If integers wrapped, 49150 would come back as 49150 - 65536 = -16386
    // and -33000 as 32536, so the first four values tell clipping from wrapping. The last two lie
    // within range and must survive.
    Audio in{8000, 2, {49150.0f, -49150.0f, 40000.0f, -33000.0f, 1234.5f, -20000.25f}};
    writeAudio(dir.path("loud.wav"), in, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--format ") + c.format);
        const std::string out = dir.path(std::string("out") + c.format + ".wav");
        expectRendered(render(join({"-i", dir.path("loud.wav"), "-o", out, "--format", c.format}, kIdentity)));
        // The mask drops the container and leaves the sample encoding.
        EXPECT_EQ(fileFormat(out) & SF_FORMAT_SUBMASK, c.encoding);
        const Audio got = readAudio(out);
        ASSERT_EQ(got.samples.size(), in.samples.size());
        // The negative side reaches one step further than the positive one. For 24 bits the limits
        // are 8388607 / 256 = 32767.99609375 and -8388608 / 256 = -32768, and both fit a float
        // exactly, so the comparisons below can be exact.
        const double top = c.top / c.steps, bottom = -(c.top + 1) / c.steps;
        EXPECT_EQ(got.samples[0], top);
        EXPECT_EQ(got.samples[1], bottom);
        EXPECT_EQ(got.samples[2], top);
        EXPECT_EQ(got.samples[3], bottom);
        // Half a step of the format is the most that rounding may move a value. In 16 bits 1234.5
        // may become 1234 or 1235, while 24 bits can hold it exactly.
        EXPECT_NEAR(got.samples[4], 1234.5, 0.5 / c.steps);
        EXPECT_NEAR(got.samples[5], -20000.25, 0.5 / c.steps);
    }
}

// What libsndfile reads comes in, and the default output keeps the input's sample format.
TEST(Files, ReadsWavAiffAndFlacAndWritesWhatTheSuffixAsksFor) {
    const struct {
        const char* in;
        int format;
        const char* out;
        int outFormat;
    } cases[] = {
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "noSuffix", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "out.aif", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    };
    // Whole 16-bit steps fit every format in the table, so the same samples must come back
    // whichever way they travel.
    const Audio in = noise(8000, 800, 12000.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
        // A new folder for each case, because the cases share file names and an output left by an
        // earlier one could hide a failure.
        ScratchFolder dir;
        writeAudio(dir.path(c.in), in, c.format);
        // No --format is passed, so the suffix alone picks the container and the input decides the
        // sample format. A name without a suffix gives WAV.
        expectRendered(render(join({"-i", dir.path(c.in), "-o", dir.path(c.out)}, kIdentity)));
        // Compares container and encoding together.
        EXPECT_EQ(fileFormat(dir.path(c.out)), c.outFormat);
        const Audio out = readAudio(dir.path(c.out));
        EXPECT_EQ(out.rate, 8000);
        ASSERT_EQ(out.samples.size(), in.samples.size());
        for (size_t i = 0; i < in.samples.size(); ++i) ASSERT_NEAR(out.samples[i], in.samples[i], 0.01) << i;
    }
}

// --- Bad input ------------------------------------------------------------------------------------

struct BadCase {
    // Becomes part of the test's name, so it may hold only letters and digits and must be unique
    // in the table.
    const char* name;
    Args args;            // IN, OUT, TXT, DIR stand for files of the scratch folder
    const char* message;  // a part of the message that names the problem
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public ::testing::TestWithParam<BadCase> {};

// Status 2, a message naming the problem, nothing at OUT and nothing left beside it.
TEST_P(BadInput, IsRefusedWithStatus2AndNoOutput) {
    const BadCase& c = GetParam();
    ScratchFolder dir;
    writeAudio(dir.path("in.wav"), noise(8000, 500, 1000.0f));
    // 400 samples of four channels make 100 frames, a valid file that is refused for its channel
    // count alone.
    writeAudio(dir.path("four.wav"), Audio{8000, 4, std::vector<float>(400, 0.0f)});
    std::ofstream(dir.path("text.wav")) << "this is no audio file\n";
    std::ofstream(dir.path("changes.txt")) << "# fine\n0 Tarvel FeedBack 96\n\n3 Tarvel FeedBack loud\n";
    // An output path that leads back to the input through a link. Comparing the two path strings
    // would not notice it.
    symlink(dir.path("in.wav").c_str(), dir.path("link.wav").c_str());
    // Taken after the setup and before the render, so any extra file found later was left by the
    // command, including a temporary one.
    const auto before = dir.entries();

    Args args;
    // IN and OUT are replaced only as whole arguments, and DIR/ only at the start of one, where
    // substr(4) drops the prefix. Anything else is passed on as it stands.
    for (const std::string& a : c.args) {
        if (a == "IN")
            args.push_back(dir.path("in.wav"));
        else if (a == "OUT")
            args.push_back(dir.path("out.wav"));
        else if (a.rfind("DIR/", 0) == 0)
            args.push_back(dir.path(a.substr(4)));
        else
            args.push_back(a);
    }
    const Outcome run = render(args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << "message: " << run.err;
    EXPECT_FALSE(exists(dir.path("out.wav")));
    auto after = dir.entries();
    // The order of directory entries is not fixed, so both lists are sorted before they are
    // compared.
    std::sort(after.begin(), after.end());
    auto expected = before;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(after, expected);
}

const Args kDelay = {"--machine", "Tarvel"};

// Each row gives its name, its arguments and a part of the expected message. Where the message
// matters to the user, the row pins its wording, so a changed text in the command has to be
// changed here too. The function at the end names each test after its row, in place of a plain
// index.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    ::testing::Values(
        BadCase{"UnknownOption", {"-i", "IN", "-o", "OUT", "--frobnicate"}, "--frobnicate"},
        BadCase{"NoInput", {"-o", "OUT", "--machine", "Tarvel"}, "no input"},
        BadCase{"MissingInput", {"-i", "DIR/nowhere.wav", "-o", "OUT"}, "nowhere.wav: no such file"},
        BadCase{"UnreadableInput", {"-i", "DIR/text.wav", "-o", "OUT"}, "not an audio file"},
        BadCase{"FourChannels", {"-i", "DIR/four.wav", "-o", "OUT"}, "has 4 channels"},
        BadCase{"UnknownSampleFormat", {"-i", "IN", "-o", "OUT", "--format", "12"}, "--format"},
        BadCase{"UnknownSuffix", {"-i", "IN", "-o", "DIR/out.xyz"}, "suffix '.xyz'"},
        BadCase{"FormatTheContainerCannotHold",
                {"-i", "IN", "-o", "DIR/out.flac", "--format", "float"},
                "cannot hold float"},
        BadCase{
            "UnknownMachine", {"-i", "IN", "-o", "OUT", "--machine", "Nonesuch"}, "unknown machine 'Nonesuch'; found:"},
        BadCase{"MissingMachineFile", {"-i", "IN", "-o", "OUT", "--machine", "DIR/gone.so"}, "no such machine library"},
        BadCase{"UnknownParameter",
                {"-i", "IN", "-o", "OUT", "--machine", "Tarvel", "--set", "Feedbak=10"},
                "no parameter or attribute 'Feedbak' (it has: PreLevel, L:DelayLength"},
        BadCase{"SetBeforeMachine",
                {"-i", "IN", "-o", "OUT", "--set", "FeedBack=10", "--machine", "Tarvel"},
                "before any --machine"},
        BadCase{"ValueOutOfRange",
                {"-i", "IN", "-o", "OUT", "--machine", "Tarvel", "--set", "FeedBack=200"},
                "200 is outside its range 1..127"},
        BadCase{"AttributeOutOfRange",
                {"-i", "IN", "-o", "OUT", "--machine", "Tarvel", "--set", "Sweep(numsamples)=0"},
                "outside its range 1..1024"},
        // The whole list to its line's end, written out on purpose.
        BadCase{"UnknownValueText",
                {"-i", "IN", "-o", "OUT", "--machine", "Tarvel", "--set", "LengthUnit=bars"},
                "its texts: tick (0), ms (1), samples (2), tick/256 (3)\n"},
        BadCase{"BadAutomationLine",
                {"-i", "IN", "-o", "OUT", "--machine", "Tarvel", "--automation", "DIR/changes.txt"},
                "changes.txt:4: Tarvel parameter FeedBack: 'loud'"},
        BadCase{"MissingAutomationFile",
                {"-i", "IN", "-o", "OUT", "--machine", "Tarvel", "--automation", "DIR/none.txt"},
                "none.txt"},
        BadCase{"ZeroBpm", {"-i", "IN", "-o", "OUT", "--bpm", "0"}, "must be a positive number"},
        BadCase{"WordBpm", {"-i", "IN", "-o", "OUT", "--bpm", "fast"}, "--bpm"},
        BadCase{"NegativeTpb",
                {"-i", "IN", "-o", "OUT", "--tpb", "-2"},
                "--tpb: the ticks per beat must be a whole number from 1 to"},
        BadCase{"ZeroBlock",
                {"-i", "IN", "-o", "OUT", "--block", "0"},
                "--block: the block size must be a whole number from 1 to 65536"},
        BadCase{"NegativeTail", {"-i", "IN", "-o", "OUT", "--tail", "-1"}, "--tail"},
        BadCase{"OutputIsInput", {"-i", "IN", "-o", "IN"}, "is the input itself"},
        BadCase{"OutputIsInputThroughALink", {"-i", "IN", "-o", "DIR/link.wav"}, "is the input itself"}),
    [](const ::testing::TestParamInfo<BadCase>& row) { return std::string(row.param.name); });

// --- Descriptions, the demo and the picture ----------------------------------------------------

// The lines --info prints for one machine, in parts, from the tests' shared records: each part
// must appear on the line that starts with its index and name.
std::vector<std::pair<std::string, std::vector<std::string>>> infoLines(const expected::Machine& m) {
    std::vector<std::pair<std::string, std::vector<std::string>>> lines;
    // A head without parts: it is enough that some line starts with this text.
    lines.push_back({std::string(m.fullName) + " (short name " + m.shortName + ") by " + m.author, {}});
    for (int i = 0; i < m.parameterCount; ++i) {
        const expected::Parameter& p = m.parameters[i];
        std::string value = "default " + std::to_string(p.defaultValue);
        if (p.defaultText != nullptr) value += std::string(" (") + p.defaultText + ")";
        // The space after the name stops a name from matching a longer one that begins with it.
        // The space after the maximum does the same for numbers, so that 1..12 is not found in
        // 1..127.
        lines.push_back({std::to_string(i) + "  " + p.name + " ",
                         {p.valueType == 2 ? "8-bit" : "16-bit",
                          std::to_string(p.minValue) + ".." + std::to_string(p.maxValue) + " ", value}});
    }
    // A machine without attributes must say so and not simply leave the section out.
    if (m.attributeCount == 0) lines.push_back({"attributes: none", {}});
    for (int i = 0; i < m.attributeCount; ++i) {
        const expected::Attribute& a = m.attributes[i];
        lines.push_back({std::to_string(i) + "  " + a.name + " ",
                         {std::to_string(a.minValue) + ".." + std::to_string(a.maxValue) + " ",
                          "default " + std::to_string(a.defaultValue)}});
    }
    int index = 0;
    // Splits the commands at newlines, so "Reset" and "About..." give "0  Reset" and "1
    // About...". The loop has no condition of its own and ends at the terminating zero, after the
    // last piece is stored. An empty string gives one entry with an empty name; the pointer must
    // not be null.
    for (const char *c = m.commands, *start = c;; ++c) {
        if (*c == '\n' || *c == '\0') {
            lines.push_back({std::to_string(index++) + "  " + std::string(start, c), {}});
            if (*c == '\0') break;
            start = c + 1;
        }
    }
    return lines;
}

// The JSON object of each parameter, up to its default text.
std::vector<std::string> jsonParameters(const expected::Machine& m) {
    std::vector<std::string> parts;
    for (int i = 0; i < m.parameterCount; ++i) {
        const expected::Parameter& p = m.parameters[i];
        // Key order and spacing must match the command's output exactly, as the part is searched
        // for as plain text. It has no closing brace, because more keys may follow the default
        // text. Names and texts go in unescaped, so they must not contain quotes or backslashes.
        parts.push_back("{\"index\": " + std::to_string(i) + ", \"name\": \"" + p.name + "\", \"bits\": " +
                        (p.valueType == 2 ? "8" : "16") + ", \"min\": " + std::to_string(p.minValue) +
                        ", \"max\": " + std::to_string(p.maxValue) + ", \"noValue\": " + std::to_string(p.noValue) +
                        ", \"default\": " + std::to_string(p.defaultValue) + ", \"defaultText\": " +
                        (p.defaultText != nullptr ? "\"" + std::string(p.defaultText) + "\"" : "null"));
    }
    return parts;
}

TEST(Info, ShowsEachMachineAsAHostDoes) {
    for (const expected::Machine* m : {&expected::kDelayRecords, &expected::kDriveRecords}) {
        SCOPED_TRACE(m->fullName);
        const Outcome text = render({"--info", "--machine", m->shortName});
        ASSERT_EQ(text.status, 0) << text.err;
        std::istringstream in(text.out);
        std::vector<std::string> printed;
        for (std::string line; std::getline(in, line);) {
            // The indentation is stripped because the expected heads have none. A blank line has
            // no first character to start from and is stored as empty.
            const size_t start = line.find_first_not_of(' ');
            printed.push_back(start == std::string::npos ? "" : line.substr(start));
        }
        for (const auto& [head, parts] : infoLines(*m)) {
            // Takes the first line that begins with the head. Parameters, attributes and commands
            // all count from 0, so it is the name after the index that tells them apart.
            const auto line = std::find_if(printed.begin(), printed.end(),
                                           [&](const std::string& l) { return l.rfind(head, 0) == 0 || l == head; });
            // Must be an ASSERT, since the parts below are looked up through this iterator.
            ASSERT_NE(line, printed.end()) << "no line starts with '" << head << "' in\n" << text.out;
            for (const std::string& part : parts)
                EXPECT_NE(line->find(part), std::string::npos) << part << " in " << *line;
        }

        // The JSON text is searched as a whole, not line by line, so line breaks between the
        // objects do not matter.
        const Outcome json = render({"--json", "--machine", m->shortName});
        ASSERT_EQ(json.status, 0) << json.err;
        std::vector<std::string> parts = jsonParameters(*m);
        parts.push_back(std::string("\"shortName\": \"") + m->shortName + "\"");
        for (const std::string& part : parts)
            EXPECT_NE(json.out.find(part), std::string::npos) << part << " in\n" << json.out;
    }
    // What the records do not hold: the value texts of a list parameter and the commands as a list.
    // Whole lists, to their ends, so that a unit added to the machine and not here fails.
    const expected::Machine& delay = expected::kDelayRecords;
    const int unit = delay.indexOf("LengthUnit");
    std::string info = "values:", texts = "\"valueTexts\": {";
    // Builds both lists in one pass, and only the first value goes without a comma. The results
    // begin "values: 0 tick, 1 ms" and "valueTexts": {"0": "tick", "1": "ms".
    for (int32_t v = delay.parameters[unit].minValue; v <= delay.parameters[unit].maxValue; ++v) {
        const char* t = delay.valueText(unit, v);
        // A null text must stop the test here, because appending it to a string is undefined.
        ASSERT_NE(t, nullptr) << "the records pin every LengthUnit text; " << v << " has none";
        info += std::string(v == delay.parameters[unit].minValue ? " " : ", ") + std::to_string(v) + " " + t;
        texts += std::string(v == delay.parameters[unit].minValue ? "" : ", ") + "\"" + std::to_string(v) + "\": \"" +
                 t + "\"";
    }
    const Outcome text = render({"--info", "--machine", "Tarvel"});
    // The newline marks the end of the list. Without it a further unit at the end would go
    // unnoticed.
    EXPECT_NE(text.out.find(info + "\n"), std::string::npos) << info << " in\n" << text.out;
    const Outcome json = render({"--json", "--machine", "Tarvel"});
    // The closing brace and bracket do for the JSON lists what the newline does for the text.
    for (const std::string& part : {texts + "}", std::string("\"commands\": [\"Reset\", \"About...\"]")})
        EXPECT_NE(json.out.find(part), std::string::npos) << part << " in\n" << json.out;
}

// A machine is found by path, by full or short name, and through the environment's plug-in path.
TEST(Info, FindsMachinesByPathNameAndEnvironment) {
    ScratchFolder dir;
    const std::string library = std::string(PELMOT_PLUGIN_DIR) + "/pelmot Brumex.so";
    // The link gives the scratch folder a library of the same name. The description has to show
    // the path it was found at, which tells the two places apart.
    ASSERT_EQ(symlink(library.c_str(), dir.path("pelmot Brumex.so").c_str()), 0);
    const struct {
        Args args;
        std::vector<std::string> environment;
        // Passed on to render(). It is false for the two cases that must find the library in the
        // scratch folder.
        bool buildPlugins;
        std::string library;  // as the description shows it
    } cases[] = {
        {{"--machine", library}, {}, true, library},
        {{"--machine", "pelmot Brumex"}, {}, true, library},
        {{"--machine", "Brumex"}, {}, true, library},
        {{"--machine", "Brumex"},
         {"PELMOT_PLUGIN_PATH=/nonexistent:" + dir.path("")},
         false,
         dir.path("/pelmot Brumex.so")},
        {{"--machine", "Brumex", "--plugin-dir", dir.path("")}, {}, false, dir.path("/pelmot Brumex.so")},
    };
    // The first folder in the environment case does not exist, so the search has to go on to the
    // next one after the colon.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const Outcome run = render(join({"--info"}, c.args), c.environment, c.buildPlugins);
        ASSERT_EQ(run.status, 0) << run.err;
        // The label before the path and the newline after it make this a match of the whole path,
        // not of a part.
        EXPECT_NE(run.out.find("library: " + c.library + "\n"), std::string::npos) << run.out;
    }
}

TEST(Demo, RendersThroughBothMachinesAndDrawsThePicture) {
    ScratchFolder dir;
    // There is no -i here: --demo supplies the sound, and the machines work on it in the order
    // given.
    const Outcome run = render({"--demo", "--machine", "Brumex", "--set", "Drive=12000", "--machine", "Tarvel", "-o",
                                dir.path("demo.wav"), "--plot", dir.path("demo.svg")});
    expectRendered(run);
    const Audio out = readAudio(dir.path("demo.wav"));
    EXPECT_EQ(out.rate, 44100);
    EXPECT_EQ(out.channels, 2);
    EXPECT_GT(out.frames(), 3u * 44100u);  // a few seconds and the echoes' tail
    float peak = 0.0f;
    for (float s : out.samples) peak = std::max(peak, std::fabs(s));
    // Guards against a file of the right length that holds only silence.
    EXPECT_GT(peak, 1000.0f);

    std::ifstream svgFile(dir.path("demo.svg"));
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::string svg((std::istreambuf_iterator<char>(svgFile)), std::istreambuf_iterator<char>());
    // The mark that lets a later render draw over it, then the picture.
    EXPECT_EQ(svg.rfind("<!-- plot drawn by pelmot-render -->\n<svg", 0), 0u);
    size_t lanes = 0;
    // Each search starts one character after the last hit, so no polygon is counted twice.
    for (size_t at = svg.find("<polygon"); at != std::string::npos; at = svg.find("<polygon", at + 1)) ++lanes;
    EXPECT_EQ(lanes, 4u);  // input and output, left and right
    // The angle brackets tie the time labels to whole text elements, so ">0 s<" is not found in a
    // label such as "10 s".
    for (const char* part : {"input L", "output R", ">0 s<", ">2 s<"})
        EXPECT_NE(svg.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace pelmot::testing
