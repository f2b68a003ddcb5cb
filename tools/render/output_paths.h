// Where the render's files go. Every path is checked before anything is rendered: only a regular
// file is ever replaced (a link is followed, so that the file it points to is replaced and the
// link stays), two outputs never name one file, and no output is a file the render reads. The
// new file is written in the target's own folder and takes the target's place only when complete.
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

// A fresh file in the target's folder, nameless where the file system allows (O_TMPFILE), else
// under a hidden name that the signal handlers and the watching parent remove. It gets the
// replaced file's owner (where allowed) and permission bits, or a new file's mode.
class TemporaryFile {
public:
    // std::runtime_error when the file cannot be created. `named` asks for the named form even
    // where the file system has nameless files (for its tests).
    explicit TemporaryFile(const OutputTarget& target, bool named = false);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }
    // Whether the file has a name before commit().
    bool named() const { return slot_ >= 0; }
    // Flushes the file to the disk, puts it in the target's place (a hidden name and a rename
    // for a nameless file) and flushes the folder: std::runtime_error if the target has
    // meanwhile become something else than a regular file, or any step fails.
    void commit();

private:
    OutputTarget target_;
    std::string folder_;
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
