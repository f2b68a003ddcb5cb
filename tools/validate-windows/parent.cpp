// pelmot-validate.exe's parent process: each group of checks of one library in a child process
// of its own, inside a job object of its own, and the report made of what the children said.
#include <set>

#include "pe_exports.h"
#include "validator.h"

namespace validator {
namespace {

// What the parent keeps of a group's output (the rest it reads and counts), of its reports, and
// shows of the output when the group fails.
const size_t kMaxLog = size_t(64) << 10;  // its end
const size_t kMaxReport = size_t(1) << 20;
const size_t kLogLinesShown = 100, kLogBytesShown = 16384;

enum class Status { Pass, Fail, Info, Skip };

struct Result {
    Status status;
    std::string check, detail;
};

// What a pipe gave, read as it comes whatever its amount: the first `cap` bytes kept, or with
// `keepEnd` the last, and all of them counted.
struct Drain {
    HANDLE pipe = NULL;
    size_t cap = 0;
    bool keepEnd = false;
    std::string kept;
    uint64_t total = 0;
};

DWORD WINAPI drainPipe(void* argument) {
    Drain* drain = static_cast<Drain*>(argument);
    std::vector<char> buffer(65536);
    DWORD got = 0;
    while (ReadFile(drain->pipe, buffer.data(), DWORD(buffer.size()), &got, NULL) && got > 0) {
        drain->total += got;
        if (drain->keepEnd) {
            drain->kept.append(buffer.data(), got);
            if (drain->kept.size() > 2 * drain->cap) drain->kept.erase(0, drain->kept.size() - drain->cap);
        } else if (drain->kept.size() < drain->cap) {
            drain->kept.append(buffer.data(), std::min<size_t>(got, drain->cap - drain->kept.size()));
        }
    }
    return 0;
}

struct GroupRun {
    std::vector<Result> results;
    std::string log;  // what the library wrote, as far as it was kept
    uint64_t logBytes = 0;
};

std::string quote(const std::string& argument) { return "\"" + argument + "\""; }

DWORD activeProcesses(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
    memset(&accounting, 0, sizeof accounting);
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, NULL))
        return 0;
    return accounting.ActiveProcesses;
}

// Why a child that did not finish ended, in words.
std::string causeOf(bool timedOut, const std::string& ended, DWORD status, const std::string& step,
                    const Options& options) {
    const std::string during = " during " + step;
    if (timedOut)
        return format("did not finish within %d s (killed with its processes)", options.timeoutSeconds) + during;
    if (!ended.empty()) return ended + during;
    if (status == kChannelLost)
        return "the checks' reports did not all arrive: the library closed or wrote into the validator's pipe";
    if (status >= 0xC0000000u)
        return format("the library crashed (exception 0x%08lX, %s)", (unsigned long)status, exceptionName(status)) +
               during;
    return format("the library ended the process (exit status %lu)", (unsigned long)status) + during;
}

