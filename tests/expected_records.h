// What the tests expect each machine to describe: its records as the host reads them, the value
// texts of a few values, and the texts shown beside the defaults. One table per machine, kept by
// hand apart from the machines' own tables, so that a change to a record shows up as a test
// failure until it is made here too.
//
// Plain C++17 on <stdint.h> alone: the Linux tests include it, and so does the Windows host
// (tests/windows/position_host.cpp), built with MinGW.
#ifndef PELMOT_TESTS_EXPECTED_RECORDS_H
#define PELMOT_TESTS_EXPECTED_RECORDS_H

#include <stdint.h>

namespace expected {

struct Parameter {
    int32_t valueType;  // 2: a byte, 3: a 16-bit word
    const char* name;
    int32_t minValue, maxValue, noValue, defaultValue;
    const char* defaultText;  // the machine's text for the default, or null when it gives none
};

struct Attribute {
    const char* name;
    int32_t minValue, maxValue, defaultValue;
};

struct ValueText {
    int32_t parameter, value;
    const char* text;  // null: the machine gives no text
};

struct Machine {
    const char* fullName;
    const char* shortName;
    const char* author;
    const char* commands;  // one per line
    const Parameter* parameters;
    int parameterCount;
    const Attribute* attributes;
    int attributeCount;
    const ValueText* valueTexts;
    int valueTextCount;

    // The packed size of the parameter block: one byte or two per parameter.
    constexpr int blockSize() const {
        int size = 0;
        for (int i = 0; i < parameterCount; ++i) size += parameters[i].valueType == 2 ? 1 : 2;
        return size;
    }
    // The index of a parameter by its name; -1 when there is none.
    constexpr int indexOf(const char* name) const {
        for (int i = 0; i < parameterCount; ++i) {
            int c = 0;
            while (parameters[i].name[c] != '\0' && parameters[i].name[c] == name[c]) ++c;
            if (parameters[i].name[c] == name[c]) return i;
        }
        return -1;
    }
    // The pinned text of a parameter's value; null when none is pinned or the machine gives none.
    constexpr const char* valueText(int parameter, int32_t value) const {
        for (int i = 0; i < valueTextCount; ++i)
            if (valueTexts[i].parameter == parameter && valueTexts[i].value == value) return valueTexts[i].text;
        return nullptr;
    }
};

template <typename T, int N>
constexpr int countOf(const T (&)[N]) {
    return N;
}

// ---------------------------------------------------------------------------------------------
// pelmot Tarvel

inline constexpr Parameter kDelayParameters[] = {
    {3, "PreLevel", 0, 1280, 65535, 960, "0.0dB"},
    {3, "L:DelayLength", 1, 10000, 65535, 3, nullptr},
    {3, "R:DelayLength", 1, 10000, 65535, 4, nullptr},
    {2, "LengthUnit", 0, 3, 255, 0, "tick"},
    {2, "FeedBack", 1, 127, 255, 96, "50.0%"},
    {3, "LPF", 0, 20000, 65535, 20000, "20000Hz"},
    {3, "HPF", 0, 20000, 65535, 0, "0Hz"},
    {3, "DryLevel", 0, 1280, 65535, 960, "0.0dB"},
    {3, "WetLevel", 0, 1280, 65535, 960, "0.0dB"},
};
inline constexpr Attribute kDelayAttributes[] = {{"Sweep(numsamples)", 1, 1024, 16}};
inline constexpr ValueText kDelayValueTexts[] = {
    {0, 0, "-96.0dB"},  {0, 960, "0.0dB"},     {0, 1280, "32.0dB"},
    {7, 950, "-1.0dB"}, {8, 970, "1.0dB"},     {1, 3, nullptr},
    {2, 4, nullptr},    {3, 0, "tick"},        {3, 1, "ms"},
    {3, 2, "samples"},  {3, 3, "tick/256"},    {3, 4, nullptr},
    {3, -1, nullptr},   {4, 1, "-98.4%"},      {4, 96, "50.0%"},
    {4, 127, "98.4%"},  {5, 20000, "20000Hz"}, {6, INT32_MIN, "-2147483648Hz"},
    {9, 0, nullptr},    {-1, 0, nullptr},
};
inline constexpr Machine kDelayRecords = {
    "pelmot Tarvel",  "Tarvel",
    "pelmot",         "Reset\nAbout...",
    kDelayParameters, countOf(kDelayParameters),
    kDelayAttributes, countOf(kDelayAttributes),
    kDelayValueTexts, countOf(kDelayValueTexts),
};

// ---------------------------------------------------------------------------------------------
// pelmot Brumex

inline constexpr Parameter kDriveParameters[] = {
    {3, "Threshold", 0, 640, 65535, 10, "-63.0dB"},
    {3, "Drive", 0, 32767, 65535, 4096, nullptr},
    {3, "Amount", 0, 16383, 65535, 4096, nullptr},
};
inline constexpr ValueText kDriveValueTexts[] = {
    {0, 640, "0.0dB"}, {0, 10, "-63.0dB"}, {0, 639, "-0.1dB"}, {0, 700, "6.0dB"}, {0, 0, "-64.0dB"},
    {1, 0, nullptr},   {2, 0, nullptr},    {3, 0, nullptr},    {-1, 0, nullptr},
};
inline constexpr Machine kDriveRecords = {
    "pelmot Brumex",           "Brumex", "pelmot", "About...",       kDriveParameters,
    countOf(kDriveParameters), nullptr,  0,        kDriveValueTexts, countOf(kDriveValueTexts),
};

// ---------------------------------------------------------------------------------------------
// pelmot Testmachine, the frame's test machine: no value texts of its own

inline constexpr Parameter kTestmachineParameters[] = {
    {3, "Level", 0, 1000, 65535, 500, nullptr},
    {2, "Mode", 0, 3, 255, 1, nullptr},
    {2, "Flag", 0, 1, 255, 0, nullptr},
    {3, "Depth", 10, 200, 65535, 70, nullptr},
};
inline constexpr Attribute kTestmachineAttributes[] = {{"Rate(numsamples)", 1, 100, 10}};
inline constexpr ValueText kTestmachineValueTexts[] = {{0, 0, nullptr}, {1, 1, nullptr}};
inline constexpr Machine kTestmachine = {
    "pelmot Testmachine",
    "Testmachine",
    "pelmot",
    "First\nSecond",
    kTestmachineParameters,
    countOf(kTestmachineParameters),
    kTestmachineAttributes,
    countOf(kTestmachineAttributes),
    kTestmachineValueTexts,
    countOf(kTestmachineValueTexts),
};

}  // namespace expected

#endif
