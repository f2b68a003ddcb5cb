// Description records and value blocks shared with the host.
//
// The host reads these records and writes the value blocks directly, so every field's order and
// width is a binary contract: in the 32-bit process that loads the machines each field is one
// 32-bit word (integers little-endian, pointers 32-bit addresses), without gaps.
#ifndef PELMOT_FRAME_RECORDS_H
#define PELMOT_FRAME_RECORDS_H

#include <stddef.h>
#include <stdint.h>

// Value type codes: the width of a parameter's value in the GlobalValues block.
enum ValueType : int32_t {
    kValueTypeByte = 2,  // one byte, unsigned
    kValueTypeWord = 3,  // two bytes, unsigned, little-endian
};

// A parameter that holds its type's all-ones value at a Tick did not change.
const uint8_t kNoValueByte = 0xFF;
const uint16_t kNoValueWord = 0xFFFF;

const int32_t kParameterFlags = 2;  // every parameter of our machines declares these flags

struct ParameterInfo {
    int32_t valueType;
    const char* name;
    const char* description;  // our machines point it at the very text of name
    int32_t minValue;
    int32_t maxValue;
    int32_t noValue;
    int32_t flags;
    int32_t defaultValue;
};

// One row of a machine's parameter table. name and description share one text, and the no-value
// is the all-ones value of the type's width.
constexpr ParameterInfo parameterRecord(ValueType type, const char* name, int32_t minValue, int32_t maxValue,
                                        int32_t defaultValue) {
    return ParameterInfo{type,
                         name,
                         name,
                         minValue,
                         maxValue,
                         type == kValueTypeByte ? kNoValueByte : kNoValueWord,
                         kParameterFlags,
                         defaultValue};
}

struct AttributeInfo {
    const char* name;
    int32_t minValue;
    int32_t maxValue;
    int32_t defaultValue;
};

struct MachineInfo {
    int32_t machineType;
    int32_t version;
    int32_t flags;
    int32_t reserved1;
    int32_t reserved2;
    int32_t parameterCount;
    int32_t reserved3;
    const ParameterInfo* const* parameters;
    int32_t attributeCount;
    const AttributeInfo* const* attributes;  // null when attributeCount is 0
    const char* fullName;                    // author, one blank, shortName
    const char* shortName;
    const char* author;
    const char* commands;  // one command per line, "\n" between lines
    const void* reservedPointer;
};

// The values that both machines declare in their MachineInfo.
const int32_t kMachineTypeEffect = 2;
const int32_t kMachineVersion = 15;
const int32_t kMachineFlags = 0x10;

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ParameterInfo) == 32, "ParameterInfo is 8 words");
static_assert(offsetof(ParameterInfo, defaultValue) == 28, "ParameterInfo layout");
static_assert(sizeof(AttributeInfo) == 16, "AttributeInfo is 4 words");
static_assert(sizeof(MachineInfo) == 60, "MachineInfo is 15 words");
static_assert(offsetof(MachineInfo, parameters) == 28, "MachineInfo layout");
static_assert(offsetof(MachineInfo, attributes) == 36, "MachineInfo layout");
static_assert(offsetof(MachineInfo, commands) == 52, "MachineInfo layout");
static_assert(offsetof(MachineInfo, reservedPointer) == 56, "MachineInfo layout");
#endif

#endif