// Runs one group in a child and returns what it reported, completed: a child that ended in any
// way but its own after the finish mark fails the check it was in (or the group), and the checks
// it did not reach are SKIP; so is a group that left processes running.
GroupRun runGroup(const Group& group, const std::string& path, const Options& options) {
    GroupRun run;
    auto failGroup = [&](const std::string& detail) {
        run.results.push_back({Status::Fail, group.name, detail});
        return run;
    };
    char self[MAX_PATH];
    GetModuleFileNameA(NULL, self, sizeof self);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE reportRead = NULL, reportWrite = NULL, logRead = NULL, logWrite = NULL, handRead = NULL, handWrite = NULL;
    if (!CreatePipe(&reportRead, &reportWrite, &inherit, 65536) || !CreatePipe(&logRead, &logWrite, &inherit, 65536) ||
        !CreatePipe(&handRead, &handWrite, &inherit, 4096))
        return failGroup("cannot make the pipes to a child process: " + errorWords(GetLastError()));
    for (HANDLE own : {reportRead, logRead, handWrite}) SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, kStepSize, NULL);
    char* shared = mapping != NULL ? static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kStepSize)) : NULL;
    HANDLE job = CreateJobObjectA(NULL, NULL);
    if (shared == NULL || job == NULL)
        return failGroup("cannot share memory with a child process or make a job object: " +
                         errorWords(GetLastError()));
    strcpy(shared, "starting the child process");
    // The job's processes die with the validator, whatever happens to it.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    // The child inherits these four handles and no other of the validator's.
    HANDLE inherited[] = {handRead, logWrite, reportWrite, mapping};
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(NULL, 1, 0, &listSize);
    std::vector<char> list(listSize);
    STARTUPINFOEXA startup;
    memset(&startup, 0, sizeof startup);
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handRead;
    startup.StartupInfo.hStdOutput = logWrite;
    startup.StartupInfo.hStdError = logWrite;
    DWORD flags = CREATE_SUSPENDED;
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
    if (InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &listSize) &&
        UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  sizeof inherited, NULL, NULL))
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    else
        startup.lpAttributeList = NULL;
    std::string command = quote(self) + " --group " + group.name +
                          format(" --seed %lu --ticks %d ", (unsigned long)options.seed, options.ticks) + quote(path);
    std::vector<char> commandLine(command.begin(), command.end());
    commandLine.push_back('\0');
    PROCESS_INFORMATION child;
    const bool started = CreateProcessA(self, commandLine.data(), NULL, NULL, TRUE, flags, NULL, NULL,
                                        &startup.StartupInfo, &child) != 0;
    const DWORD startError = GetLastError();
    if (startup.lpAttributeList != NULL) DeleteProcThreadAttributeList(startup.lpAttributeList);
    for (HANDLE theirs : {handRead, logWrite, reportWrite}) CloseHandle(theirs);
    CloseHandle(mapping);
    if (!started) return failGroup("cannot start the child process: " + errorWords(startError));
    if (!AssignProcessToJobObject(job, child.hProcess)) {
        const DWORD error = GetLastError();
        TerminateProcess(child.hProcess, 1);
        return failGroup("cannot run the child process in a job object: " + errorWords(error));
    }
    const std::string hand = format("pelmot-validate channel %lu step %lu\n", (unsigned long)uintptr_t(reportWrite),
                                    (unsigned long)uintptr_t(mapping));
    DWORD written = 0;
    WriteFile(handWrite, hand.data(), DWORD(hand.size()), &written, NULL);
    CloseHandle(handWrite);

    // Each pipe is read to its end by a thread of its own, so that neither fills; they are left
    // to themselves if a pipe never ends.
    Drain* report = new Drain;
    Drain* log = new Drain;
    report->pipe = reportRead;
    report->cap = kMaxReport;
    log->pipe = logRead;
    log->cap = kMaxLog;
    log->keepEnd = true;
    HANDLE readers[2] = {CreateThread(NULL, 0, drainPipe, report, 0, NULL),
                         CreateThread(NULL, 0, drainPipe, log, 0, NULL)};
    ResumeThread(child.hThread);
    CloseHandle(child.hThread);

    const bool timedOut = WaitForSingleObject(child.hProcess, DWORD(options.timeoutSeconds) * 1000) == WAIT_TIMEOUT;
    bool leftProcesses = false;
    if (timedOut) {
        TerminateJobObject(job, 1);
        WaitForSingleObject(child.hProcess, 10000);
    } else if (activeProcesses(job) > 0) {
        leftProcesses = true;
        TerminateJobObject(job, 1);
    }
    for (int wait = 0; wait < 1000 && activeProcesses(job) > 0; ++wait) Sleep(10);
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    const bool drained = WaitForMultipleObjects(2, readers, TRUE, 10000) == WAIT_OBJECT_0;
    if (drained) {
        for (HANDLE reader : readers) CloseHandle(reader);
        CloseHandle(reportRead);
        CloseHandle(logRead);
    }
    const std::string text = report->kept;
    run.log = log->kept.substr(log->kept.size() > kMaxLog ? log->kept.size() - kMaxLog : 0);
    run.logBytes = log->total;
    if (drained) {
        delete report;
        delete log;
    }
    CloseHandle(job);
    const std::string step(shared, strnlen(shared, kStepSize - 1));
    UnmapViewOfFile(shared);

    // The reports: each check of the group once, its beginning first; nothing after the finish
    // mark but how the child ended.
    std::set<std::string> checks(group.checks.begin(), group.checks.end());
    std::set<std::string> reported;
    std::string begun, ended;
    bool finished = false, stopped = false;
    int foreign = 0;  // lines that no check of the group could have written
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // cut off by the child's end
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t tab1 = line.find('\t');
        const size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab1 != 1 || tab2 == std::string::npos) {
            ++foreign;
            continue;
        }
        const char kind = line[0];
        const std::string check = line.substr(2, tab2 - 2), detail = line.substr(tab2 + 1);
        const bool known = checks.count(check) != 0;
        if (kind == 'X') {
            if (ended.empty()) ended = detail;
        } else if (kind == 'S' && !finished) {
            stopped = true;
        } else if (finished || stopped) {
            ++foreign;
        } else if (kind == 'D' && check == group.name) {
            finished = true;
        } else if (kind == 'B' && known && reported.count(check) == 0) {
            begun = check;
        } else if ((kind == 'P' || kind == 'F') && known && reported.count(check) == 0) {
            reported.insert(check);
            run.results.push_back({kind == 'P' ? Status::Pass : Status::Fail, check, detail});
        } else if ((kind == 'P' || kind == 'F') && known) {
            // Reported twice: one of them is not the check's, and a failure is never lost.
            ++foreign;
            for (Result& r : run.results)
                if (kind == 'F' && r.check == check && r.status != Status::Info) r = {Status::Fail, check, detail};
        } else if (kind == 'F' && check == group.name) {
            run.results.push_back({Status::Fail, check, detail});
        } else if (kind == 'I' && (known || check == group.name)) {
            run.results.push_back({Status::Info, check, detail});
        } else {
            ++foreign;
        }
    }
    const bool failedSoFar =
        std::any_of(run.results.begin(), run.results.end(), [](const Result& r) { return r.status == Status::Fail; });
    // A handler that caught the library reported the failure and ended the child at once.
    const bool stoppedAtFailure = stopped && failedSoFar && !timedOut && status == kChildFailed && ended.empty();
    finished = finished && !timedOut && status == 0 && ended.empty();
    if (!finished && !stoppedAtFailure) {
        // The check the child was in when it ended fails with the cause; outside one, the group.
        const std::string where = !begun.empty() && reported.count(begun) == 0 ? begun : std::string(group.name);
        run.results.push_back({Status::Fail, where, causeOf(timedOut, ended, status, step, options)});
        reported.insert(where);
    }
    if (foreign > 0)
        run.results.push_back({Status::Fail, group.name,
                               format("the validator's pipe carried %d lines that no check of this group wrote (the "
                                      "library wrote into it)",
                                      foreign)});
    const bool failed =
        std::any_of(run.results.begin(), run.results.end(), [](const Result& r) { return r.status == Status::Fail; });
    std::vector<std::string> unreported;
    for (const char* check : group.checks)
        if (reported.count(check) == 0) unreported.push_back(check);
    if (failed) {
        for (const std::string& check : unreported)
            run.results.push_back({Status::Skip, check, "not run after the failure above"});
    } else if (!unreported.empty()) {
        run.results.push_back({Status::Fail, group.name, "finished without reporting " + join(unreported)});
    }
    if (leftProcesses)
        run.results.push_back(
            {Status::Fail, group.name, "the library left processes running after the checks (killed)"});
    return run;
}

