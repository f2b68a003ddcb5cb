/*
 * Turns an automation file into a list of changes sorted by tick, then plays that list with a
 * cursor that only moves forward. Reading loads the text whole, cuts it into lines and resolves
 * each line's machine and value against the chain, so bad input surfaces in read() and not in the
 * middle of a render. Changes keep places in the chain, not pointers, so apply() needs a chain
 * with the same machines in the same order as read() had.
 */
#include "automation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "bad_input.h"
#include "host/names.h"

namespace pelmot::render {

namespace {

// Far beyond any line of four fields: what is longer is no automation file.
const size_t kLongestLine = 1024;
// A file of many hours of per-tick changes stays far below.
const size_t kLargestFile = size_t{64} << 20;

// Reads errno, so it must run before any call that could change it. The first letter is lowered
// because the text follows a colon in the message.
std::string reason() {
    std::string text = std::strerror(errno);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// The whole file, from a regular file or a pipe; BadInput for anything else and for any read
// error, so that a folder or a device never passes as an empty file.
std::string readText(const std::string& path) {
    const std::string name = "cannot read the automation file " + path + ": ";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw BadInput(name + reason());
    struct stat status;
    if (fstat(fd, &status) != 0 || !(S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
        close(fd);
        throw BadInput(name + (S_ISDIR(status.st_mode) ? "it is a folder" : "it is neither a regular file nor a pipe"));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            // Taken before close(), which may overwrite errno.
            const std::string why = reason();
            close(fd);
            throw BadInput(name + why);
        }
        text.append(buffer, static_cast<size_t>(got));
        // Checked after each piece, not from the file's size beforehand, since a pipe has none to
        // ask for. The text overshoots the limit by at most one buffer before it is refused.
        if (text.size() > kLargestFile) {
            close(fd);
            throw BadInput(name + "it is larger than " + std::to_string(kLargestFile >> 20) + " MiB");
        }
    }
    close(fd);
    return text;
}

// A field that is a number from end to end is a place: "2" gives index 1, and "0" or a place past
// the chain's end is refused without trying names. Something like "2x" leaves stop short of the
// end and is looked up as a name.
size_t findMachine(const std::string& field, Chain& chain) {
    size_t place = 0;
    const char* end = field.data() + field.size();
    const auto [stop, error] = std::from_chars(field.data(), end, place);
    if (error == std::errc() && stop == end) {
        if (place >= 1 && place <= chain.size()) return place - 1;
        throw BadInput("there is no machine " + excerpt(field) + " in the chain of " + std::to_string(chain.size()));
    }
    // Exact names first, then names in any case; a place counts once whichever name matched.
    std::vector<std::string> candidates;
    std::string names;
    for (size_t i = 0; i < chain.size(); ++i) {
        const MachineInfo& info = chain[i]->info();
        candidates.push_back(info.shortName);
        candidates.push_back(info.fullName);
        names += " " + std::to_string(i + 1) + " " + info.shortName + ",";
    }
    std::vector<size_t> matches;
    // Each machine adds two candidates, short name then full name, so c / 2 is its place. Matches
    // come in rising order, so comparing with the last one is enough: candidates 2 and 3 both give
    // place 1, counted once.
    for (size_t c : matchName(field, candidates)) {
        if (matches.empty() || matches.back() != c / 2) matches.push_back(c / 2);
    }
    if (matches.size() == 1) return matches.front();
    if (!names.empty()) names.pop_back();
    throw BadInput((matches.empty() ? "no machine '" + excerpt(field) + "' in the chain"
                                    : "'" + excerpt(field) + "' names several machines of the chain; give its place") +
                   " (the chain:" + (names.empty() ? " empty" : names) + ")");
}

}  // namespace

Automation Automation::read(const std::string& path, Chain& chain) {
    const std::string text = readText(path);
    Automation automation;
    // One note per distinct rounding: the first line that needs it, and how many more did.
    struct Repeated {
        std::string note;
        size_t more = 0;
    };
    std::vector<Repeated> notes;
    std::map<std::string, size_t> noteIndex;
    size_t start = 0;
    // A byte-order mark says UTF-8, which the file is anyway.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
    // An empty line or a comment still counts in the number. A final newline puts start at the
    // text's end, so it adds no further line.
    for (int number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (line.size() > kLongestLine)
            throw BadInput(where + "the line is longer than " + std::to_string(kLongestLine) +
                           " characters: " + excerpt(line));
        if (line.find('\0') != std::string::npos) throw BadInput(where + "a NUL byte: this is no text file");
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::vector<std::string> words;
        // Extraction skips all white space, the carriage return of a CRLF line included.
        for (std::string word; fields >> word;) words.push_back(word);
        if (words.empty()) continue;
        try {
            if (words.size() != 4)
                throw BadInput("expected TICK MACHINE PARAMETER VALUE, found " + std::to_string(words.size()) +
                               " field" + (words.size() == 1 ? "" : "s"));
            int64_t tick = 0;
            const char* last = words[0].data() + words[0].size();
            const auto [stop, error] = std::from_chars(words[0].data(), last, tick);
            // The stop check refuses leftovers such as "12x" or "1.5"; "-1" parses whole and needs
            // the sign check.
            if (error != std::errc() || stop != last || tick < 0)
                throw BadInput("the tick '" + excerpt(words[0]) + "' is not a whole number from 0 on");
            const size_t machine = findMachine(words[1], chain);
            std::string note;
            automation.changes_.push_back({tick, machine, resolveSetting(*chain[machine], words[2], words[3], &note)});
            if (!note.empty()) {
                // The key includes the machine's place, so the same rounding on two machines is
                // noted for each. The index stored is notes.size() before the push, which is where
                // the new note lands.
                const auto [entry, fresh] = noteIndex.try_emplace(std::to_string(machine) + " " + note, notes.size());
                if (fresh) {
                    notes.push_back({note});
                    std::fprintf(stderr, "note: %s%s\n", where.c_str(), note.c_str());
                } else {
                    ++notes[entry->second].more;
                }
            }
        } catch (const BadInput& e) {
            // Errors from the steps above know nothing of the file, so its path and line number
            // are put in front here.
            throw BadInput(where + e.what());
        }
    }
    for (const Repeated& r : notes) {
        if (r.more > 0)
            std::fprintf(stderr, "note: %s: the same on %zu more line%s\n", r.note.c_str(), r.more,
                         r.more == 1 ? "" : "s");
    }
    // Lines may come in any tick order, but apply() needs them rising. The sort must be stable, or
    // two changes of the same tick could swap and the wrong one would win.
    std::stable_sort(automation.changes_.begin(), automation.changes_.end(),
                     [](const Change& a, const Change& b) { return a.tick < b.tick; });
    return automation;
}

// The cursor passes each change once, and <= also picks up changes for ticks that were skipped.
// With changes at 0, 16 and 16, a call for tick 16 after tick 0 applies the last two and leaves
// unused() at 0.
void Automation::apply(int64_t tick, Chain& chain) {
    for (; next_ < changes_.size() && changes_[next_].tick <= tick; ++next_)
        applySetting(*chain[changes_[next_].machine], changes_[next_].setting);
}

}  // namespace pelmot::render
