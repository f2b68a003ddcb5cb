// Runs the benchmarks with the console output as usual, then sets the figures of one run side by
// side: the ratios that say how close each machine comes to what it should cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// A benchmark's name without the options that a run adds to it ("/iterations:40").
std::string plainName(std::string name) {
    for (const char* option : {"/min_time:", "/iterations:"}) {
        const size_t at = name.find(option);
        if (at != std::string::npos) name.erase(at, name.find('/', at + 1) - at);
    }
    return name;
}

// Shows what the console reporter shows (only the aggregates when there are repetitions) and keeps,
// for every benchmark, the highest value each counter reached in any repetition: rates from the
// least disturbed repetition, so that a machine busy with other work disturbs the ratios least.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        bool aggregates = false;
        for (const Run& run : runs) aggregates = aggregates || run.run_type == Run::RT_Aggregate;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate || !aggregates) shown.push_back(run);
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto& counters = figures[plainName(run.run_name.str())];
            for (const auto& [name, counter] : run.counters) {
                auto [place, fresh] = counters.emplace(name, counter.value);
                if (!fresh && counter.value > place->second) place->second = counter.value;
            }
        }
        ConsoleReporter::ReportRuns(shown);
    }

    // A counter of a benchmark, or 0 when that benchmark did not run.
    double figure(const std::string& benchmark, const std::string& counter) const {
        const auto found = figures.find(benchmark);
        if (found == figures.end()) return 0.0;
        const auto value = found->second.find(counter);
        return value == found->second.end() ? 0.0 : value->second;
    }

    std::map<std::string, std::map<std::string, double>> figures;
};

void line(const char* what, double value, const char* goal) {
    if (value > 0.0) std::printf("  %-46s %9.4f   (%s)\n", what, value, goal);
}

