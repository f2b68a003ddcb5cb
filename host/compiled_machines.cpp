// Compiled with the machines' own rules, so that their classes are constructed as in their libraries.
#include "compiled_machines.h"

#include "../delay/delay_machine.h"
#include "../drive/drive_machine.h"

#include <string.h>

const MachineInfo* DelayInfo() { return &kDelayInfo; }
MachineInterface* CreateDelay() { return new DelayMachine; }
const MachineInfo* DriveInfo() { return &kDriveInfo; }
MachineInterface* CreateDrive() { return new DriveMachine; }

namespace {

const int32_t kMask = DelayMachine::kLineMask;
static_assert(DelayClear::kChunks * DelayClear::kChunkSlots == DelayMachine::kLineLength, "chunks cover the lines");

// Zeroes the chunk's slots in both lines that have not been written since the Reset: those whose
// distance back from startPos, the first one written, is `written` or more.
void clearChunk(DelayMachine& delay, DelayClear& clear, int32_t chunk) {
    if (!clear.dirty[chunk]) return;
    clear.dirty[chunk] = 0;
    --clear.dirtyChunks;
    const int32_t first = chunk * DelayClear::kChunkSlots;
    // Distances back from startPos fall by one a slot through the chunk; a chunk that holds
    // startPos holds distance 0.
    const int32_t distance = (clear.startPos - first) & kMask;
    const int32_t nearest = distance >= DelayClear::kChunkSlots - 1 ? distance - (DelayClear::kChunkSlots - 1) : 0;
    if (nearest >= clear.written) {
        memset(delay.delayLineL + first, 0, sizeof(float) * DelayClear::kChunkSlots);
        memset(delay.delayLineR + first, 0, sizeof(float) * DelayClear::kChunkSlots);
        return;
    }
    for (int32_t slot = first; slot < first + DelayClear::kChunkSlots; ++slot) {
        const bool stale = ((clear.startPos - slot) & kMask) >= clear.written;
        delay.delayLineL[slot] = stale ? 0.0f : delay.delayLineL[slot];
        delay.delayLineR[slot] = stale ? 0.0f : delay.delayLineR[slot];
    }
}

// The slots that `frames` frames read from a line with this delay: frame j reads writePos + delay
// - j, the slot written `delay` frames before it.
void clearReads(DelayMachine& delay, DelayClear& clear, int32_t lineDelay, int32_t frames) {
    const int32_t last = (delay.writePos + lineDelay) & kMask;
    const int32_t first = (last - (frames - 1)) & kMask;
    const int32_t from = first / DelayClear::kChunkSlots, to = last / DelayClear::kChunkSlots;
    for (int32_t chunk = from;; chunk = (chunk + 1) % DelayClear::kChunks) {
        clearChunk(delay, clear, chunk);
        if (chunk == to) break;
    }
}

}  // namespace

void StartDelayClear(MachineInterface* machine, DelayClear* clear) {
    DelayMachine& delay = *static_cast<DelayMachine*>(machine);
    if (delay.delayLineL == NULL) return;  // no lines: nothing to clear, as Reset finds
    clear->active = true;
    clear->startPos = delay.writePos;
    clear->lastPos = delay.writePos;
    clear->written = 0;
    clear->nextChunk = ((delay.writePos + 1) & kMask) / DelayClear::kChunkSlots;
    clear->dirtyChunks = DelayClear::kChunks;
    memset(clear->dirty, 1, sizeof clear->dirty);
}

void ContinueDelayClear(MachineInterface* machine, DelayClear* clear, int32_t frames) {
    if (!clear->active) return;
    DelayMachine& delay = *static_cast<DelayMachine*>(machine);
    // Work moves writePos back by the frames it processed, at most a block since the last lead-in.
    clear->written += (clear->lastPos - delay.writePos) & kMask;
    clear->lastPos = delay.writePos;
    if (clear->written >= DelayMachine::kLineLength || clear->dirtyChunks == 0) {
        clear->active = false;
        return;
    }
    if (frames > 0) {
        clearReads(delay, *clear, delay.targetDelayL, frames);
        clearReads(delay, *clear, delay.targetDelayR, frames);
    }
    for (int32_t cleared = 0, looked = 0; cleared < DelayClear::kChunksPerBlock && looked < DelayClear::kChunks;
         ++looked) {
        if (clear->dirty[clear->nextChunk]) {
            clearChunk(delay, *clear, clear->nextChunk);
            ++cleared;
        }
        clear->nextChunk = (clear->nextChunk + 1) % DelayClear::kChunks;
    }
    if (clear->dirtyChunks == 0) clear->active = false;
}

namespace {

// The fields as InitHook leaves them, but the lines. writePos may stay: every slot of the lines
// reads as 0 until it is written again.
void silenceState(DelayMachine& delay) {
    delay.feedbackSampleL = 0.0f;
    delay.feedbackSampleR = 0.0f;
    delay.lpfStateL = delay.lpfStateR = delay.hpfStateL = delay.hpfStateR = DelayMachine::SvfState();
    delay.idle = true;
    delay.silentCount = 0;
}

}  // namespace

void SilenceDelay(MachineInterface* machine) {
    DelayMachine& delay = *static_cast<DelayMachine*>(machine);
    delay.RunCommand(0);
    silenceState(delay);
}

void SilenceDelayInPieces(MachineInterface* machine, DelayClear* clear) {
    StartDelayClear(machine, clear);
    silenceState(*static_cast<DelayMachine*>(machine));
}

void HoldDelayTick(MachineInterface* machine, TickHold* hold) {
    const DelayMachine& delay = *static_cast<DelayMachine*>(machine);
    hold->lpfCoef = delay.lpfCoef;
    hold->hpfCoef = delay.hpfCoef;
    hold->tailLength = delay.tailLength;
}

void RestoreDelayTick(MachineInterface* machine, const TickHold* hold) {
    DelayMachine& delay = *static_cast<DelayMachine*>(machine);
    delay.lpfCoef = hold->lpfCoef;
    delay.hpfCoef = hold->hpfCoef;
    if (delay.tailLength < hold->tailLength) delay.tailLength = hold->tailLength;
}

float* DelayGain(MachineInterface* machine, int32_t parameter) {
    DelayMachine& delay = *static_cast<DelayMachine*>(machine);
    if (parameter < 0 || parameter >= kDelayInfo.parameterCount) return NULL;
    const char* const name = kDelayInfo.parameters[parameter]->name;
    if (strcmp(name, "PreLevel") == 0) return &delay.preGain;
    if (strcmp(name, "DryLevel") == 0) return &delay.dryGain;
    if (strcmp(name, "WetLevel") == 0) return &delay.wetGain;
    return NULL;
}
