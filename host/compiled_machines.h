// Both machines compiled into a program rather than loaded from their libraries: for the LV2
// module and the page, which carry the machines inside them.
#ifndef PELMOT_HOST_COMPILED_MACHINES_H
#define PELMOT_HOST_COMPILED_MACHINES_H

#include <stdint.h>

#include "../frame/library_exports.h"

// Both libraries' GetInfo and CreateMachine, under names of their own: a program that holds both
// machines exports neither pair.
const MachineInfo* DelayInfo();
MachineInterface* CreateDelay();
const MachineInfo* DriveInfo();
MachineInterface* CreateDrive();

// The delay's Reset, bounded per block. Clearing both lines at once (8 MiB) takes longer than a
// short block lasts, so the clear is spread over the blocks that follow: before each Work, the
// slots that block may read and a share of the rest are cleared, never a slot written since the
// Reset. Every read gives what it would after a clear done at once, so the output is the same to
// the bit. Done once every slot is cleared or written again.
struct DelayClear {
    static const int32_t kChunkSlots = 256;
    static const int32_t kChunks = (1 << 20) / kChunkSlots;  // the lines' length, DelayMachine::kLineLength
    static const int32_t kChunksPerBlock = 16;  // 32 KiB cleared in each Work's lead-in, beside what it reads

    bool active;
    int32_t startPos;   // writePos at the Reset: the first slot written after it
    int32_t lastPos;    // writePos at the last lead-in
    int32_t written;    // frames written since the Reset, up to the lines' length
    int32_t nextChunk;  // where the share of the rest goes on
    int32_t dirtyChunks;
    unsigned char dirty[kChunks];  // may hold slots from before the Reset
};

// Starts a clear of both lines, as Reset (command 0) does at once. Allocates nothing.
void StartDelayClear(MachineInterface* machine, DelayClear* clear);
// Before each Work of up to `frames` frames, with the delays that Work will use.
void ContinueDelayClear(MachineInterface* machine, DelayClear* clear, int32_t frames);

// A Tick between the host's ticks, for a control changed in the middle of one, must leave what the
// delay sets only at its ticks as the last tick set it: the filter coefficients, which fall during
// each tick from the values its Tick sets, and a tail at least as long as the one under way, which
// the Tick would compute afresh from the values before it alone.
struct TickHold {
    float lpfCoef;
    float hpfCoef;
    int32_t tailLength;
};
void HoldDelayTick(MachineInterface* machine, TickHold* hold);
void RestoreDelayTick(MachineInterface* machine, const TickHold* hold);

// The delay's field that holds a level parameter's gain (PreLevel, DryLevel, WetLevel), or null
// for another parameter.
float* DelayGain(MachineInterface* machine, int32_t parameter);

// Puts the delay back to silence as a fresh one starts, its values kept: the lines, the feedback
// samples, the filter states and the idle state. Allocates nothing. SilenceDelay clears the lines
// at once; SilenceDelayInPieces through `clear`, for a caller whose blocks must stay short.
void SilenceDelay(MachineInterface* machine);
void SilenceDelayInPieces(MachineInterface* machine, DelayClear* clear);

#endif
