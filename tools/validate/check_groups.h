// What the groups of checks share: their bodies, each group's in a file of its own, and the
// small things they all use to read records and to report.
#ifndef PELMOT_TOOLS_VALIDATE_CHECK_GROUPS_H
#define PELMOT_TOOLS_VALIDATE_CHECK_GROUPS_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "checks.h"
#include "host/library.h"

namespace pelmot::validate {

const size_t kMaxRecordText = 1024;  // longer, or unterminated, is no name a host could show
const int32_t kMaxCount = 1024;      // parameter or attribute counts beyond this are garbage

// Whether `text` is a zero-terminated text of at most `limit` characters.
inline bool isText(const char* text, size_t limit) { return text != nullptr && strnlen(text, limit + 1) <= limit; }

// A record's text in quotes, or "(no text)" for one that is null or not terminated in time.
std::string quoted(const char* text);
// "" for a text without control bytes, else the first: "the control byte 0x1B (escape) at byte 3".
// `lineFeeds`: line feeds are no control bytes here (they part a command list's commands).
std::string controlByte(std::string_view text, bool lineFeeds);
// The commands of a command list, one per line; none for an empty list or no text.
std::vector<std::string> commandsOf(const char* list);

// Passes `check` with `passed` when there are no problems, and otherwise fails it with `failed`
// followed by every problem, "; " between them. Returns whether it passed.
inline bool verdict(Reporter& r, const std::string& check, const std::vector<std::string>& problems,
                    const std::string& passed, const std::string& failed = "") {
    if (problems.empty())
        r.pass(check, passed);
    else
        r.fail(check, failed + join(problems, "; "));
    return problems.empty();
}

// Samples for Work outside the session, with room on both sides: those groups check other
// things, and a reach past a block is for the session's work-bounds to name.
class RoomyBlock {
public:
    explicit RoomyBlock(size_t samples, float value = 0.0f) : samples_(samples), storage_(samples + 2 * kRoom, value) {}
    float* data() { return storage_.data() + kRoom; }
    void fill(float value) { std::fill_n(data(), samples_, value); }

private:
    static const size_t kRoom = 64;
    size_t samples_;
    std::vector<float> storage_;
};

// records and getinfo-stable: what GetInfo hands out, and that it stays the same.
void checkDescription(Reporter& r, const std::string& path);

// header, init and delete, one machine at a time; many-machines, several alive at once.
void checkHeader(Reporter& r, Library& library);
void checkInit(Reporter& r, const std::shared_ptr<Library>& library);
void checkDelete(Reporter& r, const std::shared_ptr<Library>& library);
void checkManyMachines(Reporter& r, const std::shared_ptr<Library>& library);

// finite-output, no-alloc-in-work, commands, value-texts and independent: the seeded session.
void runSession(Reporter& r, std::shared_ptr<Library> library, const Options& options);

}  // namespace pelmot::validate

#endif
