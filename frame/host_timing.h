/* HostTiming, the host's timing record: written by the host, read by the machines. Plain C, so that
   every program that knows the contract by its layout alone takes it from here too: the MinGW
   validator and test host (tools/validate-windows/position.h) as much as the frame
   (frame/host_services.h). */
#ifndef PELMOT_FRAME_HOST_TIMING_H
#define PELMOT_FRAME_HOST_TIMING_H

#include <stdint.h>

/* Words 2 and 3 are read, afresh at every Tick of the delay; the rest belongs to the host. */
typedef struct HostTiming {
    int32_t word0;
    int32_t word1;
    int32_t samplesPerSecond;
    int32_t samplesPerTick;
} HostTiming;

#endif
