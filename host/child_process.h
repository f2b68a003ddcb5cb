// Running code that cannot be trusted (a machine library's constructors and functions) in a child
// process under a deadline, so that it may crash, end the process, hang, ignore signals or leave
// processes behind without harming the caller or holding it up.
#ifndef PELMOT_HOST_CHILD_PROCESS_H
#define PELMOT_HOST_CHILD_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace pelmot {

const size_t kChildStepSize = 512;
const size_t kMaxChildLog = size_t{64} << 10;

// What the code in the child has: the pipe to the parent, and a text in memory shared with the
// parent that names what the code is doing now, so that the parent can name it if the child dies.
struct ChildContext {
    int fd;      // write end of the pipe to the parent
    char* step;  // kChildStepSize bytes, zero-terminated
};

// Where the child's standard output and error go.
enum class ChildOutput {
    Inherited,  // the caller's
    Discarded,  // /dev/null
    Captured,   // a pipe of their own, read by the caller into ChildEnd::log
};

struct ChildEnd {
    bool started = false;  // false: `error` says why no child ran
    std::string error;
    std::string output;          // what the child wrote, without the end mark
    std::string log;             // with ChildOutput::Captured: the last kMaxChildLog bytes of stdout and stderr
    size_t logBytes = 0;         // how many were written in all
    bool finished = false;       // the code returned and everything it wrote arrived
    bool returned = false;       // the code returned (its output may still have been cut off)
    bool timedOut = false;       // killed at the deadline
    int exitStatus = -1;         // when it exited
    int signal = 0;              // when a signal ended it
    bool leftProcesses = false;  // processes it started outlived it (they were killed)
    int leftOutsideGroup = 0;    // of them, those that had left its process group (setsid, setpgid)
    std::string step;            // the step last set
};

// Runs `code` in a forked child in its own process group (no core files, killed if the caller
// dies). The parent itself keeps the deadline: it stops waiting after `seconds`, whatever the child
// does with its signals or the pipe, and kills the whole group then. Processes of the group still
// alive when the child has ended are killed too, and so are the caller's children that were not
// there before the child started: with PR_SET_CHILD_SUBREAPER set on the caller, that is every
// process the child left behind, also one that left the group (setsid). With
// ChildOutput::Discarded the crash signals also get their default action in the child (no handler
// of the caller's runs there), for code whose failures are of no interest beyond the fact. A
// captured output is read as it comes, whatever its amount, and only its end is kept.
ChildEnd runInChild(double seconds, ChildOutput output, const std::function<void(const ChildContext&)>& code);
inline ChildEnd runInChild(double seconds, bool quiet, const std::function<void(const ChildContext&)>& code) {
    return runInChild(seconds, quiet ? ChildOutput::Discarded : ChildOutput::Inherited, code);
}

// The process group of the child running now, 0 if none: a handler of a terminating signal kills
// it before the caller ends (the child, in its own group, gets no signal from the terminal).
pid_t runningChildGroup();

}  // namespace pelmot

#endif
