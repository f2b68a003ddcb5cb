/*
 * Starts the built renderer as a child process, collects its status and output, and writes and
 * reads the small audio files that tests feed it and compare. render() runs a command to its end,
 * while RunningRender leaves it in the background so that a test can signal it, poll it or change
 * its folder first. Both capture standard output and error in files of a ScratchFolder of their
 * own and read them once the child is reaped. Samples keep 16-bit scale in memory, and writeAudio
 * and readAudio convert them to and from the file's encoding.
 */
#include "render_files.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace pelmot::testing {

namespace {

// Compressed encodings decode to floats, which libsndfile does not scale when read as integers.
bool isFloat(int format) {
    const int encoding = format & SF_FORMAT_SUBMASK;
    return encoding == SF_FORMAT_FLOAT || encoding == SF_FORMAT_DOUBLE || encoding == SF_FORMAT_VORBIS ||
           encoding == SF_FORMAT_OPUS;
}

// A file that cannot be opened reads as an empty string, without an error. unfinishedFileOpen
// relies on this for processes that end while it walks /proc.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// As much as can be removed: an entry that cannot be does not keep the others.
void removeTree(const std::filesystem::path& path) {
    std::error_code error, ignored;
    for (std::filesystem::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error)) {
        // symlink_status looks at the entry itself, so a link to a folder is removed like a file
        // and nothing behind it is entered. With status() a link made by a test could lead the
        // removal out of the scratch folder.
        if (entry->symlink_status(ignored).type() == std::filesystem::file_type::directory) {
            removeTree(entry->path());
        } else {
            std::filesystem::remove(entry->path(), ignored);
        }
    }
    std::filesystem::remove(path, ignored);
}

}  // namespace

ScratchFolder::ScratchFolder() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the real name over the six X's, so the
    // pattern must be a writable string, and it makes the folder with mode 0700, which a test that
    // runs as another user has to widen.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pelmot-render-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
}

ScratchFolder::~ScratchFolder() { removeTree(folder_); }

std::vector<std::string> ScratchFolder::entries() const {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder_, error), end; !error && entry != end; entry.increment(error))
        names.push_back(entry->path().filename().string());
    return names;
}

void writeAudio(const std::string& path, const Audio& audio, int format) {
    SF_INFO info{};
    info.samplerate = audio.rate;
    info.channels = audio.channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    const sf_count_t frames = static_cast<sf_count_t>(audio.frames());
    if (isFloat(format)) {
        std::vector<float> scaled(audio.samples);
        for (float& s : scaled) s /= 32767.0f;
        sf_writef_float(file, scaled.data(), frames);
    } else {
        std::vector<int> steps;
        // A step moves into the upper 16 bits of libsndfile's 32-bit integers: 5 becomes 327680,
        // and a 16-bit file stores 5 again. Samples must lie from -32768 to 32767, since 32768 *
        // 65536 no longer fits an int.
        for (float s : audio.samples) steps.push_back(static_cast<int>(s) * 65536);
        sf_writef_int(file, steps.data(), frames);
    }
    sf_close(file);
}

Audio readAudio(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
    Audio audio{info.samplerate, info.channels, {}};
    const size_t count = static_cast<size_t>(info.frames * info.channels);
    if (isFloat(info.format)) {
        std::vector<float> values(count);
        sf_readf_float(file, values.data(), info.frames);
        for (float v : values) audio.samples.push_back(v * 32767.0f);
    } else {
        std::vector<int> values(count);
        sf_readf_int(file, values.data(), info.frames);
        for (int v : values) audio.samples.push_back(static_cast<float>(v / 65536.0));
    }
    sf_close(file);
    return audio;
}

int fileFormat(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return 0;
    sf_close(file);
    return info.format;
}

bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

Outcome render(const std::vector<std::string>& args, const std::vector<std::string>& environment, bool buildPlugins) {
    ScratchFolder capture;
    const std::string outPath = capture.path("out"), errPath = capture.path("err");
    std::vector<std::string> all = {PELMOT_RENDER_COMMAND};
    if (buildPlugins) all.insert(all.end(), {"--plugin-dir", PELMOT_PLUGIN_DIR});
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env(environment);
    // The added entries stand before the inherited ones and duplicates stay, because getenv takes
    // the first match: a variable given by the test wins over the same one in the test's own
    // environment.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + all[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is reported as a shell does: SIGSEGV, 11, gives 139, while a normal exit
    // with 2 gives 2.
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(outPath), slurp(errPath)};
}

