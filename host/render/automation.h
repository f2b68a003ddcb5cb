// Per-tick changes read from a text file, one change a line:
//
//     # tick  machine  parameter  value
//     0       Tarvel   FeedBack   75.0%
//     16      2        LPF        800Hz
//
// Fields are separated by blanks; '#' starts a comment. The tick counts from 0 (tick N starts at
// frame N x samples per tick); the machine is its place in the chain (1 for the first --machine)
// or its short or full name, in any case, when only one machine of the chain carries it; the
// parameter or attribute and its value are given as with --set. Changes of one tick apply in
// file order. The file is a regular file or a pipe of UTF-8 or ASCII text (a byte-order mark is
// passed over) of lines up to 1024 bytes, without NUL bytes, and at most 64 MiB.
#ifndef PELMOT_RENDER_AUTOMATION_H
#define PELMOT_RENDER_AUTOMATION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "settings.h"

namespace pelmot::render {

using Chain = std::vector<std::unique_ptr<Machine>>;

struct Change {
    int64_t tick;
    size_t machine;  // place in the chain, from 0
    Setting setting;
};

class Automation {
public:
    Automation() = default;
    // BadInput "FILE:LINE: what is wrong" for the first bad line, and for a file that cannot be
    // read whole. A value given in a unit gets a note on stderr saying what it was taken as.
    static Automation read(const std::string& path, Chain& chain);

    // Applies the changes of this tick; ticks come in rising order.
    void apply(int64_t tick, Chain& chain);
    // Changes for ticks the render never reached.
    size_t unused() const { return changes_.size() - next_; }
    size_t size() const { return changes_.size(); }

private:
    std::vector<Change> changes_;
    size_t next_ = 0;
};

}  // namespace pelmot::render

#endif