const char* label(Status status) {
    return status == Status::Pass ? "PASS" : status == Status::Fail ? "FAIL" : status == Status::Skip ? "SKIP" : "INFO";
}

// Prints results in order; SKIP lines of one reason share a line.
void print(const std::vector<Result>& results) {
    for (size_t i = 0; i < results.size(); ++i) {
        const Result& result = results[i];
        std::string checks = result.check;
        if (result.status == Status::Skip)
            for (; i + 1 < results.size() && results[i + 1].status == Status::Skip &&
                   results[i + 1].detail == result.detail;
                 ++i)
                checks += ", " + results[i + 1].check;
        printf("%s %s: %s\n", label(result.status), checks.c_str(), result.detail.c_str());
    }
}

// The end of what the library wrote in a group that failed, each line escaped and set off, so
// that nothing the library wrote reads as a line of the report.
void printLog(const Group& group, const GroupRun& run) {
    if (run.logBytes == 0) return;
    std::string log = run.log;
    bool cut = run.logBytes > log.size();
    if (log.size() > kLogBytesShown) {
        log.erase(0, log.size() - kLogBytesShown);
        cut = true;
    }
    if (!log.empty() && log.back() == '\n') log.pop_back();
    std::vector<std::string> lines;
    for (size_t start = 0;;) {
        const size_t end = log.find('\n', start);
        lines.push_back(log.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (lines.size() > kLogLinesShown) {
        lines.erase(lines.begin(), lines.end() - kLogLinesShown);
        cut = true;
    }
    printf("OUTPUT %s: the library wrote %llu bytes to stdout and stderr during the group%s\n", group.name,
           (unsigned long long)run.logBytes, cut ? "; the last of them:" : ":");
    // Lines end in CR LF where the library's C runtime writes text.
    for (std::string& line : lines) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        printf("  | %s\n", escaped(line).c_str());
    }
}

}  // namespace