bool unfinishedFileOpen(pid_t pid, const std::string& folder) {
    std::vector<pid_t> pids = {pid};
    std::error_code error;
    // The children from the kernel's list where it keeps one, else from every process's parent.
    const std::string list = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    if (std::filesystem::exists(list, error)) {
        std::istringstream children(slurp(list));
        for (pid_t child; children >> child;) pids.push_back(child);
    } else {
        for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
             entry.increment(error)) {
            std::istringstream stat(slurp(entry->path().string() + "/stat"));
            std::string self, name, state;
            pid_t parent = 0;
            // The name is in parentheses and may hold blanks; the fields after it are plain.
            std::getline(stat, self, ' ');
            std::getline(stat, name, ')');
            // From "123 (a b) S 45" self is 123, name is "(a b", state is S and parent is 45.
            // Entries of /proc that are no processes give no such line and are passed over.
            if (stat >> state >> parent && parent == pid) pids.push_back(static_cast<pid_t>(std::stoi(self)));
        }
    }
    const std::string real = std::filesystem::canonical(folder, error).string();
    for (pid_t p : pids) {
        const std::string fds = "/proc/" + std::to_string(p) + "/fd";
        for (std::filesystem::directory_iterator entry(fds, error), end; !error && entry != end;
             entry.increment(error)) {
            std::error_code ignored;
            const std::string target = std::filesystem::read_symlink(entry->path(), ignored).string();
            if (target.rfind(real + "/", 0) != 0) continue;
            const std::string name = target.substr(real.size() + 1);
            // The kernel shows a nameless file as a number and a mark, such as "#4711 (deleted)".
            // The mark is 10 characters long, so the comparison starts at 15 - 10 = 5.
            const bool nameless =
                name.rfind("#", 0) == 0 && name.size() > 10 && name.compare(name.size() - 10, 10, " (deleted)") == 0;
            if (nameless || name.rfind(".pelmot-", 0) == 0) return true;
        }
    }
    return false;
}

bool nobodyCanRender() {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The order matters: after setuid the process may no longer change its groups. Without
        // root setgroups fails and the answer is false. _exit keeps the child from running the
        // test program's exit handlers.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        const std::string library = std::string(PELMOT_PLUGIN_DIR) + "/pelmot Brumex.so";
        _exit(access(PELMOT_RENDER_COMMAND, X_OK) == 0 && access(library.c_str(), R_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

RunningRender::RunningRender(const std::vector<std::string>& args, const Launch& launch) {
    const std::string outPath = capture_.path("out"), errPath = capture_.path("err");
    std::vector<std::string> all = {PELMOT_RENDER_COMMAND};
    if (launch.buildPlugins) all.insert(all.end(), {"--plugin-dir", PELMOT_PLUGIN_DIR});
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env(launch.environment);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Everything the child needs is ready before fork: it only makes system calls.
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = launch.stdoutTo.empty() ? open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)
                                                : open(launch.stdoutTo.c_str(), O_WRONLY);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (launch.closedStdout) close(1);
        for (int s : launch.ignoredSignals) signal(s, SIG_IGN);
        // No core files from SIGQUIT or a crash in the build tree.
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        if (launch.fileSizeLimit >= 0) {
            struct rlimit size = {static_cast<rlim_t>(launch.fileSizeLimit), static_cast<rlim_t>(launch.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &size);
        }
        if (launch.cpuSeconds >= 0) {
            // The soft limit sends SIGXCPU and the hard one, five seconds later, SIGKILL:
            // cpuSeconds 1 gives 1 and 6. Limits and ignored signals set here survive execve.
            struct rlimit cpu = {static_cast<rlim_t>(launch.cpuSeconds), static_cast<rlim_t>(launch.cpuSeconds + 5)};
            setrlimit(RLIMIT_CPU, &cpu);
        }
        // Root is given up last, after the capture files are open, since uid 65534 could not
        // create them in a folder of mode 0700. The statuses 125, 126 and 127 tell which step
        // before the command failed.
        if (launch.asNobody && getuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

RunningRender::~RunningRender() {
    // A test that stops at a failed assertion still has its render running. It is killed and
    // reaped here, before capture_ removes the folder it writes to.
    if (!done_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
}

bool RunningRender::running() {
    if (done_) return false;
    // waitpid gives 0 while the child runs. Once it has given the pid the child is reaped, so
    // done_ keeps wait() and the destructor from waiting for or killing a pid that may belong to
    // another process by then.
    if (waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
    return !done_;
}

Outcome RunningRender::wait() {
    if (!done_) waitpid(pid_, &status_, 0);
    done_ = true;
    return Outcome{WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_), slurp(capture_.path("out")),
                   slurp(capture_.path("err"))};
}

}  // namespace pelmot::testing
