// Check results, and running a group of checks in a child process so that a library which
// crashes, ends the process, trips a sanitizer or hangs fails its checks instead of taking the
// validator down or holding it up.
#ifndef PELMOT_TOOLS_VALIDATE_ISOLATED_H
#define PELMOT_TOOLS_VALIDATE_ISOLATED_H

#include <functional>
#include <string>
#include <vector>

namespace pelmot::validate {

// Skip: a check that was not run because an earlier one failed; it does not pass.
enum class Status { Pass, Fail, Info, Skip };

struct Result {
    Status status;
    std::string check;   // a short fixed name: "exports", "finite-output", ...
    std::string detail;  // one line: what was seen, and why it fails
};

// The parts with `separator` between them, as result lines list names and problems.
std::string join(const std::vector<std::string>& parts, const char* separator = ", ");

// What a group body reports through; in the child each result goes to the parent at once.
class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void report(Status status, const std::string& check, const std::string& detail) = 0;
    void pass(const std::string& check, const std::string& detail) { report(Status::Pass, check, detail); }
    void fail(const std::string& check, const std::string& detail) { report(Status::Fail, check, detail); }
    void info(const std::string& check, const std::string& detail) { report(Status::Info, check, detail); }
    // What the body is doing now (the call into the library about to be made), named in the
    // failure if the child dies. Cheap enough to call before every call into the machine.
    virtual void step(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// Runs `body` in a child process, which must report each of `checks` and then that it finished,
// and returns what it reported. A child that ends any other way (an exit of any status, a signal,
// a sanitizer's exit, its reports cut off, `timeoutSeconds` passing) gets a failure of `group`
// naming the cause, the last step and the checks it did not reach; so does one that leaves
// processes behind. A check the body passed over after a failure of its own comes back as Skip.
std::vector<Result> runIsolated(const std::string& group, const std::vector<std::string>& checks, int timeoutSeconds,
                                const std::function<void(Reporter&)>& body);

}  // namespace pelmot::validate

#endif
