// Compares the outputs of the same sessions from two builds of a machine library:
//   session_compare <linux output> <windows output>
//   session_compare --exact <output> <output>     two builds that must agree to the bit and letter
// Every line but the samples and the value texts must be identical. Samples may differ by at most
// one unit in the last place, where the two C runtimes' pow and log may round differently. A value
// text may differ only where the number lies exactly halfway between two printed ones: glibc's
// printf rounds such a tie to the even digit, msvcrt.dll's away from zero (FeedBack 68, 6.25%,
// reads 6.2% on Linux and 6.3% on Windows). Prints whether the outputs were identical or how
// far they differed.
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Floats in the order of their values, so that neighbours differ by 1.
int64_t ordered(uint32_t bits) { return (bits & 0x80000000u) != 0 ? -int64_t(bits & 0x7FFFFFFFu) : int64_t(bits); }

bool parseSamples(const std::string& line, uint32_t& left, uint32_t& right) {
    unsigned a, b;
    char rest;
    if (line.size() != 17 || std::sscanf(line.c_str(), "%8x %8x%c", &a, &b, &rest) != 2) return false;
    left = a;
    right = b;
    return true;
}

// The Windows text is the Linux one with its last digit, even there, one higher: the two ways of
// rounding an exact tie. An even digit never carries into the digit before it.
bool tieRoundedApart(const std::string& linuxText, const std::string& windowsText) {
    if (linuxText.size() != windowsText.size() || linuxText.rfind("format ", 0) != 0) return false;
    size_t differences = 0, at = 0;
    for (size_t i = 0; i < linuxText.size(); ++i) {
        if (linuxText[i] != windowsText[i]) ++differences, at = i;
    }
    if (differences != 1) return false;
    const char l = linuxText[at], w = windowsText[at];
    const bool lastDigit = at + 1 < linuxText.size() && !std::isdigit(static_cast<unsigned char>(linuxText[at + 1])) &&
                           at > 0 && linuxText[at - 1] == '.';
    return lastDigit && std::isdigit(static_cast<unsigned char>(l)) && (l - '0') % 2 == 0 && w == l + 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool exact = argc == 4 && std::string(argv[1]) == "--exact";
    if (argc != 3 && !exact) {
        std::fprintf(stderr, "usage: session_compare [--exact] <linux output> <windows output>\n");
        return 2;
    }
    const char* const firstPath = argv[argc - 2];
    const char* const secondPath = argv[argc - 1];
    const char* const first = exact ? firstPath : "Linux";
    const char* const second = exact ? secondPath : "Windows";
    std::ifstream linuxOutput(firstPath), windowsOutput(secondPath);
    if (!linuxOutput || !windowsOutput) {
        std::fprintf(stderr, "session_compare: cannot read %s\n", !linuxOutput ? firstPath : secondPath);
        return 2;
    }
    std::string a, b;
    long line = 0, samples = 0, differing = 0, ties = 0;
    int64_t largest = 0;
    while (true) {
        const bool moreA = bool(std::getline(linuxOutput, a));
        const bool moreB = bool(std::getline(windowsOutput, b));
        ++line;
        if (!moreA || !moreB) {
            if (moreA != moreB) {
                std::printf("line %ld: the %s output ends here, the other goes on\n", line, moreA ? second : first);
                return 1;
            }
            break;
        }
        if (!b.empty() && b.back() == '\r') b.pop_back();
        uint32_t la, ra, lb, rb;
        if (parseSamples(a, la, ra) && parseSamples(b, lb, rb)) {
            samples += 2;
            const int64_t d[2] = {std::llabs(ordered(la) - ordered(lb)), std::llabs(ordered(ra) - ordered(rb))};
            for (int64_t distance : d) {
                if (distance == 0) continue;
                ++differing;
                if (distance > largest) largest = distance;
            }
            // Exactly, the bit patterns themselves: 0 and -0 lie at distance 0 of each other.
            if (exact ? la != lb || ra != rb : d[0] > 1 || d[1] > 1) {
                std::printf("line %ld: samples %s (%s) and %s (%s) differ%s\n", line, a.c_str(), first, b.c_str(),
                            second, exact ? "" : " by more than one rounding");
                return 1;
            }
            continue;
        }
        if (a != b && !exact && tieRoundedApart(a, b)) {
            ++ties;
            continue;
        }
        if (a != b) {
            std::printf("line %ld differs:\n  %s: %s\n  %s: %s\n", line, first, a.c_str(), second, b.c_str());
            return 1;
        }
    }
    if (differing == 0)
        std::printf("samples identical: %ld lines, %ld samples\n", line - 1, samples);
    else
        std::printf("samples within one rounding: %ld of %ld differ, by at most %" PRId64 " unit in the last place\n",
                    differing, samples, largest);
    if (ties == 0)
        std::printf("value texts identical\n");
    else
        std::printf("value texts identical but for %ld exact ties, to even on Linux, away from zero on Windows\n",
                    ties);
    return 0;
}