void printRatios(const RecordingReporter& r) {
    std::printf("\nRatios in this run, from the fastest repetition of each benchmark\n");
    const char* const blocks[] = {"64", "256", "1024"};
    // Time per frame of the delay over time per frame of the chain alone: fps(chain) / fps(delay).
    const double chain = r.figure("Chain_LowPassState/256", "frames/s");
    for (const char* setting : {"Defaults", "Hpf200", "Delay1", "Delay1048575"}) {
        const double delay = r.figure(std::string("Delay_") + setting + "/256", "frames/s");
        const std::string what = std::string("Delay ") + setting + " at 256 / chain, per frame";
        if (delay > 0.0 && chain > 0.0) line(what.c_str(), chain / delay, "at most 1.25");
    }
    // Small blocks: the delay over its chain at the same block size, where the fixed cost of a Work
    // call weighs most.
    for (const char* size : {"16", "32", "64"}) {
        const double small = r.figure(std::string("Delay_Defaults/") + size, "frames/s");
        const double smallChain = r.figure(std::string("Chain_LowPassState/") + size, "frames/s");
        const std::string what = std::string("Delay Defaults at ") + size + " / chain at " + size;
        if (small > 0.0 && smallChain > 0.0) line(what.c_str(), smallChain / small, "at most 1.15");
    }
    // The one-path libraries over the same chain.
    for (const auto& [name, counters] : r.figures) {
        const std::string prefix = "Delay_Path_", suffix = "/256";
        if (name.rfind(prefix, 0) != 0 || name.size() < suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 || chain <= 0.0)
            continue;
        const std::string what = "Delay path " +
                                 name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()) +
                                 " at 256 / chain, per frame";
        line(what.c_str(), chain / counters.at("frames/s"), "at most 1.25");
    }
    // An idle block over an active block of the same size.
    for (const char* size : blocks) {
        const double active = r.figure(std::string("Delay_Defaults/") + size, "frames/s");
        const double idle = r.figure(std::string("Delay_Idle/") + size, "blocks/s");
        const std::string what = std::string("Delay idle / active block of ") + size;
        if (active > 0.0 && idle > 0.0) line(what.c_str(), (active / std::stod(size)) / idle, "below 0.01");
    }
    // Late in the tail, where the floats are subnormal, over early in the same tail.
    const double early = r.figure("Delay_TailEarly", "frames/s");
    for (const auto& [name, counters] : r.figures) {
        if (name.rfind("Delay_TailLate", 0) != 0 || early <= 0.0) continue;
        const std::string what = "Delay " + name.substr(std::string("Delay_").size()) + " / early";
        line(what.c_str(), early / counters.at("frames/s"), "at most 1.2");
    }
    // The drive as built over the same code built without vectorisation.
    for (const char* size : blocks) {
        const double vectorised = r.figure(std::string("Drive_Vectorised/") + size, "frames/s");
        const double scalar = r.figure(std::string("Drive_Scalar/") + size, "frames/s");
        const std::string what = std::string("Drive vectorised / scalar at ") + size;
        if (vectorised > 0.0 && scalar > 0.0) line(what.c_str(), vectorised / scalar, "at least 4 at 256");
    }
    // The drive's cycles per stereo frame at 1024 frames, time times the clock the library reads
    // (the nominal one where the system reports it), as shipped and on each path.
    const double clock = benchmark::CPUInfo::Get().cycles_per_second;
    for (const char* name : {"Drive_Vectorised", "Drive_Path_baseline", "Drive_Path_avx2", "Drive_Path_avx512"}) {
        const double rate = r.figure(std::string(name) + "/1024", "frames/s");
        const std::string what = std::string(name) + " at 1024, cycles a frame";
        if (rate > 0.0) line(what.c_str(), clock / rate, "avx512 at most 1, avx2 at most 1.5");
    }
    // A block of 16 frames over 16 frames' share of a block of 1024.
    const double drive16 = r.figure("Drive_Vectorised/16", "frames/s");
    const double drive1024 = r.figure("Drive_Vectorised/1024", "frames/s");
    if (drive16 > 0.0 && drive1024 > 0.0)
        line("Drive block of 16 / 16 frames at 1024", drive1024 / drive16, "at most 2");
    // The same on blocks off a 64-byte boundary, each against its own 1024-frame block.
    for (const char* offset : {"16", "32", "48"}) {
        const double small = r.figure(std::string("Drive_Offset/16/") + offset, "frames/s");
        const double large = r.figure(std::string("Drive_Offset/1024/") + offset, "frames/s");
        const std::string what = std::string("Drive block of 16 / 1024, ") + offset + " bytes off";
        if (small > 0.0 && large > 0.0) line(what.c_str(), large / small, "information");
    }
    if (drive1024 > 0.0) std::printf("  (cycles at %.0f MHz)\n", clock / 1e6);
    // The LV2 adapter: run() through lilv over the machine's Work alone, at 64 frames.
    for (const char* name : {"Lv2_Tarvel", "Lv2_TarvelRolling"}) {
        const double plugin = r.figure(std::string(name) + "/64", "frames/s");
        const double machine = r.figure("Lv2_TarvelWork/64", "frames/s");
        const std::string what = std::string(name) + " / Work at 64";
        if (plugin > 0.0 && machine > 0.0) line(what.c_str(), machine / plugin, "at most 1.1");
    }
    for (const char* name : {"Lv2_Brumex", "Lv2_BrumexRolling"}) {
        const double plugin = r.figure(std::string(name) + "/64", "frames/s");
        const double machine = r.figure("Lv2_BrumexWork/64", "frames/s");
        const std::string what = std::string(name) + " - Work at 64, ns a block";
        if (plugin > 0.0 && machine > 0.0) line(what.c_str(), 64e9 / plugin - 64e9 / machine, "at most 100");
    }
    // The drive beside another LV2 drive (two mono instances) at 256 frames.
    const double peer = r.figure("Lv2_PeerFastOverdrive/256", "frames/s");
    const double drive256 = r.figure("Drive_Vectorised/256", "frames/s");
    const double lv2Drive256 = r.figure("Lv2_Brumex/256", "frames/s");
    if (peer > 0.0 && drive256 > 0.0) line("Drive_Vectorised / the peer at 256", peer / drive256, "at most 0.333");
    if (peer > 0.0 && lv2Drive256 > 0.0) line("Lv2_Brumex / the peer at 256", peer / lv2Drive256, "information");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
