// The render runs in a child process that a small parent watches. A machine is native code in
// the renderer's address space: it can end that process (exit, _exit, a signal it does not
// handle) without any of our code running. The parent outlives it, removes what it left, and
// reports why it ended, so that no such end passes for a finished render.
#ifndef PELMOT_RENDER_SUPERVISOR_H
#define PELMOT_RENDER_SUPERVISOR_H

#include <limits.h>

#include <csignal>
#include <functional>
#include <string>

namespace pelmot::render {

// What the renderer leaves for the parent to read after it ends: one mapping made before the
// fork and shared by both. Only fixed buffers, so that signal handlers may read them.
struct SharedState {
    static const int kSlots = 4;
    // Named files to remove if the renderer ends early: named temporary files, and a finished
    // file in the moment between its link and its rename.
    char slotPaths[kSlots][PATH_MAX];
    volatile std::sig_atomic_t slotUsed[kSlots];
    volatile std::sig_atomic_t reported;  // the renderer has said on stderr why it ends
    volatile std::sig_atomic_t finished;  // the renderer's own code has come to its end...
    volatile std::sig_atomic_t status;    // ...and chose this exit status
    char who[512];                        // what runs now: "the machine Tarvel"
    char when[128];                       // and in what: "during Tick or Work"
};

// The shared mapping (plain memory if it could not be mapped).
SharedState& shared();

// Records what runs now, for the message if the process ends there. Empty `who`: our own code.
void setPhase(const std::string& who, const std::string& when);

// Removes every named file of the slots. Async-signal-safe.
void removeTemporaryFiles();

// Runs `body` in a child process and returns its status, or reports the child's end when it
// ended without returning one: status 1 for an exit, and the same signal for a signal.
int superviseAndRun(const std::function<int()>& body);

}  // namespace pelmot::render

#endif
