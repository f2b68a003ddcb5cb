// The page's live session, natively: frame for frame what pelmot-render's Render writes for the
// same chain, bypassed machines left out, and not one allocator call once it is made, whatever
// arrives while it plays.
#include "web/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/allocation_counter.h"
#include "host/render/demo.h"
#include "host/render/render.h"
#include "host/render/settings.h"

namespace pelmot::web {
namespace {

constexpr int32_t kRate = render::DemoSource::kRate;
constexpr double kBpm = 96.0;
constexpr int32_t kTicksPerBeat = 3;
constexpr int32_t kBlock = 256;
constexpr double kTail = 6.0;

std::vector<float> demo() {
    render::DemoSource source;
    std::vector<float> stereo(2 * static_cast<size_t>(source.frames()));
    source.read(stereo.data(), source.frames());
    return stereo;
}

// A kind's values in the session's order (parameters, then attributes): its defaults, with more
// feedback and shorter lines for the delay, so that its echoes are many and its tail is heard.
std::vector<int32_t> kindValues(char letter) {
    Machine machine(library(letter));
    std::vector<int32_t> values;
    for (int i = 0; i < machine.parameterCount(); ++i) {
        const std::string name = machine.parameter(i).name;
        values.push_back(name == "FeedBack" ? 112 : name == "L:DelayLength" ? 2 : machine.parameter(i).defaultValue);
    }
    for (int i = 0; i < machine.attributeCount(); ++i) values.push_back(machine.attribute(i).defaultValue);
    return values;
}

std::vector<int32_t> allValues() {
    std::vector<int32_t> all;
    for (const Kind& kind : kKinds) {
        const auto values = kindValues(kind.letter);
        all.insert(all.end(), values.begin(), values.end());
    }
    return all;
}

class VectorSource : public render::Source {
public:
    explicit VectorSource(const std::vector<float>& stereo) : stereo_(stereo) {}
    int samplesPerSecond() const override { return kRate; }
    int64_t frames() const override { return static_cast<int64_t>(stereo_.size() / 2); }
    render::SampleFormat naturalFormat() const override { return render::SampleFormat::Float; }
    int64_t read(float* stereo, int64_t count) override {
        const int64_t n = std::min(count, frames() - at_);
        std::memcpy(stereo, stereo_.data() + 2 * at_, static_cast<size_t>(2 * n) * sizeof(float));
        at_ += n;
        return n;
    }

private:
    const std::vector<float>& stereo_;
    int64_t at_ = 0;
};

// Render's output for a chain, at 1.0 full scale as the session gives it.
std::vector<float> rendered(const std::vector<float>& input, const std::string& letters) {
    const Timing timing{kRate, samplesPerTick(kRate, kBpm, kTicksPerBeat)};
    render::Chain chain;
    for (char letter : letters) {
        chain.push_back(std::make_unique<Machine>(library(letter), timing));
        Machine& machine = *chain.back();
        const auto values = kindValues(letter);
        for (int i = 0; i < machine.parameterCount(); ++i)
            render::applySetting(machine, {render::Setting::Kind::Parameter, i, values[i]});
        for (int i = 0; i < machine.attributeCount(); ++i)
            render::applySetting(machine, {render::Setting::Kind::Attribute, i, values[machine.parameterCount() + i]});
    }
    render::Automation automation;
    VectorSource source(input);
    std::vector<float> out;
    render::Render render(chain, automation, source,
                          render::RenderSettings{timing.samplesPerTick, kBlock, tailFrames(kTail, kRate)},
                          [&](const float* stereo, int32_t count) {
                              for (int32_t i = 0; i < 2 * count; ++i) out.push_back(stereo[i] / render::kFullScale);
                          });
    render.run(nullptr);
    return out;
}

// The session's output in 128-frame quanta until it finishes, then one quantum more.
std::vector<float> played(Session& session, std::vector<float>* inputs = nullptr) {
    std::vector<float> out;
    for (bool last = false; !last;) {
        last = session.finished();
        const float* quantum = session.process(128);
        for (int i = 0; i < 128; ++i) {
            out.push_back(quantum[4 * i]);
            out.push_back(quantum[4 * i + 1]);
            if (inputs) inputs->insert(inputs->end(), {quantum[4 * i + 2], quantum[4 * i + 3]});
        }
    }
    return out;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct ChainCase {
    const char* letters;
    const char* bypassed;
    const char* heard;  // the chain Render runs for the same sound
};

TEST(WebSession, GivesRendersOutputForTheChainAsHeard) {
    const auto input = demo();
    const auto values = allValues();
    const ChainCase cases[] = {
        {"BT", "", "BT"}, {"TB", "", "TB"}, {"T", "", "T"},  {"B", "", "B"},
        {"BT", "T", "B"}, {"BT", "B", "T"}, {"TB", "*", ""}, {"T", "T", ""},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(std::string(c.letters) + " bypassed '" + c.bypassed + "'");
        Session session(input, c.letters, kRate, kBpm, kTicksPerBeat, kBlock, kTail, values.data(), c.bypassed);
        std::vector<float> inputs;
        const auto live = played(session, &inputs);
        const auto want = rendered(input, c.heard);
        ASSERT_GE(live.size(), want.size());
        ASSERT_GT(want.size(), input.size() - 1);
        size_t differences = 0;
        for (size_t i = 0; i < want.size(); ++i) differences += sameBits(live[i], want[i]) ? 0 : 1;
        EXPECT_EQ(differences, 0u);
        for (size_t i = want.size(); i < live.size(); ++i) ASSERT_EQ(live[i], 0.0f) << "after the end, at " << i;
        // Beside the output, the chain's input at the same frame.
        for (size_t i = 0; i < input.size(); ++i) ASSERT_TRUE(sameBits(inputs[i], input[i] / render::kFullScale));
    }
}

// Bypass while it plays: a 5 ms ramp from the machine's output to its input, then the input.
TEST(WebSession, BypassCrossFadesToTheInput) {
    const auto input = demo();
    const auto values = allValues();
    Session session(input, "T", kRate, kBpm, kTicksPerBeat, kBlock, kTail, values.data(), "");
    int wet = 0;
    for (int i = 0; i < 300; ++i) {  // 38400 frames, past the first echoes
        const float* quantum = session.process(128);
        for (int f = 0; f < 128; ++f) wet += sameBits(quantum[4 * f], quantum[4 * f + 2]) ? 0 : 1;
    }
    ASSERT_GT(wet, 1000) << "the delay changes the sound before the bypass";
    session.setBypass('*', true);
    const int64_t from = 300 * 128 + 2 * kBlock;  // the blocks formed ahead, and the ramp's own length
    std::vector<float> out;
    for (int i = 0; i < 40; ++i) {
        const float* quantum = session.process(128);
        out.insert(out.end(), quantum, quantum + 4 * 128);
    }
    for (int64_t frame = from + kRate / 200; frame < 340 * 128; ++frame) {
        const size_t at = 4 * static_cast<size_t>(frame - 300 * 128);
        ASSERT_TRUE(sameBits(out[at], out[at + 2]) && sameBits(out[at + 1], out[at + 3])) << "frame " << frame;
    }
}

// A stop fades out within 5 ms of the blocks already formed and finishes: the frames just before
// the silence are the quietest.
TEST(WebSession, StopFadesOutAndFinishes) {
    const auto input = demo();
    const auto values = allValues();
    Session session(input, "BT", kRate, kBpm, kTicksPerBeat, kBlock, kTail, values.data(), "");
    session.setLoop(true);
    float loudest = 0.0f;
    for (int i = 0; i < 300; ++i) {
        const float* quantum = session.process(128);
        for (int f = 0; f < 2 * 128; ++f) loudest = std::max(loudest, std::fabs(quantum[f]));
    }
    session.stop();
    std::vector<float> left;
    for (int i = 0; i < 8; ++i) {
        const float* quantum = session.process(128);
        for (int f = 0; f < 128; ++f) left.push_back(quantum[4 * f]);
    }
    EXPECT_TRUE(session.finished());
    size_t end = left.size();
    while (end > 0 && left[end - 1] == 0.0f) --end;
    ASSERT_GT(end, 20u);
    ASSERT_LT(end, left.size()) << "silent at last";
    for (size_t f = end - 20; f < end; ++f) EXPECT_LT(std::fabs(left[f]), 0.1f * loudest) << "frame " << f;
}

// Once made, the session never calls the allocator, whatever the page sends while it plays.
TEST(WebSession, AllocatesNothingOnceMade) {
    const auto input = demo();
    const auto values = allValues();
    Session session(input, "BT", kRate, kBpm, kTicksPerBeat, kBlock, kTail, values.data(), "");
    session.setLoop(true);
    startCountingAllocations();
    for (int i = 0; i < 400; ++i) {
        if (i == 20) session.setBypass('T', true);
        if (i == 40) session.setBypass('T', false);
        if (i == 60) session.setBypass('*', true);
        if (i == 80) session.setBypass('*', false);
        if (i == 100) session.setChain("TB");
        if (i == 140) session.setChain("T");
        if (i == 180) session.setChain("BT");
        if (i == 200) session.setTempo(140.0, 4);
        if (i == 220) session.machine('T')->setCheckedParameter(4, 100);
        if (i == 240) session.machine('T')->runCommand(0);
        if (i == 300) session.setLoop(false);
        if (i == 380) session.stop();
        session.process(i % 3 == 0 ? Session::kMostFrames : 128);
    }
    const int64_t position = session.position();
    EXPECT_EQ(stopCountingAllocations(), 0);
    EXPECT_GT(position, 0);
    EXPECT_TRUE(session.finished());
}

// A new order goes on from the same place in the input.
TEST(WebSession, ANewOrderPlaysOnFromTheSamePlace) {
    const auto input = demo();
    const auto values = allValues();
    Session session(input, "BT", kRate, kBpm, kTicksPerBeat, kBlock, kTail, values.data(), "");
    for (int i = 0; i < 100; ++i) session.process(128);
    const int64_t before = session.position();
    session.setChain("TB");
    for (int i = 0; i < 10; ++i) session.process(128);
    // Blocks are read up to one ahead of the quanta served.
    EXPECT_NEAR(static_cast<double>(session.position() - before), 10 * 128, kBlock);
    EXPECT_FALSE(session.finished());
}

}  // namespace
}  // namespace pelmot::web
