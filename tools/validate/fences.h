// What the child of a group puts around the library before loading it: a seccomp filter that
// keeps the library's signals and traces away from every process but its own, guard pages around
// the blocks that Work gets, and the signal handlers that report a library caught at either.
#ifndef PELMOT_TOOLS_VALIDATE_FENCES_H
#define PELMOT_TOOLS_VALIDATE_FENCES_H

#include <cstddef>
#include <string>

namespace pelmot::validate {

// The first byte of a result line that ends the group at the failure reported before it: a
// handler that caught the library ends the child at once, since the library may be in any state.
const char kStopCode = 'X';

// Installs the filter and the handlers in the child; `channel`, `group` and `step` are where and
// what the handlers report. Returns "" or why the filter could not be installed (the checks then
// run without it).
std::string fenceChild(int channel, const std::string& group, const char* step);

// A buffer for Work's blocks in pages of its own between two guard pages, which no access may
// touch, with canary samples beside each block on the side away from the guard. A block is
// placed so that its end touches the page after it, or its start the page before it: a reach
// past either edge of the block meets a guard page or a canary.
class GuardedBlock {
public:
    enum class Edge { End, Start };

    GuardedBlock() = default;
    ~GuardedBlock();
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;

    // A block of `samples` floats against `edge`, its contents undefined. Only one block of one
    // GuardedBlock is in use at a time in the child; throws std::runtime_error when the pages cannot
    // be had.
    float* place(size_t samples, Edge edge);
    // "" while the canaries are whole, else what the library did: "wrote past the end of the block
    // (at offset +4 from its end)".
    std::string damage() const;

private:
    void map(size_t dataBytes);

    char* base_ = nullptr;  // guard page, data pages, guard page
    size_t total_ = 0;
    char* data_ = nullptr;
    size_t dataBytes_ = 0;
    float* block_ = nullptr;
    size_t samples_ = 0;
    Edge edge_ = Edge::End;
};

}  // namespace pelmot::validate

#endif
