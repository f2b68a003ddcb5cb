// pelmot Brumex: a two-channel drive. Every sample is scaled down by a gain that falls as Drive
// and Amount rise; a sample whose magnitude lies above the threshold level also gets a step of
// Drive * Amount / 65535 in the direction of its sign.
#ifndef PELMOT_DRIVE_DRIVE_MACHINE_H
#define PELMOT_DRIVE_DRIVE_MACHINE_H

#include <stdint.h>

#include "../frame/delegating_machine.h"
#include "../frame/records.h"

// The drive's description, handed to the host by GetInfo.
extern const MachineInfo kDriveInfo;

class DriveMachine : public DelegatingMachine {
public:
    // The host writes one 16-bit value per parameter here, in parameter order, before each Tick;
    // 65535 means the parameter did not change.
    struct GlobalValues {
        uint16_t threshold;
        uint16_t drive;
        uint16_t amount;
    };

    DriveMachine();
    ~DriveMachine() override {}

    // After the host wrote the parameter block; turns the values that changed into levels.
    void Tick() override;
    // From the host's menu: command 0 shows the about text.
    void RunCommand(int32_t index) override;
    // The text for a Threshold value, in the library's one shared buffer; null for the others.
    const char* FormatValue(int32_t parameter, int32_t value) override;

    MachineExtension* GetExtension() override { return &extension; }
    // The audio path: in place, no allocation, no locks, no I/O.
    bool StereoWork(float* samples, int32_t count, int32_t mode) override;
    // Once, from the helper during Init, before any Tick or Work.
    void InitHook(HostValue value) override;

    // Header words 7 and 8: the host's layout puts the extension right after the helper word.
    MachineExtension extension;
    GlobalValues values;  // starts at byte 36 in the host's 32-bit process

    float thresholdLevel;  // sample magnitude on the 16-bit scale above which a sample is stepped
    float driveValue;      // the last Drive value applied
    float amountValue;     // the last Amount value applied
    float stepL;           // signed step of the last left sample processed
    float stepR;           // signed step of the last right sample processed
    int32_t signalPath;    // the build of the sample loop StereoWork runs (drive_path::Path), from InitHook
};

#endif
