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

// What the code in the child has: the pipe to the parent, and a text in memory shared with the
// parent that names what the code is doing now, so that the parent can name it if the child dies.
struct ChildContext {
    int fd;      // write end of the pipe to the parent
    char* step;  // kChildStepSize bytes, zero-terminated
};

struct ChildEnd {
    bool started = false;  // false: `error` says why no child ran
    std::string error;
    std::string output;          // what the child wrote, without the end mark
    bool finished = false;       // the code returned and everything it wrote arrived
    bool returned = false;       // the code returned (its output may still have been cut off)
    bool timedOut = false;       // killed at the deadline
    int exitStatus = -1;         // when it exited
    int signal = 0;              // when a signal ended it
    bool leftProcesses = false;  // processes it started outlived it (they were killed)
    std::string step;            // the step last set
};

// Runs `code` in a forked child in its own process group (no core files, killed if the caller
// dies). The parent itself keeps the deadline: it stops waiting after `seconds`, whatever the child
// does with its signals or the pipe, and kills the whole group then. Processes of the group still
// alive when the child has ended are killed too. `quiet` is for code whose failures are of no
// interest beyond the fact: the child's stdout and stderr go to /dev/null, and the crash signals
// get their default action (no handler of the caller's runs in the child).
ChildEnd runInChild(double seconds, bool quiet, const std::function<void(const ChildContext&)>& code);

// The process group of the child running now, 0 if none: a handler of a terminating signal kills
// it before the caller ends (the child, in its own group, gets no signal from the terminal).
pid_t runningChildGroup();

}  // namespace pelmot

#endif
