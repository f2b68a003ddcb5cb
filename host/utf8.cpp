/*
 * Copies text sequence by sequence, asking at each position how many bytes form a valid character.
 * Zero marks a bad byte, which is replaced; any other length is copied and skipped whole. Empty
 * text gives an empty string.
 */
#include "utf8.h"

namespace pelmot {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `at`, or 0.
size_t sequenceLength(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        // A stray continuation byte (80..BF), C0 or C1, which could only start overlong forms, or
        // F5 and above.
        return 0;
    }
    // Must precede the reads below, which would otherwise run past a sequence cut off at the end.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    }
    return length;
}

}  // namespace

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t length = sequenceLength(text, at);
        if (length == 0) {
            out += kReplacement;
            // Only one byte is skipped, so a valid character after a broken sequence survives: E2
            // 82 41 gives two replacements, then "A".
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

}  // namespace pelmot
