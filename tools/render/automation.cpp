/*
 * Turns a text file of timed parameter changes into a list sorted by tick, then plays that list
 * into the chain as the render advances. The machine and the value of a line are resolved while
 * the file is read, so a bad line fails with its path and line number instead of in the middle of
 * a render. A change stores the machine's index, so the chain must keep its order between reading
 * and applying. Applying moves a cursor forward and never back, so ticks must be passed in
 * ascending order.
 */
#include "automation.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "bad_input.h"

namespace pelmot::render {

namespace {

size_t findMachine(const std::string& field, Chain& chain) {
    size_t place = 0;
    const char* end = field.data() + field.size();
    const auto [stop, error] = std::from_chars(field.data(), end, place);
    if (error == std::errc() && stop == end) {
        // A field that parses whole as a number is a place counted from 1 and is not tried as a
        // name: in a chain of 3, "2" gives index 1 and "4" throws.
        if (place >= 1 && place <= chain.size()) return place - 1;
        throw BadInput("there is no machine " + field + " in the chain of " + std::to_string(chain.size()));
    }
    std::vector<size_t> matches;
    std::string names;
    for (size_t i = 0; i < chain.size(); ++i) {
        const MachineInfo& info = chain[i]->info();
        if (field == info.shortName || field == info.fullName) matches.push_back(i);
        names += " " + std::to_string(i + 1) + " " + info.shortName + ",";
    }
    // Two copies of one machine match the same name, and then only a place can tell them apart.
    if (matches.size() == 1) return matches.front();
    if (!names.empty()) names.pop_back();
    throw BadInput((matches.empty() ? "no machine '" + field + "' in the chain"
                                    : "'" + field + "' names several machines of the chain; give its place") +
                   " (the chain:" + (names.empty() ? " empty" : names) + ")");
}

}  // namespace

Automation Automation::read(const std::string& path, Chain& chain) {
    std::ifstream in(path);
    if (!in) throw BadInput("cannot read the automation file " + path);
    Automation automation;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // The cut comes before the split, so a comment line ends up without words and is skipped,
        // yet it still counts in the line number.
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        if (words.empty()) continue;
        try {
            if (words.size() != 4)
                throw BadInput("expected TICK MACHINE PARAMETER VALUE, found " + std::to_string(words.size()) +
                               " field" + (words.size() == 1 ? "" : "s"));
            int64_t tick = 0;
            const char* end = words[0].data() + words[0].size();
            const auto [stop, error] = std::from_chars(words[0].data(), end, tick);
            if (error != std::errc() || stop != end || tick < 0)
                throw BadInput("the tick '" + words[0] + "' is not a whole number from 0 on");
            const size_t machine = findMachine(words[1], chain);
            automation.changes_.push_back({tick, machine, resolveSetting(*chain[machine], words[2], words[3])});
        } catch (const BadInput& e) {
            throw BadInput(path + ":" + std::to_string(number) + ": " + e.what());
        }
    }
    // Stable, so changes at the same tick keep the order of the file and the later line is applied
    // last.
    std::stable_sort(automation.changes_.begin(), automation.changes_.end(),
                     [](const Change& a, const Change& b) { return a.tick < b.tick; });
    return automation;
}

void Automation::apply(int64_t tick, Chain& chain) {
    for (; next_ < changes_.size() && changes_[next_].tick <= tick; ++next_)
        applySetting(*chain[changes_[next_].machine], changes_[next_].setting);
}

}  // namespace pelmot::render
