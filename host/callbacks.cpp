#include "callbacks.h"

namespace pelmot {

std::vector<std::string> CallLog::names() const {
    std::vector<std::string> result;
    for (const HostCall& call : calls) result.push_back(call.name);
    return result;
}

Helper::Helper(CallLog* log) : log_(log) { machine = nullptr; }

Helper::~Helper() { record("Helper.Deleted", {}); }

void Helper::record(const char* name, std::initializer_list<HostValue> args) {
    if (log_ != nullptr) log_->calls.push_back({name, std::vector<HostValue>(args), {}});
}

HostValue Helper::Position1(HostValue a, HostValue b) {
    record("Helper.Position1", {a, b});
    return results[1];
}

HostValue Helper::Position2(HostValue a) {
    record("Helper.Position2", {a});
    return results[2];
}

HostValue Helper::Position3(HostValue a, HostValue b) {
    record("Helper.Position3", {a, b});
    return results[3];
}

HostValue Helper::Position4(HostValue a, HostValue b) {
    record("Helper.Position4", {a, b});
    return results[4];
}

HostValue Helper::Position5(HostValue a, HostValue b, HostValue c) {
    record("Helper.Position5", {a, b, c});
    return results[5];
}

// Called for every block: without a log, nothing but the call through. The logging stays out of
// line, so that the call through needs no stack frame of its own.
bool Helper::Work(float* samples, int32_t count, int32_t mode) {
    if (__builtin_expect(log_ != nullptr, 0)) recordWork(samples, count, mode);
    return machine->StereoWork(samples, count, mode);
}

void Helper::recordWork(float* samples, int32_t count, int32_t mode) {
    record("Helper.Work", {reinterpret_cast<HostValue>(samples), count, mode});
}

bool Helper::WorkDual(HostValue a, HostValue b, HostValue c, HostValue d) {
    record("Helper.WorkDual", {a, b, c, d});
    return workDualResult;
}

void Helper::Init(HostValue value) {
    record("Helper.Init", {value});
    machine->InitHook(value);
}

void Helper::Position9(HostValue a) { record("Helper.Position9", {a}); }

void Helper::Position10(HostValue a) { record("Helper.Position10", {a}); }

void Callbacks::ShowMessage(const char* text) {
    messages_.emplace_back(text);
    if (log_ != nullptr) log_->calls.push_back({"ShowMessage", {}, text});
}

WorkHelper* Callbacks::AcquireHelper(int32_t a, int32_t b) {
    if (log_ != nullptr) log_->calls.push_back({"AcquireHelper", {a, b}, {}});
    helper_ = new Helper(log_);
    return helper_;
}

// Logs what the machine had set up by the time the host received the extension: the helper's
// back pointer and the extension's own helper word.
void Callbacks::RegisterExtension(MachineExtension* extension) {
    extension_ = extension;
    if (log_ != nullptr) {
        HostValue backPointer = helper_ ? reinterpret_cast<HostValue>(helper_->machine) : 0;
        log_->calls.push_back(
            {"RegisterExtension",
             {reinterpret_cast<HostValue>(extension), backPointer, reinterpret_cast<HostValue>(extension->workHelper)},
             {}});
    }
}

void Callbacks::unexpected(int position) {
    ++unexpectedCalls_;
    if (log_ != nullptr) log_->calls.push_back({"Unused" + std::to_string(position), {}, {}});
}

}  // namespace pelmot
