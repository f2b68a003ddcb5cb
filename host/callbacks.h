// The host side of HostCallbacks and WorkHelper, as our host stand-in plays it.
#ifndef PELMOT_HOST_CALLBACKS_H
#define PELMOT_HOST_CALLBACKS_H

#include <initializer_list>
#include <string>
#include <vector>

#include "../frame/delegating_machine.h"

namespace pelmot {

// One call that a machine made on a host object.
struct HostCall {
    std::string name;  // "AcquireHelper", "Helper.Init", "Helper.Deleted", ...
    std::vector<HostValue> args;
    std::string text;  // ShowMessage's text
};

// Optional record of every call into the host objects, for tests and the validator. Without one
// the host objects allocate nothing while a machine works.
struct CallLog {
    std::vector<HostCall> calls;
    std::vector<std::string> names() const;
};

// The WorkHelper that AcquireHelper hands out. Position 8 calls the machine's InitHook and
// position 6 its StereoWork with the caller's arguments; every other position accepts its call
// and answers what `results` holds for it. Without a CallLog, Work only calls through.
class Helper : public WorkHelper {
public:
    explicit Helper(CallLog* log);
    ~Helper() override;

    HostValue Position1(HostValue a, HostValue b) override;
    HostValue Position2(HostValue a) override;
    HostValue Position3(HostValue a, HostValue b) override;
    HostValue Position4(HostValue a, HostValue b) override;
    HostValue Position5(HostValue a, HostValue b, HostValue c) override;
    bool Work(float* samples, int32_t count, int32_t mode) override;
    bool WorkDual(HostValue a, HostValue b, HostValue c, HostValue d) override;
    void Init(HostValue value) override;
    void Position9(HostValue a) override;
    void Position10(HostValue a) override;

    HostValue results[6] = {0, 0, 0, 0, 0, 0};  // answers of positions 1 to 5
    bool workDualResult = false;

private:
    // The arguments become a vector only when there is a log, so a Helper without one never
    // allocates on any position a machine may call from Work.
    void record(const char* name, std::initializer_list<HostValue> args);
    [[gnu::noinline, gnu::cold]] void recordWork(float* samples, int32_t count, int32_t mode);
    CallLog* log_;
};

#define PELMOT_UNUSED_SLOT(n) \
    void Unused##n() override { unexpected(n); }

// One machine's HostCallbacks. ShowMessage keeps the texts, AcquireHelper makes a new Helper
// (which the machine then owns), RegisterExtension keeps the extension. A call of any other
// position is a machine fault: it is counted, logged and otherwise ignored. ShowMessage and
// AcquireHelper allocate; the machines call them from Init and from commands, never from Tick or
// Work.
class Callbacks : public HostCallbacks {
public:
    explicit Callbacks(CallLog* log = nullptr) : log_(log) {}

    void ShowMessage(const char* text) override;
    WorkHelper* AcquireHelper(int32_t a, int32_t b) override;
    void RegisterExtension(MachineExtension* extension) override;

    // clang-format off
    PELMOT_UNUSED_SLOT(0) PELMOT_UNUSED_SLOT(1) PELMOT_UNUSED_SLOT(3) PELMOT_UNUSED_SLOT(4)
    PELMOT_UNUSED_SLOT(5) PELMOT_UNUSED_SLOT(6) PELMOT_UNUSED_SLOT(7) PELMOT_UNUSED_SLOT(8)
    PELMOT_UNUSED_SLOT(9) PELMOT_UNUSED_SLOT(10) PELMOT_UNUSED_SLOT(11) PELMOT_UNUSED_SLOT(12)
    PELMOT_UNUSED_SLOT(13) PELMOT_UNUSED_SLOT(14) PELMOT_UNUSED_SLOT(15) PELMOT_UNUSED_SLOT(17)
    PELMOT_UNUSED_SLOT(18) PELMOT_UNUSED_SLOT(19) PELMOT_UNUSED_SLOT(20) PELMOT_UNUSED_SLOT(21)
    PELMOT_UNUSED_SLOT(22) PELMOT_UNUSED_SLOT(23) PELMOT_UNUSED_SLOT(24) PELMOT_UNUSED_SLOT(25)
    PELMOT_UNUSED_SLOT(26) PELMOT_UNUSED_SLOT(27) PELMOT_UNUSED_SLOT(28)
    // clang-format on

    const std::vector<std::string>& messages() const { return messages_; }
    MachineExtension* extension() const { return extension_; }
    Helper* lastHelper() const { return helper_; }
    int unexpectedCalls() const { return unexpectedCalls_; }

private:
    void unexpected(int position);

    CallLog* log_;
    std::vector<std::string> messages_;
    MachineExtension* extension_ = nullptr;
    Helper* helper_ = nullptr;
    int unexpectedCalls_ = 0;
};

#undef PELMOT_UNUSED_SLOT

}  // namespace pelmot

#endif
