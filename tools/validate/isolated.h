// Check results, and running a group of checks in a child process so that a library which
// crashes, ends the process, trips a sanitizer or hangs fails its checks instead of taking the
// validator down or holding it up.
#ifndef PELMOT_TOOLS_VALIDATE_ISOLATED_H
#define PELMOT_TOOLS_VALIDATE_ISOLATED_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmot::validate {

// Skip: a check that was not run because an earlier one failed; it does not pass. Output: what
// the library wrote to its stdout and stderr during a group that failed, in `detail` as it was
// written (bytes of any value, many lines).
enum class Status { Pass, Fail, Info, Skip, Output };

struct Result {
    Status status;
    std::string check;   // a short fixed name: "exports", "finite-output", ...
    std::string detail;  // one line: what was seen, and why it fails
};

// The parts with `separator` between them, as result lines list names and problems.
std::string join(const std::vector<std::string>& parts, const char* separator = ", ");

// `text` as a report shows it: control bytes, bytes above 127 and the backslash as \xHH (the
// backslash \\), so that no byte a library hands out can change the report's lines or the
// terminal, and any code page's text can be read back.
std::string escaped(std::string_view text);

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
    // The step last set, to name the call in a failure.
    virtual const char* currentStep() const = 0;
    // Ends the group at the failure just reported: the library is in no state to go on with.
    [[noreturn]] virtual void stopGroup() = 0;
};

// Runs `body` in a child process, which must report each of `checks` and then that it finished,
// and returns what it reported. A child that ends any other way (an exit of any status, a signal,
// a sanitizer's exit, its reports cut off, `timeoutSeconds` passing) gets a failure of `group`
// naming the cause, the last step and the checks it did not reach; so does one that leaves
// processes behind. A check the body passed over after a failure of its own comes back as Skip.
// Results travel on a pipe that the library is not told of; its stdout and stderr go to a log of
// their own, which comes back (its end) as an Output result when the group failed. A report of a
// check that is not this group's, or a second report of one, fails the group: something else
// wrote into the pipe.
std::vector<Result> runIsolated(const std::string& group, const std::vector<std::string>& checks, int timeoutSeconds,
                                const std::function<void(Reporter&)>& body);

}  // namespace pelmot::validate

#endif
