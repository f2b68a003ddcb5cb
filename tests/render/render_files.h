// Running the built pelmot-render on small generated files, and reading what it wrote.
#ifndef PELMOT_TESTS_TOOLS_RENDER_FILES_H
#define PELMOT_TESTS_TOOLS_RENDER_FILES_H

#include <sndfile.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace pelmot::testing {

// Samples at 16-bit scale (full scale 32767), interleaved.
struct Audio {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;

    size_t frames() const { return channels ? samples.size() / channels : 0; }
    float at(size_t frame, int channel) const { return samples[frame * channels + channel]; }
};

// A fresh folder, removed with everything in it at the end of the test.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    std::string path(const std::string& name) const { return folder_ + "/" + name; }
    std::vector<std::string> entries() const;

private:
    std::string folder_;
};

// `format` is a libsndfile format (container | encoding). Integer encodings take the samples as
// whole 16-bit steps; float encodings take them divided by 32767.
void writeAudio(const std::string& path, const Audio& audio, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16);
Audio readAudio(const std::string& path);
int fileFormat(const std::string& path);

struct Outcome {
    int status = -1;
    std::string out, err;
};

// The command with these arguments, finding machines in the build's plug-in folder first unless
// told not to; `environment` entries are added to the command's environment.
Outcome render(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
               bool buildPlugins = true);

// How a render is started beyond its arguments.
struct Launch {
    std::vector<std::string> environment;
    bool buildPlugins = true;
    std::vector<int> ignoredSignals;  // ignored from the start, as nohup does
    long fileSizeLimit = -1;          // bytes, as ulimit -f sets it; -1 for none
    bool asNobody = false;            // drop root to uid and gid 65534 (no effect if not root)
    long cpuSeconds = -1;             // as ulimit -t sets it; -1 for none
    std::string stdoutTo;             // a file for standard output instead of the capture
    bool closedStdout = false;        // started with standard output closed
};

// A render running in the background.
class RunningRender {
public:
    RunningRender(const std::vector<std::string>& args, const Launch& launch);
    ~RunningRender();
    pid_t pid() const { return pid_; }
    bool running();
    Outcome wait();

private:
    ScratchFolder capture_;
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = 0;
};

bool exists(const std::string& path);

// Whether the process or one of its children holds an unfinished file of the folder open: a
// nameless one (O_TMPFILE) or one under a hidden .pelmot- name.
bool unfinishedFileOpen(pid_t pid, const std::string& folder);

// Whether the command and the build's machines can be run by uid 65534, for the cases that need
// an unprivileged user while the tests run as root.
bool nobodyCanRender();

}  // namespace pelmot::testing

#endif