int validate(const std::string& name, const Options& options) {
    printf("== %s\n", name.c_str());
    const std::string path = fullPath(name.c_str());
    std::vector<Result> results;
    auto passed = [&](const char* check) {
        return std::any_of(results.begin(), results.end(),
                           [&](const Result& r) { return r.check == check && r.status == Status::Pass; });
    };
    auto failedIn = [&](const std::vector<Result>& more, const char* check) {
        return std::any_of(more.begin(), more.end(),
                           [&](const Result& r) { return r.check == check && r.status == Status::Fail; });
    };
    auto skipFrom = [&](size_t first, const std::string& why) {
        std::vector<Result> skipped;
        for (size_t g = first; g < kGroups.size(); ++g)
            for (const char* check : kGroups[g].checks) skipped.push_back({Status::Skip, check, "not run: " + why});
        print(skipped);
        results.insert(results.end(), skipped.begin(), skipped.end());
    };

    const Exports exports = readExports(path);
    const std::string exportsFound = exportProblems(exports);
    results.push_back(exportsFound.empty()
                          ? Result{Status::Pass, "exports", "exactly GetInfo and CreateMachine, undecorated"}
                          : Result{Status::Fail, "exports", exportsFound});
    print(results);
    if (!exports.file) {
        skipFrom(0, "no library file to load");
    } else {
        for (size_t g = 0; g < kGroups.size(); ++g) {
            const Group& group = kGroups[g];
            const GroupRun run = runGroup(group, path, options);
            print(run.results);
            if (std::any_of(run.results.begin(), run.results.end(),
                            [](const Result& r) { return r.status == Status::Fail; }))
                printLog(group, run);
            results.insert(results.end(), run.results.begin(), run.results.end());
            const std::string name = group.name;
            if (name == "load" && !passed("load")) {
                skipFrom(g + 1, "the library did not load");
                break;
            }
            // A library that crashes, hangs or leaves processes behind while merely being loaded
            // or described would do the same in every later group: one failure, not five.
            if (name == "load" && failedIn(run.results, "load")) {
                skipFrom(g + 1, "the library failed while being loaded or unloaded");
                break;
            }
            if (name == "description" && !passed("records")) {
                skipFrom(g + 1, "without sound records nothing else can be trusted");
                break;
            }
            if (name == "description" && failedIn(run.results, "description")) {
                skipFrom(g + 1, "the library failed while being described");
                break;
            }
        }
    }

    // Counted against what was expected: a check that never reported has not passed.
    std::vector<std::string> failed;
    int skipped = 0, passedChecks = 0, total = 1;
    for (const Result& result : results) {
        if (result.status == Status::Fail) failed.push_back(result.check);
        if (result.status == Status::Skip) ++skipped;
    }
    std::vector<std::string> expected = {"exports"};
    for (const Group& group : kGroups)
        for (const char* check : group.checks) expected.push_back(check);
    total = int(expected.size());
    for (const std::string& check : expected) {
        bool pass = false, fail = false;
        for (const Result& result : results) {
            if (result.check != check) continue;
            pass = pass || result.status == Status::Pass;
            fail = fail || result.status == Status::Fail;
        }
        if (pass && !fail) ++passedChecks;
    }
    if (failed.empty() && skipped == 0 && passedChecks == total) {
        printf("%s: all %d checks passed\n", name.c_str(), total);
        return 0;
    }
    printf("%s: %d of %d checks passed", name.c_str(), passedChecks, total);
    if (!failed.empty()) printf("; failed: %s", join(failed).c_str());
    if (skipped > 0) printf("; not run: %d", skipped);
    printf("\n");
    return 1;
}

}  // namespace validator
