// Compiled with the machines' own rules, so that their classes are constructed as in their libraries.
#include "compiled_machines.h"

#include "../delay/delay_machine.h"
#include "../drive/drive_machine.h"

const MachineInfo* DelayInfo() { return &kDelayInfo; }
MachineInterface* CreateDelay() { return new DelayMachine; }
const MachineInfo* DriveInfo() { return &kDriveInfo; }
MachineInterface* CreateDrive() { return new DriveMachine; }

// The fields as InitHook leaves them; the lines through the machine's own Reset. writePos may
// stay: every slot of the lines holds 0.
void SilenceDelay(MachineInterface* machine) {
    DelayMachine& delay = *static_cast<DelayMachine*>(machine);
    delay.RunCommand(0);
    delay.feedbackSampleL = 0.0f;
    delay.feedbackSampleR = 0.0f;
    delay.lpfStateL = delay.lpfStateR = delay.hpfStateL = delay.hpfStateR = DelayMachine::SvfState();
    delay.idle = true;
    delay.silentCount = 0;
}
