// pelmot-render against what a careless or hostile user, disk or machine puts in its way: device
// nodes, FIFOs and links where files should be, colliding names, cut and damaged input, signals
// mid-render, full disks, file-size and CPU-time limits, machines that crash or end the process,
// broken automation files, odd texts, values as people type them. Every row
// states the status, a part of the message, and the files the render may add to its folder;
// nothing else may appear there, no temporary file above all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "render_files.h"
#include "tools/render/audio_files.h"

namespace pelmot::testing {
namespace {

using Args = std::vector<std::string>;

// i counts interleaved samples, so left and right are neighbouring points of one sine and a frame
// advances 0.02 radians. The rounding to whole steps lets a 16-bit file give back exactly these
// values, which the test of the manual page's suffixes compares for equality.
Audio tone(int rate, size_t frames) {
    Audio audio{rate, 2, std::vector<float>(2 * frames)};
    for (size_t i = 0; i < audio.samples.size(); ++i)
        audio.samples[i] = std::round(8000.0f * static_cast<float>(std::sin(0.01 * static_cast<double>(i))));
    return audio;
}

// Noise does not compress: a FLAC file of it is as large as its samples.
Audio noisy(int rate, size_t frames) {
    Audio audio{rate, 2, std::vector<float>(2 * frames)};
    uint32_t state = 1;
    for (float& sample : audio.samples) {
        // The state wraps modulo 2^32 and its upper 16 bits become the sample, from -32768 to
        // 32767. The first state is 1015568748, its upper half 15496, so the first sample is
        // -17272. The fixed seed gives the same noise in each run, which the test of the FLAC size
        // needs.
        state = state * 1664525u + 1013904223u;
        sample = static_cast<float>(static_cast<int32_t>(state >> 16) - 32768);
    }
    return audio;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The whole file is read before the stream truncates it; in the other order nothing would be left
// to write. A keep beyond the length leaves the content as it was, since substr stops at the end.
void cut(const std::string& path, size_t keep) {
    const std::string whole = slurp(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << whole.substr(0, keep);
}

// python3 -c CODE FILE: status 0 when the file parses.
bool parses(const char* code, const std::string& file) {
    // Both texts go into single quotes of a shell command, so neither the code nor the path may
    // hold a single quote; double quotes pass through. An exception in the Python code gives a
    // nonzero status, and its traceback goes to the test's own output.
    const std::string command = std::string("python3 -c '") + code + "' '" + file + "' 2>&1";
    return std::system(command.c_str()) == 0;
}

bool havePython() { return std::system("python3 -c '' >/dev/null 2>&1") == 0; }

// What a row sets up in its scratch folder and how its render is run.
struct Scene {
    // Declared first and so destroyed last: the destructor's body closes the FIFO and unmounts the
    // small disk before the removal of the folder starts. The test creates its RunningRender after
    // the Scene, so the child is gone even before that.
    ScratchFolder dir;
    Launch launch;
    std::string skip;     // a reason to skip the row here
    int signal = 0;       // sent once the temporary output exists (IN stalled, see stalledInput)
    bool hangUp = false;  // SIGHUP is sent first, must be ignored, then the FIFO ends
    // Run once the unfinished output exists (IN stalled, see stalledInput); then the FIFO ends.
    std::function<void(Scene&)> midway;
    // The test's own end of the stalled input, or -1. While it is open the render waits for more;
    // once it is closed the render reads end of file. Code that closes it sets it back to -1, or
    // the destructor would close that descriptor number again.
    int fifo = -1;

    std::string path(const std::string& name) const { return dir.path(name); }
    std::string in() const { return dir.path("in.wav"); }
    // A refused mknod becomes a reason to skip. The setup cannot stop the test by itself: it
    // returns its arguments as usual, and the test looks at skip before it starts the render.
    void device(const std::string& name, unsigned major, unsigned minor) {
        if (mknod(path(name).c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0)
            skip = "cannot make a device node here (needs root and a file system that allows them)";
    }
    // A small tmpfs at NAME: a disk that fills up.
    void smallDisk(const std::string& name) {
        mkdir(path(name).c_str(), 0755);
        // The limit of 64k is what fills up: a 16-bit stereo file of 40000 frames needs 160000
        // bytes. disk is set after a successful mount alone, so the destructor leaves a plain
        // folder be when the mount was refused.
        if (mount("tmpfs", path(name).c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
            skip = "cannot mount a tmpfs here (needs root and the right to mount)";
        else
            disk = path(name);
    }
    std::string disk;
    ~Scene() {
        if (fifo >= 0) close(fifo);
        // MNT_DETACH takes the mount out of the tree at once, even if a file on it is still open.
        // A folder left mounted would be busy, and removeTree could not remove it.
        if (!disk.empty()) umount2(disk.c_str(), MNT_DETACH);
    }
};

struct HostileCase {
    const char* name;
    // Runs after in.wav is written and before the folder is listed, so the files it makes count as
    // fixtures. It returns the arguments without the program's name and may also fill in the
    // scene's launch, signal, hangUp, midway or skip.
    std::function<Args(Scene&)> setup;
    int status;
    // Looked for anywhere in standard error. An empty text is found in any output, so a row with
    // one states nothing about the message.
    const char* message;
    // Names alone are compared, so a row that cares about content or the kind of a file needs a
    // check. An output that replaces a fixture is not listed, because its name was there before.
    std::vector<std::string> added;  // names the render leaves in the folder beyond the fixtures
    std::function<void(Scene&, const Outcome&)> check = nullptr;
};

// GoogleTest finds this by argument-dependent lookup when it prints a row's parameter. Without it
// a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class Hostile : public ::testing::TestWithParam<HostileCase> {};

// Finds the named form of an unfinished output. The nameless form has no entry in the folder,
// which is why the test also asks unfinishedFileOpen, which goes through open descriptors.
bool temporaryFileIn(const ScratchFolder& dir) {
    for (const std::string& name : dir.entries())
        if (name.rfind(".pelmot-", 0) == 0) return true;
    return false;
}

TEST_P(Hostile, EndsAsStatedAndLeavesOnlyTheIntendedFiles) {
    const HostileCase& c = GetParam();
    Scene scene;
    // Written before setup runs, since setups cut this file, replace it or copy its start into a
    // FIFO. It holds 2000 stereo frames, 8000 bytes of 16-bit samples after the header.
    writeAudio(scene.in(), tone(8000, 2000));
    const Args args = c.setup(scene);
    if (!scene.skip.empty()) GTEST_SKIP() << scene.skip;
    // Taken after setup and before the render starts, so that a name which appears later can come
    // from the render or from midway, and not from the fixtures.
    auto before = scene.dir.entries();

    RunningRender running(args, scene.launch);
    if (scene.signal != 0 || scene.hangUp || scene.midway) {
        // The render is stalled on its input with its unfinished output open.
        const auto open = [&] {
            return temporaryFileIn(scene.dir) || unfinishedFileOpen(running.pid(), scene.path(""));
        };
        // The loop ends on the first of three events: the output is open, the render has ended, or
        // 20 seconds are over. open() is asked once more after it, so a render that ended early
        // fails there and is not sent a signal after its end.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!open() && running.running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(open()) << "no unfinished output appeared";
        if (scene.midway) {
            // The change is made while the render still waits for input, and closing the FIFO then
            // lets it go on to its end. Closed first, the render could finish before the folder
            // had changed.
            scene.midway(scene);
            close(scene.fifo);
            scene.fifo = -1;
        }
        if (scene.hangUp) {
            kill(running.pid(), SIGHUP);
            // The pause gives a SIGHUP that is not ignored time to end the render; asked at once,
            // running() could still say yes. The FIFO is closed after the check, so that the
            // render can end by itself with the row's status.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_TRUE(running.running()) << "an ignored SIGHUP ended the render";
            close(scene.fifo);
            scene.fifo = -1;
        }
        // The FIFO is still open in the rows that set a signal, so the signal ends the render and
        // not the end of its input. For SIGINT, 2, the row expects 130, whether the process dies
        // of it or exits with that status.
        if (scene.signal != 0) kill(running.pid(), scene.signal);
    }
    const Outcome run = running.wait();

    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << "message: " << run.err;
    auto expected = before;
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    // The order of directory entries is arbitrary, so both lists are sorted. They must be equal: a
    // missing name fails like an extra one, and a name in added that was a fixture already fails
    // too, being expected twice.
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
    // lstat describes a link itself, which the rows about links need; stat would report its
    // target. A name that does not exist gives 0, for which S_ISCHR, S_ISLNK and S_ISDIR are
    // false.
    return lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// renderTo puts this machine on the command line first. A row that adds a --machine of its own
// therefore renders through two, Brumex in front, and a --set after it follows the second one.
const Args kPass = {"--machine", "Brumex", "--set", "Drive=0", "--set", "Amount=0"};

// a is taken by value and changed as a copy, so a shared list such as kPass stays the same for the
// next row.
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
    // The descriptor opened below can write and is closed on exec. A copy of it inherited by the
    // render would keep the FIFO from ending, even after the test has closed its own.
    mkfifo(fifo.c_str(), 0644);
    // Read and write, so that opening does not wait for a reader; the render reads from it.
    s.fifo = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    const std::string wav = slurp(s.in());
    // A header of 44 bytes and 600 frames of 4 bytes make 2444. That fits a Linux pipe's default
    // buffer, so the write does not wait although nobody reads yet. The header still promises 2000
    // frames, so the render waits for more.
    const size_t bytes = 44 + 4 * 600;
    if (::write(s.fifo, wav.data(), bytes) != static_cast<ssize_t>(bytes)) s.skip = "cannot fill the FIFO";
    return fifo;
}

// A render with an old OUT in place, which must survive whatever ends the render.
Args keepingOld(Scene& s, Args args) {
    // Written during setup, so out.wav is in the listing before the render and must be in the one
    // after it. The listing cannot tell whether the content changed; oldOutputKept reads it for
    // that.
    std::ofstream(s.path("out.wav")) << "old";
    return args;
}

void oldOutputKept(Scene& s, const Outcome&) {
    EXPECT_EQ(slurp(s.path("out.wav")), "old");
    EXPECT_FALSE(exists(s.path("out.svg")));
}

// The fault becomes part of a library's name, "segv" giving faulty_segv.so, so it must be one of
// those the build makes.
std::string faulty(const char* fault) { return std::string(PELMOT_FAULTY_DIR) + "/faulty_" + fault + ".so"; }

Args signalled(Scene& s, int signal) {
    // Setting signal makes the test wait for the unfinished output and then send it. The 600
    // frames in the FIFO make nine whole blocks of 64, so there is audio to work on before the
    // render stalls.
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
    // The small block matters: the failing machine passes three Work calls and fails in the
    // fourth. The 2000 frames need 32 blocks of at most 64, so the fourth call comes; with large
    // blocks the input could end before it.
    return {"-i",      s.in(), "-o",        s.path("out.wav"), "--plot", s.path("out.svg"),
            "--block", "64",   "--machine", faulty(fault)};
}

// A machine that ends the process one way or another, with an old OUT in place.
HostileCase ending(const char* name, const char* fault, const char* message) {
    // The status is 1 although these machines call exit(0) or _exit(0): the row fails if the
    // command passes a machine's own status on as success. keepingOld leaves out.wav among the
    // fixtures, so nothing is listed as added.
    return HostileCase{name,         [fault](Scene& s) { return keepingOld(s, crashing(s, fault)); }, 1, message, {},
                       oldOutputKept};
}

// A signal sent from outside to a render stalled on its input, with an old OUT in place.
HostileCase sent(const char* name, int signal, const char* message) {
    // The signal is captured by value because the lambda runs long after this function has
    // returned. The expected status follows from it: SIGKILL, 9, gives 137.
    return HostileCase{name,         [signal](Scene& s) { return keepingOld(s, signalled(s, signal)); },
                       128 + signal, message,
                       {},           oldOutputKept};
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

Args automation(Scene& s, const std::string& text) {
    // Binary mode and a std::string with its own length let a NUL byte or a byte order mark reach
    // the file unchanged. The stream is a temporary, closed at the end of the statement, so the
    // file is complete before the render opens it.
    std::ofstream(s.path("changes.txt"), std::ios::binary) << text;
    return with(renderTo(s, "out.wav"), {"--automation", s.path("changes.txt")});
}

Args lines(Scene& s, const std::string& line, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += line;
    return automation(s, text);
}

// The suffix counts towards the length: 300 gives 296 letters and ".wav". A length below 4 would
// wrap round to a huge number, as size_t has no negative values.
std::string longName(size_t length) { return std::string(length - 4, 'n') + ".wav"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, Hostile,
    ::testing::Values(
        // Only a regular file is replaced, a link's target in its place, with its permissions.
        HostileCase{"OutputIsADeviceNode",
                    [](Scene& s) {
                        // A render that put a file in the node's place would leave the same name
                        // in the listing. The row's check therefore looks at what kind of file the
                        // name stands for afterwards.
                        s.device("null", 1, 3);
                        return renderTo(s, "null");
                    },
                    2,
                    "it is a character device",
                    {},
                    [](Scene& s, const Outcome&) { EXPECT_TRUE(S_ISCHR(modeOf(s.path("null")))); }},
        HostileCase{"OutputIsAFifo",
                    [](Scene& s) {
                        // Nobody reads from this FIFO, so a plain open for writing would wait
                        // without end. The render has to find out what kind of file it is without
                        // such an open.
                        mkfifo(s.path("fifo").c_str(), 0644);
                        return renderTo(s, "fifo");
                    },
                    2,
                    "it is a FIFO",
                    {}},
        HostileCase{"PlotIsAFifo",
                    [](Scene& s) {
                        mkfifo(s.path("fifo").c_str(), 0644);
                        // No out.wav is expected afterwards: a plot name that cannot be used
                        // refuses the whole render and not the picture alone.
                        return renderTo(s, "out.wav", {"--plot", s.path("fifo")});
                    },
                    2,
                    "the plot",
                    {}},
        HostileCase{"OutputThroughALinkReplacesItsTargetWithItsMode",
                    [](Scene& s) {
                        std::ofstream(s.path("old.wav")) << "old";
                        // A new file under the common umask 022 would get 0644, so 0600 on the
                        // result shows that the mode was carried over. The link holds a relative
                        // name, which is resolved from the link's own folder.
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
                        // mkdtemp made the folder 0700. Opened to all, it lets uid 65534 reach it
                        // and create files there, so the mode of kept.wav alone is what refuses.
                        // When the tests do not run as root, 0444 binds the file's owner in the
                        // same way.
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
                        // The link's target lies in a folder that does not exist either, so the
                        // link cannot be followed to a place where a file could be made.
                        symlink("gone/nowhere.wav", s.path("dangling.wav").c_str());
                        return renderTo(s, "dangling.wav");
                    },
                    2,
                    "which does not exist",
                    {}},
        // Names that collide, by any spelling, and names that cannot work, refused up front.
        HostileCase{"PlotIsTheOutputByAnotherSpelling",
                    [](Scene& s) {
                        std::ofstream(s.path("out.wav")) << "old";
                        // Two detours at once: pic.svg is a link to out.wav, and its path is given
                        // with a "./" inside. A comparison of the two texts would find different
                        // names. The .svg suffix makes sure that the suffix is not what is
                        // refused.
                        symlink("out.wav", s.path("pic.svg").c_str());
                        return renderTo(s, "out.wav", {"--plot", s.path("./pic.svg")});
                    },
                    2,
                    "are one file",
                    {},
                    [](Scene& s, const Outcome&) { EXPECT_EQ(slurp(s.path("out.wav")), "old"); }},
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
                        // The input is reached under a .svg name, so the clash shows when the link
                        // is followed and not in the names.
                        symlink("in.wav", s.path("alias.svg").c_str());
                        return renderTo(s, "out.wav", {"--plot", s.path("alias.svg")});
                    },
                    2,
                    "is the input itself",
                    {}},
        HostileCase{"OutputIsTheMachineLibrary",
                    [](Scene& s) {
                        // An audio suffix, so that the suffix is not what refuses it.
                        const std::string copy = s.path("machine.wav");
                        std::ofstream(copy, std::ios::binary)
                            << slurp(std::string(PELMOT_PLUGIN_DIR) + "/pelmot Brumex.so");
                        // The arguments are written out because renderTo would add Brumex; here
                        // the copy is the one machine.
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
                        // The name passes the 255 bytes that Linux allows for one name. It ends in
                        // .wav, which is no plot suffix either, yet the row expects the message to
                        // speak of the length.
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
                        // The tail permits a length that needs RF64, but the render ends with the
                        // 2000 frames of its input. libsndfile then reports WAVEX for the file,
                        // which is what the check below looks for.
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
                        // The header and 700 frames of 4 bytes are kept, 2844 bytes in all. The
                        // cut falls between two frames, so the message can be held to exactly
                        // frame 700 while the header still says 2000.
                        cut(s.in(), 44 + 4 * 700);
                        return renderTo(s, "out.wav");
                    },
                    1,
                    "stopped at frame 700: the file is shorter than its header says",
                    {}},
        HostileCase{"CutFlac",
                    [](Scene& s) {
                        writeAudio(s.path("in.flac"), tone(8000, 8000), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
                        // The first half keeps the FLAC header and its promise of 8000 frames, so
                        // the failure comes while the input is read. Where it comes depends on how
                        // the encoder split the audio, so the row names no frame.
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
                        // 64 bytes in the middle are overwritten and the size stays the same, so
                        // no length gives the damage away: the decoder has to notice it in the
                        // data. The header at the start stays whole.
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
                        // Mode 0 keeps out the owner but not root, hence the run as uid 65534. The
                        // folder becomes 0755 so that the refusal comes from the file and not from
                        // the way to it.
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
                        // Success is expected although the FIFO ends after 600 of the promised
                        // 2000 frames. That differs from CutWav, where a regular file is shorter
                        // than its header says.
                        s.launch.ignoredSignals = {SIGHUP};
                        s.hangUp = true;
                        return Args{"-i",        stalledInput(s), "-o",      s.path("out.wav"),
                                    "--machine", "Brumex",        "--block", "64"};
                    },
                    0,
                    " frames, ",
                    {"out.wav"}},
        HostileCase{"FullDiskFlac",
                    [](Scene& s) {
                        // This replaces the in.wav the test wrote. The 40000 frames are 160000
                        // bytes of noise, and as FLAC they stay far above the 65536 bytes of the
                        // disk; a tone might be compressed enough to fit.
                        writeAudio(s.in(), noisy(8000, 40000));
                        s.smallDisk("disk");
                        return renderTo(s, "disk/out.flac");
                    },
                    1,
                    "No space left on device",
                    {},
                    [](Scene& s, const Outcome&) { EXPECT_EQ(namesIn(s.path("disk")), 0); }},
        HostileCase{
            "FullDisk",
            [](Scene& s) {
                // A tone is enough here, since WAV stores it uncompressed: 160000 bytes against
                // 65536. The folder "disk" itself is a fixture, so the check has to look inside
                // it.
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
                        // The finished file would need about 8044 bytes, so the limit is met
                        // half-way. It holds for the captured standard error too, so the message
                        // must stay below 4096 bytes.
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
        // A machine that ends the process is no finished render, whatever status it ends with (a
        // sanitizer's leak check may change that status on the way out).
        ending("MachineExitsInWork", "exit_work", "the machine Faulty ended the process during Tick or Work"),
        ending("MachineUnderscoreExitsInWork", "underscore_exit_work",
               "the machine Faulty ended the process during Tick or Work"),
        ending("MachineExitsInItsConstructor", "exit_construct",
               "the machine Faulty ended the process in CreateMachine or Init"),
        ending("MachineExitsInCreateMachine", "exit_create",
               "the machine Faulty ended the process in CreateMachine or Init"),
        HostileCase{"CpuTimeLimit",
                    [](Scene& s) {
                        // The machine spins in its fourth Work call until a second of processor
                        // time is used up and SIGXCPU arrives. The hard limit comes five seconds
                        // later with SIGKILL, so a 137 here would mean that SIGXCPU did not end
                        // the render.
                        s.launch.cpuSeconds = 1;
                        return keepingOld(s, crashing(s, "spin"));
                    },
                    128 + SIGXCPU,
                    "ended by signal",
                    {},
                    oldOutputKept},
        // Signals nobody handles leave no file either: until it is complete the output has no name.
        // (A trap is a machine's crash on AArch64: the renderer's own handler speaks for it.)
        sent("Sigusr1", SIGUSR1, "ended by signal"), sent("Sigusr2", SIGUSR2, "ended by signal"),
        sent("Sigalrm", SIGALRM, "ended by signal"), sent("Sigpipe", SIGPIPE, ""),
        sent("Sigvtalrm", SIGVTALRM, "ended by signal"), sent("Sigprof", SIGPROF, "ended by signal"),
        sent("Sigpwr", SIGPWR, "ended by signal"), sent("Sigstkflt", SIGSTKFLT, "ended by signal"),
        sent("Sigio", SIGIO, "ended by signal"), sent("Sigtrap", SIGTRAP, "crashed"),
        sent("Sigsys", SIGSYS, "ended by signal"),
        // The watching process cannot speak for itself here; its renderer goes with it.
        sent("Sigkill", SIGKILL, ""),
        // The plot: a .svg name, and only a plot of ours is drawn over; never beside a failed render.
        HostileCase{"PlotOverAnAudioFile",
                    [](Scene& s) {
                        // 300 frames, unlike the 2000 of in.wav, so that a render written over
                        // this file would show in the count.
                        writeAudio(s.path("song.wav"), tone(8000, 300));
                        return renderTo(s, "out.wav", {"--plot", s.path("song.wav")});
                    },
                    2,
                    "is no .svg name",
                    {},
                    [](Scene& s, const Outcome&) { EXPECT_EQ(readAudio(s.path("song.wav")).frames(), 300u); }},
        HostileCase{"PlotOverAnotherPicture",
                    [](Scene& s) {
                        // The suffix is right this time, so what refuses the render is the content
                        // of the file.
                        std::ofstream(s.path("drawing.svg")) << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n";
                        return renderTo(s, "out.wav", {"--plot", s.path("drawing.svg")});
                    },
                    2,
                    "it is no plot that pelmot-render drew",
                    {},
                    [](Scene& s, const Outcome&) {
                        EXPECT_EQ(slurp(s.path("drawing.svg")), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
                    }},
        HostileCase{"PlotOverAnEarlierPlot",
                    [](Scene& s) {
                        // A whole render within the setup. render() waits for its end, so
                        // first.wav and out.svg are there when the folder is listed and count as
                        // fixtures.
                        EXPECT_EQ(render(renderTo(s, "first.wav", {"--plot", s.path("out.svg")})).status, 0);
                        std::string plot = slurp(s.path("out.svg"));
                        // The plot is in memory before the stream truncates its file. The capitals
                        // mark the old plot, and the check looks for their absence. If the plot
                        // did not name its output, find would give npos and replace would throw.
                        std::ofstream(s.path("out.svg"), std::ios::trunc)
                            << plot.replace(plot.find("first.wav"), 9, "FIRST.wav");
                        return renderTo(s, "out.wav", {"--plot", s.path("out.svg")});
                    },
                    0,
                    " frames, ",
                    {"out.wav"},
                    [](Scene& s, const Outcome&) {
                        const std::string plot = slurp(s.path("out.svg"));
                        EXPECT_EQ(plot.find("FIRST.wav"), std::string::npos);
                        EXPECT_NE(plot.find("out.wav"), std::string::npos);
                    }},
        HostileCase{"OutputBecomesAFolderMidRender",
                    [](Scene& s) {
                        // The folder appears after the names were checked and while the output is
                        // still unfinished, so the render meets it when the file is to take its
                        // name. It is made after the first listing, which is why out.wav stands in
                        // added.
                        s.midway = [](Scene& scene) { mkdir(scene.path("out.wav").c_str(), 0755); };
                        return Args{"-i",        stalledInput(s),
                                    "-o",        s.path("out.wav"),
                                    "--plot",    s.path("out.svg"),
                                    "--machine", "Brumex",
                                    "--block",   "64"};
                    },
                    1,
                    "it has become a folder",
                    {"out.wav"},
                    [](Scene& s, const Outcome&) {
                        EXPECT_TRUE(S_ISDIR(modeOf(s.path("out.wav"))));
                        EXPECT_FALSE(exists(s.path("out.svg")));
                    }},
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
                        // The mark has a literal of its own because a hex escape takes in all hex
                        // digits that follow: the 0 after \xBF would become part of it. The names
                        // are in lower case and have to be found all the same.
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
                        // One beat lasts 60 / 1e-9 = 6e10 seconds, which at 8000 Hz is 4.8e14
                        // samples. The fraction of it that makes a tick is still far beyond a
                        // 32-bit count.
                        return renderTo(s, "out.wav", {"--bpm", "1e-9"});
                    },
                    2,
                    "samples: too long",
                    {}},
        HostileCase{"TickTooShort",
                    [](Scene& s) {
                        // The other end: a beat lasts 6e-8 seconds, or 0.00048 samples at 8000 Hz,
                        // so a tick would not hold a single sample.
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
                    [](Scene& s) { return renderTo(s, "out.sd2"); },
                    2,
                    "(writable suffixes: aif, ",
                    {},
                    [](Scene&, const Outcome& run) {
                        // With the comma the search meets an entry of the list of suffixes and not
                        // the refused name, which the message may well repeat.
                        EXPECT_EQ(run.err.find("sd2,"), std::string::npos) << run.err;
                        EXPECT_NE(run.err.find("ogg, opus,"), std::string::npos) << run.err;
                    }},
        HostileCase{"OpusAtARateItsEncoderDoesNotTake",
                    // Before any machine is loaded: the one here would end the process.
                    [](Scene& s) {
                        return Args{"--demo", "-o", s.path("out.opus"), "--machine", faulty("exit_create")};
                    },
                    2,
                    "Opus is written at 8, 12, 16, 24 or 48 kHz, and the input is at 44100 Hz",
                    {}},
        HostileCase{
            "InfiniteSampleInFloatOutput",
            [](Scene& s) {
                Audio audio = tone(8000, 100);
                // Index 7 is the right channel of frame 3. The file must be a float one: infinity
                // divided by 32767 stays infinite, while the cast to int that writeAudio uses for
                // integer files has no defined result for it.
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
                        // The NaN passes through the float input file unchanged, so turning it
                        // into 0 is left to the 16-bit output. The check reads the same index, 7,
                        // back.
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
                        // This --set follows the second --machine and so is meant for Tarvel, not
                        // Brumex. The parameter takes whole numbers: 80% goes to 115, and the note
                        // says that this is really 79.7%.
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
                        // The unit is chosen first and the count given in it afterwards.
                        // CountInAUnitNotChosen leaves the first --set out, and the same 35ms is
                        // refused, because the delay then counts in ticks.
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
                // renderTo has put one Brumex into the chain and this row adds another, so the
                // name fits two machines. It is written in lower case, which must not hide that.
                std::ofstream(s.path("changes.txt")) << "0 brumex Drive 10\n";
                return with(renderTo(s, "out.wav", {"--machine", "Brumex"}), {"--automation", s.path("changes.txt")});
            },
            2,
            "changes.txt:1: 'brumex' names several machines of the chain",
            {}},
        HostileCase{"PresetUnitCarriesIntoSet",
                    [](Scene& s) {
                        // LengthUnit is not given: the note's "(LengthUnit ms)" shows that the
                        // preset has set it by the time the --set is read. Without the preset the
                        // delay would count in ticks and 90ms would be refused.
                        return renderTo(s, "out.wav",
                                        {"--machine", "Tarvel", "--preset", "Slapback", "--set", "L:DelayLength=90ms"});
                    },
                    0,
                    "note: L:DelayLength=90ms -> 90 (LengthUnit ms)",
                    {"out.wav"}},
        HostileCase{"UnitsInAnyCaseWithSpaceSignAndKilo",
                    [](Scene& s) {
                        // One render holds capitals, blanks before units, a plus sign, a kilo
                        // prefix and a negative decimal. A spelling that is not understood fails
                        // the row by its status, and the check follows 4kHz to 4000.
                        return renderTo(
                            s, "out.wav",
                            {"--machine", "Tarvel", "--set", "LengthUnit=MS", "--set", "R:DelayLength=+35 MS", "--set",
                             "LPF=4kHz", "--set", "HPF=20 HZ", "--set", "WetLevel=-6.0DB"});
                    },
                    0,
                    "note: R:DelayLength=+35 MS -> 35 (LengthUnit ms)",
                    {"out.wav"},
                    [](Scene&, const Outcome& run) {
                        for (const char* note : {"LPF=4kHz -> 4000 (4000Hz)", "HPF=20 HZ -> 20 (20Hz)"})
                            EXPECT_NE(run.err.find(note), std::string::npos) << run.err;
                    }},
        HostileCase{"HexTempoRefusedAsEverywhere",
                    [](Scene& s) {
                        // C's strtod reads 0x7d as 125, a usable tempo, so a parser that left the
                        // decision to it would accept this.
                        return renderTo(s, "out.wav", {"--bpm", "0x7d"});
                    },
                    2,
                    "pelmot-render: --bpm: the tempo must be a positive number, not '0x7d'",
                    {}},
        HostileCase{"TicksPerBeatWithSignAndBlanks",
                    [](Scene& s) {
                        // The blanks are part of the argument and reach the command. They and the
                        // plus signs must be accepted, so that the values are 4 and 64.
                        return renderTo(s, "out.wav", {"--tpb", " +4 ", "--block", "+64"});
                    },
                    0,
                    " frames, ",
                    {"out.wav"}},
        HostileCase{"TicksPerBeatBeyondItsRange",
                    [](Scene& s) {
                        // One more than the largest signed 32-bit number. Converted without a
                        // check of the range it could turn negative or be cut to the limit without
                        // a word.
                        return renderTo(s, "out.wav", {"--tpb", "2147483648"});
                    },
                    2,
                    "pelmot-render: --tpb: the ticks per beat must be a whole number from 1 to 2147483647, not "
                    "'2147483648'",
                    {}},
        HostileCase{"BlockBeyondItsRange",
                    [](Scene& s) {
                        return renderTo(s, "out.wav", {"--block", "70000"});
                    },
                    2,
                    "pelmot-render: --block: the block size must be a whole number from 1 to 65536, not '70000'",
                    {}},
        HostileCase{"LibraryFileNameOnTheSearchPath",
                    [](Scene& s) {
                        // The name has no folder in front, so it is looked up in the build's
                        // folder, which RunningRender passes with --plugin-dir. kPass is left out,
                        // which makes this library the one machine.
                        return with({"-i", s.in(), "-o", s.path("out.wav"), "--machine", "pelmot Tarvel.so"}, {});
                    },
                    0,
                    " frames, ",
                    {"out.wav"}},
        HostileCase{
            "OneNotePerDistinctRounding",
            [](Scene& s) {
                // 1000 copies of a text of two lines give 2000 lines, WetLevel on the odd ones and
                // FeedBack on the even ones. Each value is rounded the same way 1000 times: the
                // first is reported, and the other 999 are summed up.
                return with(lines(s, "0 Tarvel WetLevel -6dB\n0 Tarvel FeedBack 80%\n", 1000), {"--machine", "Tarvel"});
            },
            0,
            "note: WetLevel=-6dB -> 900 (-6.0dB): the same on 999 more lines",
            {"out.wav"},
            [](Scene&, const Outcome& run) {
                // Two values with two notes each, one for the first line and one for the repeats,
                // make 4. A note for each line would make 2000.
                EXPECT_EQ(occurrences(run.err, "note: "), 4u) << run.err;
                EXPECT_NE(run.err.find("changes.txt:1: WetLevel=-6dB -> 900 (-6.0dB)"), std::string::npos);
                EXPECT_NE(run.err.find("changes.txt:2: FeedBack=80% -> 115 (79.7%)"), std::string::npos);
            }},
        HostileCase{"NoMachineIsSaid",
                    [](Scene& s) {
                        // Not made with renderTo, whose kPass would name a machine.
                        return Args{"-i", s.in(), "-o", s.path("out.wav")};
                    },
                    0,
                    "no machine given: the input is copied as it is",
                    {"out.wav"}},
        HostileCase{"PluginFolderThatDoesNotExist",
                    [](Scene& s) {
                        // The build's folder is on the command line as well, so Brumex could be
                        // found without this one. The missing folder is an error even so and not
                        // passed over.
                        return renderTo(s, "out.wav", {"--plugin-dir", s.path("gone")});
                    },
                    2,
                    "pelmot-render: --plugin-dir ",
                    {},
                    [](Scene&, const Outcome& run) {
                        EXPECT_NE(run.err.find("gone: there is no such folder"), std::string::npos) << run.err;
                    }},
        HostileCase{"UnknownOptionInTheToolsWords",
                    [](Scene& s) { return renderTo(s, "out.wav", {"--colour"}); },
                    2,
                    "pelmot-render: the following argument was not expected: --colour (see pelmot-render --help)",
                    {}},
        // Summaries that tell what the output holds.
        HostileCase{"NanSamplesInFloatOutput",
                    [](Scene& s) {
                        Audio audio = tone(8000, 1000);
                        // Even indexes are the left channel, so frames 0 to 349 hold one NaN each.
                        // The message must count samples, 350, and not both channels of those
                        // frames, 700.
                        for (size_t i = 0; i < 350; ++i) audio.samples[2 * i] = std::numeric_limits<float>::quiet_NaN();
                        writeAudio(s.in(), audio, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
                        return renderTo(s, "out.wav");
                    },
                    0,
                    "; the output holds 350 NaN samples",
                    {"out.wav"}},
        HostileCase{"InfinityClippedInIntegerOutput",
                    [](Scene& s) {
                        Audio audio = tone(8000, 100);
                        audio.samples[7] = std::numeric_limits<float>::infinity();
                        // Indexes 7 and 9 are the right channel of frames 3 and 4, one for each
                        // sign. The message must count both, so a test for positive infinity alone
                        // would fail the row.
                        audio.samples[9] = -std::numeric_limits<float>::infinity();
                        writeAudio(s.in(), audio, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
                        return renderTo(s, "out.wav", {"--format", "16"});
                    },
                    0,
                    "peak +0.0 dBFS (clipped in 16-bit output); 2 infinite samples clipped to full scale",
                    {"out.wav"}},
        HostileCase{
            "UnitValueInAutomation",
            [](Scene& s) {
                // Machine and parameter are typed in the wrong case, and the note must give the
                // parameter back in the machine's own spelling, WetLevel.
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
    // Two control characters, two bytes that are no UTF-8, the characters XML reserves, and the
    // quote that would end a JSON string. It holds neither a slash nor a NUL, the two bytes a
    // Linux file name cannot have.
    const std::string odd = "in\x01\x1b[31m\xff\xfe<&\">";
    writeAudio(dir.path(odd + ".wav"), tone(8000, 500));
    const Outcome picture =
        render(with({"-i", dir.path(odd + ".wav"), "-o", dir.path("out.wav"), "--plot", dir.path("out.svg")}, kPass));
    ASSERT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(parses("import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])", dir.path("out.svg")));

    // A link gives the library the odd name without a copy. The command is given this path, so the
    // name finds its way into the JSON and the text.
    ASSERT_EQ(symlink((std::string(PELMOT_PLUGIN_DIR) + "/pelmot Brumex.so").c_str(), dir.path(odd + ".so").c_str()),
              0);
    const Outcome json = render({"--json", "--machine", dir.path(odd + ".so")});
    ASSERT_EQ(json.status, 0) << json.err;
    // The parser is a process of its own and reads a file. That file has a plain name, since
    // parses() puts it into a shell command. The temporary stream closes at the end of the
    // statement, so the text is complete by then.
    std::ofstream(dir.path("out.json"), std::ios::binary) << json.out;
    // The text shows the same name with its control characters escaped and its bytes that are
    // no UTF-8 replaced.
    const Outcome info = render({"--info", "--machine", dir.path(odd + ".so")});
    ASSERT_EQ(info.status, 0) << info.err;
    // The cast comes first because plain char may be signed: the bytes of a UTF-8 sequence, from
    // 0x80 up, would be negative and fail the comparison.
    for (char c : info.out) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << int(c);
    // A control character becomes four printable ones, such as \x01, and each of the two bad bytes
    // gets a replacement character of its own, EF BF BD in UTF-8. The reserved characters of XML
    // stay as they are in plain text.
    EXPECT_NE(info.out.find("in\\x01\\x1b[31m\xEF\xBF\xBD\xEF\xBF\xBD<&\">.so"), std::string::npos) << info.out;
    EXPECT_TRUE(parses("import sys, json; json.load(open(sys.argv[1], encoding=\"utf-8\", errors=\"strict\"))",
                       dir.path("out.json")))
        << json.out;
}

// Containers with 32-bit sizes stop before they would wrap round, leaving no file. The limit is
// made small here; the real one is 4 GiB.
TEST(Containers, StopBeforeTheirSizeFieldsOverflow) {
    ScratchFolder dir;
    // AIFF, because a WAV output of unknown length goes into RF64, as the end of this test shows,
    // and would not have to stop.
    const render::OutputTarget target = render::resolveOutput(dir.path("out.aiff"), "output");
    std::vector<float> block(2 * 256, 1000.0f);
    {
        // The length is unknown, -1, and the limit is 4000 bytes. A block takes 256 * 2 * 2 = 1024
        // bytes, so three make 3072 and are written, while the fourth would reach 4096 and must
        // throw.
        render::OutputFile file(target, 8000, render::SampleFormat::Pcm16, -1, 4 * 1000);
        file.write(block.data(), 256);
        file.write(block.data(), 256);
        file.write(block.data(), 256);
        EXPECT_THROW(file.write(block.data(), 256), std::runtime_error);
    }
    // The output went out of scope after its failed write and without being finished. The folder
    // must be empty, hidden names included.
    EXPECT_TRUE(dir.entries().empty());
    // WAV of unknown length goes into RF64.
    render::OutputFile wav(render::resolveOutput(dir.path("out.wav"), "output"), 8000, render::SampleFormat::Pcm16, -1);
    EXPECT_EQ(wav.container(), SF_FORMAT_RF64);
    // With 1000 frames announced the size is known to be small, so the same suffix gives a plain
    // WAV file.
    render::OutputFile small(render::resolveOutput(dir.path("small.wav"), "output"), 8000, render::SampleFormat::Pcm16,
                             1000);
    EXPECT_EQ(small.container(), SF_FORMAT_WAV);
}

// Every suffix the manual page lists for OUT is written, and reads back as what went in.
std::vector<std::string> suffixesOfTheManualPage() {
    const std::string page = slurp(PELMOT_RENDER_MAN);
    const size_t entry = page.find("*-o*, *--output*");
    // The entry ends at the first blank line. If none follows, end is npos, the length passed to
    // substr exceeds what is left, and the text runs to the end of the page.
    const size_t end = page.find("\n\n", entry);
    std::vector<std::string> suffixes;
    // Without the entry substr would throw for a start of npos. The empty list is reported instead
    // by the test, which demands at least 15 suffixes.
    if (entry == std::string::npos) return suffixes;
    const std::string text = page.substr(entry, end - entry);
    // Bold suffixes: "*.", lower-case letters and digits, "*".
    for (size_t at = text.find("*."); at != std::string::npos; at = text.find("*.", at + 1)) {
        // For "*.wav*" at 0, stop goes from 2 to 5, where the closing star is, and the suffix is
        // the 5 - 0 - 2 = 3 characters from 2 on.
        size_t stop = at + 2;
        while (stop < text.size() && (std::islower(static_cast<unsigned char>(text[stop])) ||
                                      std::isdigit(static_cast<unsigned char>(text[stop]))))
            ++stop;
        // Passed over are a "*." with no letter or digit after it, a suffix that runs to the end
        // of the text, and one that meets something other than a star, such as a second dot.
        if (stop == at + 2 || stop == text.size() || text[stop] != '*') continue;
        const std::string suffix = text.substr(at + 2, stop - at - 2);
        if (std::find(suffixes.begin(), suffixes.end(), suffix) == suffixes.end()) suffixes.push_back(suffix);
    }
    return suffixes;
}

TEST(Formats, EverySuffixOfTheManualPageIsWrittenAndReadBack) {
    const std::vector<std::string> suffixes = suffixesOfTheManualPage();
    // A page whose layout had changed could give no suffixes, and the loop below would then pass
    // without testing anything.
    ASSERT_GE(suffixes.size(), 15u) << "the page's list of suffixes was not found";
    ScratchFolder dir;
    // Two inputs of 9600 frames, since Opus does not take 44100 Hz. The command is given no option
    // for the rate, so the rate is chosen by the input file.
    for (int rate : {44100, 48000}) writeAudio(dir.path("in" + std::to_string(rate) + ".wav"), tone(rate, 9600));
    for (const std::string& suffix : suffixes) {
        SCOPED_TRACE(suffix);
        const bool compressed = suffix == "ogg" || suffix == "oga" || suffix == "opus";
        const int rate = suffix == "opus" ? 48000 : 44100;
        const std::string out = dir.path("out." + suffix);
        Args args = {"-i", dir.path("in" + std::to_string(rate) + ".wav"), "-o", out};
        if (!compressed) args.insert(args.end(), {"--format", "16"});
        const Outcome run = render(args);
        ASSERT_EQ(run.status, 0) << run.err;
        Audio back;
        if (suffix == "raw") {
            SF_INFO info{};
            // A raw file has no header, so libsndfile has to be told the rate, the channels and
            // the encoding before it opens one. readAudio passes an empty SF_INFO and cannot be
            // used for it.
            info.samplerate = rate;
            info.channels = 2;
            info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16;
            SNDFILE* file = sf_open(out.c_str(), SFM_READ, &info);
            ASSERT_NE(file, nullptr);
            std::vector<short> values(static_cast<size_t>(2 * info.frames));
            sf_readf_short(file, values.data(), info.frames);
            sf_close(file);
            // The shorts are at 16-bit scale already, the scale of Audio, so they are converted
            // without a factor.
            back = Audio{rate, 2, std::vector<float>(values.begin(), values.end())};
        } else {
            ASSERT_NE(fileFormat(out), 0) << "libsndfile does not read it back";
            back = readAudio(out);
        }
        EXPECT_EQ(back.channels, 2);
        EXPECT_EQ(back.rate, rate);
        const Audio in = tone(rate, 9600);
        if (!compressed) {
            // Equality can be exact because the tone consists of whole steps, the output has 16
            // bits, and the command names no machine that could change the sound.
            EXPECT_EQ(back.samples, in.samples);
            continue;
        }
        // Lossy: the same length and nearly the same sound, allowing for the codec's delay.
        ASSERT_EQ(back.frames(), in.frames());
        // The first and last 1000 frames are the encoder's start and end.
        const size_t first = 2 * 1000, last = in.samples.size() - 2 * 1000;
        double best = std::numeric_limits<double>::infinity(), signal = 0.0;
        for (size_t i = first; i < last; ++i) signal += std::pow(in.samples[i], 2.0);
        // Tries each delay from 0 to 479 frames, about 10 ms, and keeps the smallest error. The
        // factor 2 shifts by whole frames, so that left is compared with left.
        for (size_t lag = 0; lag < 480; ++lag) {
            double error = 0.0;
            for (size_t i = first; i < last; ++i) error += std::pow(back.samples[i + 2 * lag] - in.samples[i], 2.0);
            best = std::min(best, error);
        }
        // The squared error must stay below a hundredth of the squared signal, which is 20 dB.
        // Both sums run over the same indexes, so their length cancels out.
        EXPECT_LT(best, 0.01 * signal);
    }
    // A name that asks for RF64 gets RF64, not the WAV file a small RF64 render turns into.
    EXPECT_EQ(fileFormat(dir.path("out.rf64")) & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
    // Both files use the Ogg container, so the encoding is what tells them apart. The loop wrote
    // them; a suffix gone from the manual page would give a format of 0 here and fail.
    EXPECT_EQ(fileFormat(dir.path("out.opus")) & SF_FORMAT_SUBMASK, SF_FORMAT_OPUS);
    EXPECT_EQ(fileFormat(dir.path("out.ogg")) & SF_FORMAT_SUBMASK, SF_FORMAT_VORBIS);
}

// A FLAC encoder drops the failure of its last write at close: a file one byte short of what it
// needs must fail, not pass as a render.
TEST(Formats, FlacOneByteShortOfItsSizeFails) {
    ScratchFolder dir;
    writeAudio(dir.path("in.wav"), noisy(8000, 20000));
    const Args args = {"-i", dir.path("in.wav"), "-o", dir.path("out.flac")};
    // A first render without a limit finds the size. The same input and options must give the same
    // size again, or size - 1 would not be one byte too few.
    ASSERT_EQ(render(args).status, 0);
    const long size = static_cast<long>(slurp(dir.path("out.flac")).size());
    // A failed render leaves an old output in place, so this one has to go, or the last check in
    // the loop would find it.
    ASSERT_EQ(std::remove(dir.path("out.flac").c_str()), 0);
    // The first two limits are met near the end of the file, where the encoder writes its last
    // data, and the third in the middle of the audio. All three must end the same way.
    for (long limit : {size - 1, size - 10, size / 2}) {
        Launch launch;
        launch.fileSizeLimit = limit;
        RunningRender running(args, launch);
        const Outcome run = running.wait();
        EXPECT_EQ(run.status, 1) << limit << ": " << run.err;
        EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
        EXPECT_FALSE(exists(dir.path("out.flac")));
    }
}

// What goes to standard output reaches it, or the command fails and says so.
TEST(StandardOutput, AFullDiskOrAClosedDescriptorIsAFailure) {
    const std::vector<Args> commands = {{"--help"}, {"--version"}, {"--info"}, {"--json", "--machine", "Tarvel"}};
    for (const Args& command : commands) {
        for (bool closed : {false, true}) {
            SCOPED_TRACE(command.front() + (closed ? " into a closed descriptor" : " into /dev/full"));
            Launch launch;
            // /dev/full can be opened but refuses each write with ENOSPC. For the closed case the
            // empty name selects the capture file, and the child closes descriptor 1 afterwards,
            // so that a write gives EBADF.
            launch.stdoutTo = closed ? "" : "/dev/full";
            launch.closedStdout = closed;
            RunningRender running(command, launch);
            const Outcome run = running.wait();
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_NE(
                run.err.find(closed ? "pelmot-render: writing to standard output failed: Bad file descriptor"
                                    : "pelmot-render: writing to standard output failed: No space left on device"),
                std::string::npos)
                << run.err;
        }
    }
    // The counterpart with a working output: the command succeeds and prints exactly this line. It
    // shows that the failures above come from where the text went.
    const Outcome version = render({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("pelmot-render ") + PELMOT_VERSION + "\n");
}

// --info and --json list each machine's presets; a machine that ends the process while it is
// described fails the description.
TEST(Info, ListsPresetsAndFailsWhenAMachineEndsTheProcess) {
    const Outcome text = render({"--info", "--machine", "Tarvel", "--machine", "Brumex"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The searched text spans several lines, so it also fixes the order of the presets and their
    // indent.
    EXPECT_NE(text.out.find("  presets:\n    Slapback\n    Dub Echo\n    Ambient Wash\n    Wide Quarter\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  presets:\n    Gentle Grit\n    Hard Fuzz\n"), std::string::npos) << text.out;
    const Outcome json = render({"--json", "--machine", "Brumex"});
    EXPECT_NE(json.out.find("\"presets\": [\"Gentle Grit\", \"Hard Fuzz\"]"), std::string::npos) << json.out;
    const Outcome ended = render({"--info", "--machine", faulty("exit_create")});
    // The machine calls exit(0) in CreateMachine. The status 1 must therefore come from the
    // command noticing it, not from the machine.
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.err.find("ended the process in CreateMachine or Init"), std::string::npos) << ended.err;
}

// Each file is on the disk before it takes its name, and its folder after; the plot's name comes
// after the audio's.
TEST(Files, AreFlushedBeforeTheyTakeTheirNameAndTheFolderAfter) {
    // strace is tried on a trivial program first: it may be installed and still be forbidden to
    // trace, as in many containers.
    if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is missing or may not trace here";
    ScratchFolder dir;
    writeAudio(dir.path("in.wav"), tone(8000, 500));
    // The option -f below makes strace follow child processes too, so a call is logged whichever
    // process of the render makes it.
    const std::string log = dir.path("calls.txt");
    // A leak checker cannot stop a process that strace traces: the sanitizer build checks leaks elsewhere.
    const std::string command =
        "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=fsync,linkat,rename,renameat,renameat2 -o '" + log + "' '" +
        PELMOT_RENDER_COMMAND + "' -i '" + dir.path("in.wav") + "' -o '" + dir.path("out.wav") + "' --plot '" +
        dir.path("out.svg") + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<std::string> calls;
    std::istringstream lines(slurp(log));
    for (std::string line; std::getline(lines, line);) {
        // "PID call(arguments) = result"
        const size_t name = line.find_first_not_of(' ', line.find(' ')), open = line.find('(', name),
                     close = line.rfind(')');
        // Lines that are no complete call are passed over. In a line without a blank the first
        // find gives npos, the next two searches pass it on, and it ends here.
        if (name == std::string::npos || open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::string what = line.substr(name, open - name);
        const std::string arguments = line.substr(open + 1, close - open - 1);
        if (what != "fsync" && what != "linkat" && what.rfind("rename", 0) != 0) continue;
        // What follows the last slash is the new name with its closing quote, as in "rename
        // out.wav\"", which is why the expected texts hold a quote. The temporary name differs
        // from run to run and is dropped with the rest.
        if (what.rfind("rename", 0) == 0) what = "rename " + arguments.substr(arguments.rfind('/') + 1);
        calls.push_back(what);
    }
    // Two equal rounds, the audio and then the plot: fsync for the data, linkat to give the
    // nameless file a temporary name, rename onto the target, fsync for the folder. linkat cannot
    // replace an existing name, so the rename is needed for that.
    const std::vector<std::string> expected = {"fsync", "linkat", "rename out.wav\"", "fsync",
                                               "fsync", "linkat", "rename out.svg\"", "fsync"};
    EXPECT_EQ(calls, expected) << slurp(log);
}

// Where the file system has no nameless files, the file is named from the start, removed when it
// is not committed, and renamed over the target with the target's mode when it is.
TEST(Files, TheNamedFormIsRemovedOrRenamed) {
    ScratchFolder dir;
    std::ofstream(dir.path("out.wav")) << "old";
    // 0640 is neither the mode a new file gets under umask 022 nor that of a private temporary
    // file, so finding it at the end means it was copied from this file.
    chmod(dir.path("out.wav").c_str(), 0640);
    const render::OutputTarget target = render::resolveOutput(dir.path("out.wav"), "output");
    {
        // true asks for the named form even where nameless files exist. The listing then has two
        // entries, out.wav and the temporary file.
        render::TemporaryFile unfinished(target, true);
        EXPECT_TRUE(unfinished.named());
        EXPECT_EQ(dir.entries().size(), 2u);
    }
    // The object went out of scope without commit(), so its file is gone and the old output is the
    // one entry left.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
    render::TemporaryFile finished(target, true);
    ASSERT_EQ(::write(finished.fd(), "new", 3), 3);
    // Takes the name out.wav by a rename, so the listing holds one entry again: the temporary name
    // is gone and the old content with it.
    finished.commit();
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
    EXPECT_EQ(slurp(dir.path("out.wav")), "new");
    EXPECT_EQ(modeOf(dir.path("out.wav")) & 0777, 0640u);
    render::TemporaryFile nameless(target);
    // This holds where the scratch folder's file system supports nameless files. The listing stays
    // at one entry while the object is alive, unlike in the named form above.
    EXPECT_FALSE(nameless.named());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
}

}  // namespace
}  // namespace pelmot::testing
