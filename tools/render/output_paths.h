// Where the render's files go. Every path is checked before anything is rendered: only a regular
// file is ever replaced (a link is followed, so that the file it points to is replaced and the
// link stays), two outputs never name one file, and no output is a file the render reads. The
// new file is written under a short temporary name in the target's own folder and renamed over
// the target only when complete; a signal or a crash removes it.
#ifndef PELMOT_RENDER_OUTPUT_PATHS_H
#define PELMOT_RENDER_OUTPUT_PATHS_H

#include <sys/stat.h>

#include <string>

namespace pelmot::render {

struct OutputTarget {
    std::string given;       // as typed
    std::string path;        // the file that is created or replaced, links followed
    std::string normalised;  // absolute, with its folder's links resolved: one spelling per file
    bool exists = false;
    struct stat status {};  // of the existing file
};

// `what` names the file in messages ("output", "plot"). BadInput for anything but a regular
// file we may write or a free name in a writable folder: a device, FIFO, socket or folder, a
// read-only file, a link that leads nowhere, a missing folder, a name too long for the folder.
OutputTarget resolveOutput(const std::string& given, const char* what);

// Whether the two outputs name one file, by device and inode where it exists, else by name.
bool sameTarget(const OutputTarget& a, const OutputTarget& b);
// Whether the output would replace the existing file at `path` (through links as well).
bool replaces(const OutputTarget& target, const std::string& path);

// A fresh file beside the target that is removed unless committed, and by the signal handlers.
// It gets the replaced file's owner (where allowed) and permission bits, or a new file's mode.
class TemporaryFile {
public:
    // std::runtime_error when the file cannot be created.
    explicit TemporaryFile(const OutputTarget& target);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }
    // Hands the descriptor over (to libsndfile, which closes it); the file stays registered.
    int release();
    // Renames the closed file over the target: std::runtime_error if the target has meanwhile
    // become something else than a regular file, or the rename fails.
    void commit();

private:
    OutputTarget target_;
    int fd_ = -1;
    int slot_ = -1;
};

// SIGINT, SIGTERM, SIGHUP and SIGQUIT remove the temporary files and end the process by the same
// signal (status 128 + signal), unless the signal came in ignored; so do SIGSEGV, SIGBUS, SIGILL,
// SIGTRAP, SIGFPE and SIGABRT, from a crashing machine. SIGXFSZ is ignored, so that a file-size limit is a write
// error. Call once, before any temporary file exists.
void installSignalHandlers();

}  // namespace pelmot::render

#endif
