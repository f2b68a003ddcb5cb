// pelmot-render against what a careless or hostile user, disk or machine puts in its way: device
// nodes, FIFOs and links where files should be, colliding names, cut and damaged input, signals
// mid-render, file-size limits, crashing machines, broken automation files, odd texts. Every row
// states the status, a part of the message, and the files the render may add to its folder;
// nothing else may appear there, no temporary file above all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "render_files.h"
#include "tools/render/audio_files.h"

namespace pelmot::testing {
namespace {

using Args = std::vector<std::string>;

Audio tone(int rate, size_t frames) {
    Audio audio{rate, 2, std::vector<float>(2 * frames)};
    for (size_t i = 0; i < audio.samples.size(); ++i)
        audio.samples[i] = std::round(8000.0f * static_cast<float>(std::sin(0.01 * static_cast<double>(i))));
    return audio;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void cut(const std::string& path, size_t keep) {
    const std::string whole = slurp(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << whole.substr(0, keep);
}

// python3 -c CODE FILE: status 0 when the file parses.
bool parses(const char* code, const std::string& file) {
    const std::string command = std::string("python3 -c '") + code + "' '" + file + "' 2>&1";
    return std::system(command.c_str()) == 0;
}

bool havePython() { return std::system("python3 -c '' >/dev/null 2>&1") == 0; }

// What a row sets up in its scratch folder and how its render is run.
struct Scene {
    ScratchFolder dir;
    Launch launch;
    std::string skip;     // a reason to skip the row here
    int signal = 0;       // sent once the temporary output exists (IN stalled, see stalledInput)
    bool hangUp = false;  // SIGHUP is sent first, must be ignored, then the FIFO ends
    int fifo = -1;

    std::string path(const std::string& name) const { return dir.path(name); }
    std::string in() const { return dir.path("in.wav"); }
    void device(const std::string& name, unsigned major, unsigned minor) {
        if (mknod(path(name).c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0)
            skip = "cannot make a device node here (needs root and a file system that allows them)";
    }
    // A small tmpfs at NAME: a disk that fills up.
    void smallDisk(const std::string& name) {
        mkdir(path(name).c_str(), 0755);
        if (mount("tmpfs", path(name).c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
            skip = "cannot mount a tmpfs here (needs root and the right to mount)";
        else
            disk = path(name);
    }
    std::string disk;
    ~Scene() {
        if (fifo >= 0) close(fifo);
        if (!disk.empty()) umount2(disk.c_str(), MNT_DETACH);
    }
};

struct HostileCase {
    const char* name;
    std::function<Args(Scene&)> setup;
    int status;
    const char* message;
    std::vector<std::string> added;  // names the render leaves in the folder beyond the fixtures
    std::function<void(Scene&, const Outcome&)> check = nullptr;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class Hostile : public ::testing::TestWithParam<HostileCase> {};

bool temporaryFileIn(const ScratchFolder& dir) {
    for (const std::string& name : dir.entries())
        if (name.rfind(".pelmot-", 0) == 0) return true;
    return false;
}

TEST_P(Hostile, EndsAsStatedAndLeavesOnlyTheIntendedFiles) {
    const HostileCase& c = GetParam();
    Scene scene;
    writeAudio(scene.in(), tone(8000, 2000));
    const Args args = c.setup(scene);
    if (!scene.skip.empty()) GTEST_SKIP() << scene.skip;
    auto before = scene.dir.entries();

    RunningRender running(args, scene.launch);
    if (scene.signal != 0 || scene.hangUp) {
        // The render is stalled on its input with its temporary file open.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!temporaryFileIn(scene.dir) && running.running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(temporaryFileIn(scene.dir)) << "no temporary file appeared";
        if (scene.hangUp) {
            kill(running.pid(), SIGHUP);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_TRUE(running.running()) << "an ignored SIGHUP ended the render";
            close(scene.fifo);
            scene.fifo = -1;
        }
        if (scene.signal != 0) kill(running.pid(), scene.signal);
    }
    const Outcome run = running.wait();

    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << "message: " << run.err;
    auto expected = before;
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    std::sort(expected.begin(), expected.end());
    auto after = scene.dir.entries();
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, expected);
    if (c.check) c.check(scene, run);
}

// Every entry of a folder but "." and "..", hidden ones included.
int namesIn(const std::string& folder) {
    int names = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        ++names;
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

const Args kPass = {"--machine", "Brumex", "--set", "Drive=0", "--set", "Amount=0"};

Args with(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Args renderTo(const Scene& s, const std::string& out, const Args& more = {}) {
    return with(with({"-i", s.in(), "-o", s.path(out)}, kPass), more);
}

// IN as a FIFO that holds a WAV header and a few hundred frames and then stalls.
std::string stalledInput(Scene& s) {
    const std::string fifo = s.path("stalled.wav");
    mkfifo(fifo.c_str(), 0644);
    // Read and write, so that opening does not wait for a reader; the render reads from it.
    s.fifo = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    const std::string wav = slurp(s.in());
    const size_t bytes = 44 + 4 * 600;
    if (::write(s.fifo, wav.data(), bytes) != static_cast<ssize_t>(bytes)) s.skip = "cannot fill the FIFO";
    return fifo;
}

Args signalled(Scene& s, int signal) {
    s.signal = signal;
    return {"-i", stalledInput(s), "-o", s.path("out.wav"), "--machine", "Brumex", "--block", "64"};
}

// What the trap instruction of __builtin_trap raises: SIGILL on x86 (ud2), SIGTRAP on AArch64 (brk).
#if defined(__aarch64__)
constexpr int kTrapSignal = SIGTRAP;
#else
constexpr int kTrapSignal = SIGILL;
#endif

Args crashing(Scene& s, const char* fault) {
    return {"-i",        s.in(),
            "-o",        s.path("out.wav"),
            "--plot",    s.path("out.svg"),
            "--block",   "64",
            "--machine", std::string(PELMOT_FAULTY_DIR) + "/faulty_" + fault + ".so"};
}

Args automation(Scene& s, const std::string& text) {
    std::ofstream(s.path("changes.txt"), std::ios::binary) << text;
    return with(renderTo(s, "out.wav"), {"--automation", s.path("changes.txt")});
}

std::string longName(size_t length) { return std::string(length - 4, 'n') + ".wav"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, Hostile,
    ::testing::Values(
        // Only a regular file is replaced, a link's target in its place, with its permissions.
        HostileCase{"OutputIsADeviceNode",
                    [](Scene& s) {
                        s.device("null", 1, 3);
                        return renderTo(s, "null");
                    },
                    2,
                    "it is a character device",
                    {},
                    [](Scene& s, const Outcome&) { EXPECT_TRUE(S_ISCHR(modeOf(s.path("null")))); }},
        HostileCase{"OutputIsAFifo",
                    [](Scene& s) {
                        mkfifo(s.path("fifo").c_str(), 0644);
                        return renderTo(s, "fifo");
                    },
                    2,
                    "it is a FIFO",
                    {}},
        HostileCase{"PlotIsAFifo",
                    [](Scene& s) {
                        mkfifo(s.path("fifo").c_str(), 0644);
                        return renderTo(s, "out.wav", {"--plot", s.path("fifo")});
                    },
                    2,
                    "the plot",
                    {}},
        HostileCase{"OutputThroughALinkReplacesItsTargetWithItsMode",
                    [](Scene& s) {
                        std::ofstream(s.path("old.wav")) << "old";
                        chmod(s.path("old.wav").c_str(), 0600);
                        symlink("old.wav", s.path("link.wav").c_str());
                        return renderTo(s, "link.wav");
                    },
                    0,
                    " frames, ",
                    {},
                    [](Scene& s, const Outcome&) {
                        EXPECT_TRUE(S_ISLNK(modeOf(s.path("link.wav"))));
                        EXPECT_EQ(modeOf(s.path("old.wav")) & 07777, 0600u);
                        EXPECT_EQ(readAudio(s.path("old.wav")).frames(), 2000u);
                    }},
        HostileCase{"OutputIsReadOnly",
                    [](Scene& s) {
                        std::ofstream(s.path("kept.wav")) << "kept";
                        chmod(s.path("kept.wav").c_str(), 0444);
                        chmod(s.path("").c_str(), 0777);
                        s.launch.asNobody = true;
                        if (getuid() == 0 && !nobodyCanRender())
                            s.skip = "root writes any file, and uid 65534 cannot reach the build tree to run as";
                        return renderTo(s, "kept.wav");
                    },
                    2,
                    "it is not writable",
                    {},
                    [](Scene& s, const Outcome&) { EXPECT_EQ(slurp(s.path("kept.wav")), "kept"); }},
        HostileCase{"OutputIsALinkToNothing",
                    [](Scene& s) {
                        symlink("gone/nowhere.wav", s.path("dangling.wav").c_str());
                        return renderTo(s, "dangling.wav");
                    },
                    2,
                    "which does not exist",
                    {}},
        // Names that collide, by any spelling, and names that cannot work, refused up front.
        HostileCase{"PlotIsTheOutputByAnotherSpelling",
                    [](Scene& s) {
                        return renderTo(s, "out.wav", {"--plot", s.path("./out.wav")});
                    },
                    2,
                    "are one file",
                    {}},
        HostileCase{"OutputIsTheAutomationFile",
                    [](Scene& s) {
                        std::ofstream(s.path("changes.txt")) << "0 1 Drive 0\n";
                        return with(renderTo(s, "changes.txt"), {"--automation", s.path("changes.txt")});
                    },
                    2,
                    "is the automation file itself",
                    {}},
        HostileCase{"PlotIsTheInputThroughALink",
                    [](Scene& s) {
                        symlink("in.wav", s.path("alias.svg").c_str());
                        return renderTo(s, "out.wav", {"--plot", s.path("alias.svg")});
                    },
                    2,
                    "is the input itself",
                    {}},
        HostileCase{"OutputIsTheMachineLibrary",
                    [](Scene& s) {
                        const std::string copy = s.path("machine.so");
                        std::ofstream(copy, std::ios::binary)
                            << slurp(std::string(PELMOT_PLUGIN_DIR) + "/pelmot Brumex.so");
                        return Args{"-i", s.in(), "-o", copy, "--machine", copy};
                    },
                    2,
                    "is the machine library",
                    {}},
        HostileCase{"PlotIsAFolder",
                    [](Scene& s) {
                        mkdir(s.path("pictures").c_str(), 0755);
                        return renderTo(s, "out.wav", {"--plot", s.path("pictures")});
                    },
                    2,
                    "it is a folder",
                    {}},
        HostileCase{"PlotNameTooLong",
                    [](Scene& s) {
                        return renderTo(s, "out.wav", {"--plot", s.path(longName(300))});
                    },
                    2,
                    "too long",
                    {}},
        HostileCase{"OutputNameOfNameMax",
                    [](Scene& s) { return renderTo(s, longName(NAME_MAX)); },
                    0,
                    " frames, ",
                    {longName(NAME_MAX)}},
        // A render that may pass 4 GiB goes into RF64, which stays a WAV file while it is small.
        HostileCase{"LongTailMayPass4GiB",
                    [](Scene& s) {
                        return renderTo(s, "out.wav", {"--tail", "1e6", "--format", "float"});
                    },
                    0,
                    " frames, ",
                    {"out.wav"},
                    [](Scene& s, const Outcome&) {
                        EXPECT_EQ(fileFormat(s.path("out.wav")) & SF_FORMAT_TYPEMASK, SF_FORMAT_WAVEX);
                        EXPECT_EQ(readAudio(s.path("out.wav")).frames(), 2000u);
                    }},
        // Cut and damaged input is no input to render.
        HostileCase{"CutWav",
                    [](Scene& s) {
                        cut(s.in(), 44 + 4 * 700);
                        return renderTo(s, "out.wav");
                    },
                    1,
                    "stopped at frame 700: the file is shorter than its header says",
                    {}},
        HostileCase{"CutFlac",
                    [](Scene& s) {
                        writeAudio(s.path("in.flac"), tone(8000, 8000), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
                        cut(s.path("in.flac"), slurp(s.path("in.flac")).size() / 2);
                        return with({"-i", s.path("in.flac"), "-o", s.path("out.wav")}, kPass);
                    },
                    1,
                    "reading the input",
                    {}},
        HostileCase{"DamagedFlac",
                    [](Scene& s) {
                        writeAudio(s.path("in.flac"), tone(8000, 8000), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
                        std::string bytes = slurp(s.path("in.flac"));
                        for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = 'X';
                        std::ofstream(s.path("in.flac"), std::ios::binary | std::ios::trunc) << bytes;
                        return with({"-i", s.path("in.flac"), "-o", s.path("out.wav")}, kPass);
                    },
                    1,
                    "stopped at frame",
                    {}},
        HostileCase{"UnreadableInput",
                    [](Scene& s) {
                        chmod(s.in().c_str(), 0);
                        chmod(s.path("").c_str(), 0755);
                        s.launch.asNobody = true;
                        if (getuid() == 0 && !nobodyCanRender())
                            s.skip = "root reads any file, and uid 65534 cannot reach the build tree to run as";
                        return renderTo(s, "out.wav");
                    },
                    2,
                    "permission denied",
                    {}},
        // Signals end a render stalled on its input, and leave nothing.
        HostileCase{
            "SigintOnAStalledInput", [](Scene& s) { return signalled(s, SIGINT); }, 128 + SIGINT, "interrupted", {}},
        HostileCase{
            "SigtermOnAStalledInput", [](Scene& s) { return signalled(s, SIGTERM); }, 128 + SIGTERM, "interrupted", {}},
        HostileCase{
            "SighupOnAStalledInput", [](Scene& s) { return signalled(s, SIGHUP); }, 128 + SIGHUP, "interrupted", {}},
        HostileCase{
            "SigquitOnAStalledInput", [](Scene& s) { return signalled(s, SIGQUIT); }, 128 + SIGQUIT, "interrupted", {}},
        HostileCase{"SighupIgnoredFromTheStartStaysIgnored",
                    [](Scene& s) {
                        s.launch.ignoredSignals = {SIGHUP};
                        s.hangUp = true;
                        return Args{"-i",        stalledInput(s), "-o",      s.path("out.wav"),
                                    "--machine", "Brumex",        "--block", "64"};
                    },
                    0,
                    " frames, ",
                    {"out.wav"}},
        HostileCase{
            "FullDisk",
            [](Scene& s) {
                writeAudio(s.in(), tone(8000, 40000));
                s.smallDisk("disk");
                return renderTo(s, "disk/out.wav");
            },
            1,
            "No space left on device",
            {},
            [](Scene& s, const Outcome&) { EXPECT_EQ(namesIn(s.path("disk")), 0) << "files left on the full disk"; }},
        HostileCase{"FileSizeLimit",
                    [](Scene& s) {
                        s.launch.fileSizeLimit = 4096;
                        return renderTo(s, "out.wav");
                    },
                    1,
                    "File too large",
                    {}},
        // A machine that crashes takes no temporary file with it.
        HostileCase{"MachineSegfaults", [](Scene& s) { return crashing(s, "segv"); }, 128 + SIGSEGV, "crashed", {}},
        HostileCase{"MachineTraps", [](Scene& s) { return crashing(s, "ill"); }, 128 + kTrapSignal, "crashed", {}},
        HostileCase{"MachineRaisesSigfpe", [](Scene& s) { return crashing(s, "fpe"); }, 128 + SIGFPE, "crashed", {}},
        HostileCase{"MachineRaisesSigbus", [](Scene& s) { return crashing(s, "bus"); }, 128 + SIGBUS, "crashed", {}},
        HostileCase{"MachineAborts", [](Scene& s) { return crashing(s, "abrt"); }, 128 + SIGABRT, "crashed", {}},
        // Automation files: read whole or refused, with the line at fault.
        HostileCase{"AutomationIsAFolder",
                    [](Scene& s) {
                        return with(renderTo(s, "out.wav"), {"--automation", s.path("")});
                    },
                    2,
                    "it is a folder",
                    {}},
        HostileCase{"AutomationIsADevice",
                    [](Scene& s) {
                        s.device("zero", 1, 5);
                        return with(renderTo(s, "out.wav"), {"--automation", s.path("zero")});
                    },
                    2,
                    "neither a regular file nor a pipe",
                    {}},
        HostileCase{"AutomationWithANulByte",
                    [](Scene& s) { return automation(s, std::string("0 1 Drive 0\n1 1 Dr\0ive 0\n", 24)); },
                    2,
                    "changes.txt:2: a NUL byte",
                    {}},
        HostileCase{"AutomationWithARunawayLine",
                    [](Scene& s) { return automation(s, "# fine\n" + std::string(100000, 'x') + "\n"); },
                    2,
                    "changes.txt:2: the line is longer than",
                    {},
                    [](Scene&, const Outcome& run) { EXPECT_LT(run.err.size(), 300u) << run.err; }},
        HostileCase{"AutomationWithAByteOrderMark",
                    [](Scene& s) {
                        return automation(s,
                                          "\xEF\xBB\xBF"
                                          "0 brumex drive 0\n");
                    },
                    0,
                    " frames, ",
                    {"out.wav"}},
        // Messages that say what is wrong.
        HostileCase{"TickTooLong",
                    [](Scene& s) {
                        return renderTo(s, "out.wav", {"--bpm", "1e-9"});
                    },
                    2,
                    "samples: too long",
                    {}},
        HostileCase{"TickTooShort",
                    [](Scene& s) {
                        return renderTo(s, "out.wav", {"--bpm", "1e9"});
                    },
                    2,
                    "samples: too short",
                    {}},
        HostileCase{"FractionalBlock",
                    [](Scene& s) {
                        return renderTo(s, "out.wav", {"--block", "1.5"});
                    },
                    2,
                    "must be a whole number",
                    {}},
        HostileCase{"UnwritableSuffix",
                    [](Scene& s) { return renderTo(s, "out.ogg"); },
                    2,
                    "(writable suffixes: aif, ",
                    {},
                    [](Scene&, const Outcome& run) { EXPECT_EQ(run.err.find("ogg,"), std::string::npos) << run.err; }},
        HostileCase{
            "InfiniteSampleInFloatOutput",
            [](Scene& s) {
                Audio audio = tone(8000, 100);
                audio.samples[7] = std::numeric_limits<float>::infinity();
                writeAudio(s.in(), audio, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
                return renderTo(s, "out.wav");
            },
            0,
            "peak infinite",
            {"out.wav"},
            [](Scene&, const Outcome& run) { EXPECT_EQ(run.err.find("inf dBFS"), std::string::npos) << run.err; }},
        HostileCase{"NanSampleToIntegerOutput",
                    [](Scene& s) {
                        Audio audio = tone(8000, 100);
                        audio.samples[7] = std::numeric_limits<float>::quiet_NaN();
                        writeAudio(s.in(), audio, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
                        return renderTo(s, "out.wav", {"--format", "16"});
                    },
                    0,
                    " frames, ",
                    {"out.wav"},
                    [](Scene& s, const Outcome&) { EXPECT_EQ(readAudio(s.path("out.wav")).samples.at(7), 0.0f); }},
        // Values and names as people type them.
        HostileCase{"ValueInTheParametersUnit",
                    [](Scene& s) {
                        return renderTo(s, "out.wav", {"--machine", "tarvel", "--set", "feedback=80%"});
                    },
                    0,
                    "note: FeedBack=80% -> 115 (79.7%)",
                    {"out.wav"}},
        HostileCase{"ValueBeyondTheRangeInItsUnit",
                    [](Scene& s) {
                        return renderTo(s, "out.wav", {"--machine", "Tarvel", "--set", "LPF=25000Hz"});
                    },
                    2,
                    "25000Hz lies beyond its range 0Hz to 20000Hz",
                    {}},
        HostileCase{"CountInTheUnitItsUnitParameterChose",
                    [](Scene& s) {
                        return renderTo(
                            s, "out.wav",
                            {"--machine", "Tarvel", "--set", "LengthUnit=ms", "--set", "R:DelayLength=35ms"});
                    },
                    0,
                    "note: R:DelayLength=35ms -> 35 (LengthUnit ms)",
                    {"out.wav"}},
        HostileCase{"CountInAUnitNotChosen",
                    [](Scene& s) {
                        return renderTo(s, "out.wav", {"--machine", "Tarvel", "--set", "R:DelayLength=35ms"});
                    },
                    2,
                    "35ms is in ms, but it counts in tick (LengthUnit)",
                    {}},
        HostileCase{
            "AmbiguousNameInAutomation",
            [](Scene& s) {
                std::ofstream(s.path("changes.txt")) << "0 brumex Drive 10\n";
                return with(renderTo(s, "out.wav", {"--machine", "Brumex"}), {"--automation", s.path("changes.txt")});
            },
            2,
            "changes.txt:1: 'brumex' names several machines of the chain",
            {}},
        HostileCase{
            "UnitValueInAutomation",
            [](Scene& s) {
                std::ofstream(s.path("changes.txt")) << "0 TARVEL wetlevel -6dB\n";
                return with(renderTo(s, "out.wav", {"--machine", "Tarvel"}), {"--automation", s.path("changes.txt")});
            },
            0,
            "changes.txt:1: WetLevel=-6dB -> 900 (-6.0dB)",
            {"out.wav"}}),
    [](const ::testing::TestParamInfo<HostileCase>& row) { return std::string(row.param.name); });

// Texts from outside (file names, a library's records) cannot break the picture or the JSON.
TEST(Escaping, PictureAndJsonStayWellFormed) {
    if (!havePython()) GTEST_SKIP() << "python3 is not installed: no parser to check with";
    ScratchFolder dir;
    const std::string odd = "in\x01\x1b[31m\xff\xfe<&\">";
    writeAudio(dir.path(odd + ".wav"), tone(8000, 500));
    const Outcome picture =
        render(with({"-i", dir.path(odd + ".wav"), "-o", dir.path("out.wav"), "--plot", dir.path("out.svg")}, kPass));
    ASSERT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(parses("import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])", dir.path("out.svg")));

    ASSERT_EQ(symlink((std::string(PELMOT_PLUGIN_DIR) + "/pelmot Brumex.so").c_str(), dir.path(odd + ".so").c_str()),
              0);
    const Outcome json = render({"--json", "--machine", dir.path(odd + ".so")});
    ASSERT_EQ(json.status, 0) << json.err;
    std::ofstream(dir.path("out.json"), std::ios::binary) << json.out;
    EXPECT_TRUE(parses("import sys, json; json.load(open(sys.argv[1], encoding=\"utf-8\", errors=\"strict\"))",
                       dir.path("out.json")))
        << json.out;
}

// Containers with 32-bit sizes stop before they would wrap round, leaving no file. The limit is
// made small here; the real one is 4 GiB.
TEST(Containers, StopBeforeTheirSizeFieldsOverflow) {
    ScratchFolder dir;
    const render::OutputTarget target = render::resolveOutput(dir.path("out.aiff"), "output");
    std::vector<float> block(2 * 256, 1000.0f);
    {
        render::OutputFile file(target, 8000, render::SampleFormat::Pcm16, -1, 4 * 1000);
        file.write(block.data(), 256);
        file.write(block.data(), 256);
        file.write(block.data(), 256);
        EXPECT_THROW(file.write(block.data(), 256), std::runtime_error);
    }
    EXPECT_TRUE(dir.entries().empty());
    // WAV of unknown length goes into RF64.
    render::OutputFile wav(render::resolveOutput(dir.path("out.wav"), "output"), 8000, render::SampleFormat::Pcm16, -1);
    EXPECT_EQ(wav.container(), SF_FORMAT_RF64);
    render::OutputFile small(render::resolveOutput(dir.path("small.wav"), "output"), 8000, render::SampleFormat::Pcm16,
                             1000);
    EXPECT_EQ(small.container(), SF_FORMAT_WAV);
}

}  // namespace
}  // namespace pelmot::testing
