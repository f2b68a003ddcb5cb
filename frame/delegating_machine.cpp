#include "delegating_machine.h"

DelegatingMachine::~DelegatingMachine() {
    if (workHelper != NULL) delete workHelper;
}

// The host may call the extension as soon as it receives it, and the helper may call the machine
// as soon as it is initialised, so the back pointer and the extension's helper word come first.
void DelegatingMachine::Init(HostValue value) {
    workHelper = hostCallbacks->AcquireHelper(-1, -1);
    workHelper->machine = this;
    MachineExtension* extension = GetExtension();
    extension->workHelper = workHelper;
    hostCallbacks->RegisterExtension(extension);
    workHelper->Init(value);
}
